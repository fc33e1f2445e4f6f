// Configuration space contents of the module's PCIe function.
#include "config_space.h"

namespace sim {

namespace {

// Capability IDs.
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapVendorSpecific = 0x09;

// Status register bit 4: the capability list exists.
constexpr uint16_t kStatusCapabilities = 0x0010;
// Command register bits the host may set: memory space, bus master, parity response, INTx disable.
constexpr uint16_t kCommandWritable = 0x0446;

// Power management: version 3, PME from D0, D3hot and D3cold; PMCSR: state bits 1:0 and PME enable
// writable, PME status write-one-to-clear, No_Soft_Reset set (MHI state survives D3hot unless lost).
constexpr uint16_t kPmc = 0xC803;
constexpr uint16_t kPmcsrNoSoftReset = 0x0008;

// PCI Express capability, version 2, endpoint, interrupt message 0.
constexpr uint16_t kPcieCaps = 0x0002;
// Device: 256-byte payload, L0s and L1 acceptable latencies 6.
constexpr uint32_t kDeviceCaps = 0x1 | (6u << 6) | (6u << 9);
// Link: 8 GT/s, x1, ASPM L0s and L1, L0s exit latency 4, L1 exit latency 6.
constexpr uint32_t kLinkCaps = 0x3 | (1u << 4) | (3u << 10) | (4u << 12) | (6u << 15);
// Link status: trained at 8 GT/s, x1.
constexpr uint16_t kLinkStatus = 0x3 | (1u << 4);
constexpr uint32_t kPcieCapabilitySize = 0x3C;

constexpr uint8_t kVendorCapabilityLength = 0x10;

}  // namespace

ConfigSpace::ConfigSpace(const Identity& identity, uint64_t bar0Size) {
    Put16(0x00, identity.vendorId);
    Put16(0x02, identity.deviceId);
    Writable(0x04, 2, kCommandWritable);
    Put16(0x06, kStatusCapabilities);
    Put8(0x08, identity.revision);
    Put8(0x09, static_cast<uint8_t>(identity.classCode));
    Put8(0x0A, static_cast<uint8_t>(identity.classCode >> 8));
    Put8(0x0B, static_cast<uint8_t>(identity.classCode >> 16));
    Writable(0x0C, 1, 0xFF);  // cache line size
    Put8(0x0E, 0x00);         // header type 0, single function

    // BAR0/BAR1: one 64-bit non-prefetchable memory BAR; the size fixes which address bits stick.
    Put32(0x10, 0x4);
    Writable(0x10, 4, static_cast<uint32_t>(~(bar0Size - 1)) & ~0xFu);
    Writable(0x14, 4, 0xFFFFFFFFu);

    Put16(0x2C, identity.subsystemVendorId);
    Put16(0x2E, identity.subsystemId);
    Put8(0x34, kPmCapability);
    Writable(0x3C, 1, 0xFF);  // interrupt line
    Put8(0x3D, 0x01);         // INTA#

    Put8(kPmCapability, kCapPowerManagement);
    Put8(kPmCapability + 1, kPcieCapability);
    Put16(kPmCapability + 2, kPmc);
    Put16(kPmcsr, kPmcsrNoSoftReset);
    Writable(kPmcsr, 2, 0x0103);
    clearOnWrite_[kPmcsr + 1] = 0x80;

    Put8(kPcieCapability, kCapPciExpress);
    Put8(kPcieCapability + 1, kVendorCapability);
    Put16(kPcieCapability + 0x02, kPcieCaps);
    Put32(kPcieCapability + 0x04, kDeviceCaps);
    Writable(kPcieCapability + 0x08, 2, 0xFFFF);  // device control
    Put32(kPcieCapability + 0x0C, kLinkCaps);
    Writable(kPcieCapability + 0x10, 2, 0x01C3);  // link control: ASPM, RCB, common clock, ext sync
    Put16(kPcieCapability + 0x12, kLinkStatus);
    static_assert(kPcieCapability + kPcieCapabilitySize <= kVendorCapability);

    Put8(kVendorCapability, kCapVendorSpecific);
    Put8(kVendorCapability + 1, 0x00);  // end of the list
    Put8(kVendorCapability + 2, kVendorCapabilityLength);
    Put8(kVendorCapability + 3, 0x01);  // layout version
    Put32(kVendorCapability + 4, identity.serialNumber);
    Put16(kVendorCapability + 8, identity.deviceId);
}

void ConfigSpace::Put16(uint32_t offset, uint16_t value) {
    bytes_[offset] = static_cast<uint8_t>(value);
    bytes_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void ConfigSpace::Put32(uint32_t offset, uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) {
        bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void ConfigSpace::Writable(uint32_t offset, unsigned width, uint32_t mask) {
    for (unsigned i = 0; i < width; ++i) {
        writable_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
    }
}

void ConfigSpace::SetBar0(uint64_t physical) {
    uint32_t low = static_cast<uint32_t>(physical) & ~0xFu;
    for (unsigned i = 0; i < 4; ++i) {
        uint8_t keep = static_cast<uint8_t>(~writable_[0x10 + i]);
        bytes_[0x10 + i] =
            static_cast<uint8_t>((bytes_[0x10 + i] & keep) | ((low >> (8 * i)) & writable_[0x10 + i]));
    }
    Put32(0x14, static_cast<uint32_t>(physical >> 32));
}

void ConfigSpace::ShowDeviceId(uint16_t deviceId) {
    Put16(0x02, deviceId);
}

uint32_t ConfigSpace::Read(uint32_t offset, unsigned width) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
        value |= uint32_t(bytes_[offset + i]) << (8 * i);
    }
    return value;
}

void ConfigSpace::Write(uint32_t offset, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
        uint8_t in = static_cast<uint8_t>(value >> (8 * i));
        uint8_t& byte = bytes_[offset + i];
        byte = static_cast<uint8_t>((byte & ~writable_[offset + i]) | (in & writable_[offset + i]));
        byte = static_cast<uint8_t>(byte & ~(in & clearOnWrite_[offset + i]));
    }
}

unsigned ConfigSpace::PowerState() const {
    return bytes_[kPmcsr] & 0x3;
}

}  // namespace sim
