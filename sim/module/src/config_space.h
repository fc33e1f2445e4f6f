// The module's PCI configuration space: a type-0 header with one 64-bit memory BAR, and a capability
// list of power management, PCI Express and a vendor-specific capability. Bytes that the host may not
// write keep their value; BAR0 sizing works as on hardware (write all ones, read the size mask).
//
// Not thread-safe: the module calls it under its register lock.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class ConfigSpace {
  public:
    struct Identity {
        uint16_t vendorId;
        uint16_t deviceId;
        uint16_t subsystemVendorId;
        uint16_t subsystemId;
        uint8_t revision;
        uint32_t classCode;
        uint32_t serialNumber;
    };

    static constexpr uint32_t kSize = 4096;
    static constexpr uint32_t kPmCapability = 0x40;
    static constexpr uint32_t kPcieCapability = 0x50;
    static constexpr uint32_t kVendorCapability = 0x90;
    static constexpr uint32_t kPmcsr = kPmCapability + 4;

    ConfigSpace(const Identity& identity, uint64_t bar0Size);

    // Places BAR0 at the address the bus assigned.
    void SetBar0(uint64_t physical);
    // Shows another device ID at offset 2 (the function "changed"), or the real one again.
    void ShowDeviceId(uint16_t deviceId);

    // `width` 1, 2 or 4 at a naturally aligned offset below kSize (the bus checks this).
    uint32_t Read(uint32_t offset, unsigned width) const;
    void Write(uint32_t offset, unsigned width, uint32_t value);
    // PMCSR bits 1:0: 0 D0 ... 3 D3hot.
    unsigned PowerState() const;

  private:
    void Put8(uint32_t offset, uint8_t value) { bytes_[offset] = value; }
    void Put16(uint32_t offset, uint16_t value);
    void Put32(uint32_t offset, uint32_t value);
    void Writable(uint32_t offset, unsigned width, uint32_t mask);

    std::array<uint8_t, kSize> bytes_{};
    std::array<uint8_t, kSize> writable_{};      // per byte: the bits the host may change
    std::array<uint8_t, kSize> clearOnWrite_{};  // per byte: bits a written 1 clears
};

}  // namespace sim
