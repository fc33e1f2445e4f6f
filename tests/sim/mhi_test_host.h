// A small hand-written MHI host for the module's tests. It lays out the shared area (transfer rings,
// event rings, command ring, context arrays) in simulated physical memory, reaches the module's
// registers through the bus's MMIO calls and its configuration space through ports 0xCF8/0xCFC, and
// counts the MSI messages it receives. It shares nothing with the bus driver's code: every layout
// here is written out by hand, so a test compares the module's bytes with what the wire says.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/pcibus.h"
#include "sim/module/modem_module.h"

namespace simtest {

namespace wire = sim::wire;

// Generous platform-time limits (tests run at a small time scale).
constexpr uint32_t kWaitMs = 200000;

struct HostOptions {
    unsigned eventRings = 4;
    bool burst = false;            // BRSTMODE 3 on channels 100 and 101 (else 2)
    uint32_t ring2Moderation = 0;  // interrupt moderation of event ring 2
    bool autoCredit = true;        // hand every consumed event element back at once
    size_t dataWindowSize = 1 << 20;
};

// The shared area's layout, by offset.
constexpr uint64_t kTransferRings = 0x00000;
constexpr uint64_t kEventRings = 0x80000;
constexpr uint64_t kCommandRing = 0x84000;
constexpr uint64_t kChannelContexts = 0x85000;
constexpr uint64_t kEventContexts = 0x86600;
constexpr uint64_t kCommandContext = 0x866B0;
constexpr uint64_t kSharedAreaSize = 0x866DC;
constexpr uint64_t kRingBytes = 4096;

class MhiTestHost {
  public:
    static constexpr plat::pci::Address kSlot{3, 0, 0};

    explicit MhiTestHost(sim::ModuleParams params = {}, HostOptions options = {});
    ~MhiTestHost();
    MhiTestHost(const MhiTestHost&) = delete;
    MhiTestHost& operator=(const MhiTestHost&) = delete;

    sim::ModemModule& module() { return *module_; }
    std::shared_ptr<sim::ModemModule> shared() { return module_; }

    // Registers.
    uint32_t Read32(uint32_t offset);
    uint64_t Read64(uint32_t offset);
    void Write32(uint32_t offset, uint32_t value);
    void Write64(uint32_t offset, uint64_t value);
    uint32_t Bhi32(uint32_t offset) { return Read32(wire::kBhiOffset + offset); }
    void WriteBhi32(uint32_t offset, uint32_t value) { Write32(wire::kBhiOffset + offset, value); }
    uint32_t State() { return (Read32(wire::kRegMhiStatus) >> 8) & 0xFF; }
    // Configuration space through mechanism #1.
    uint32_t ConfigPort32(uint32_t offset);
    void ConfigPortWrite32(uint32_t offset, uint32_t value);

    // MSI.
    uint64_t MsiCount(unsigned vector);
    bool WaitMsi(unsigned vector, uint64_t atLeast, uint32_t timeoutMs = kWaitMs);
    // Waits (platform time) until `pred` holds; wakes early on any MSI.
    bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs = kWaitMs);

    // Memory.
    uint64_t area() const { return areaPhys_; }
    uint8_t* AreaAt(uint64_t offset) { return area_ + offset; }
    uint64_t dataBase() const { return dataPhys_; }
    // A buffer inside the data window (bump allocation).
    uint64_t AllocBuffer(size_t size);
    uint8_t* Virt(uint64_t phys);
    std::vector<uint8_t> Bytes(uint64_t phys, size_t length);
    void Fill(uint64_t phys, const std::vector<uint8_t>& bytes);

    // Contexts (the shared area's copies, which the module reads and writes).
    wire::RingContext ChannelContext(unsigned channel);
    wire::RingContext EventContext(unsigned ring);
    void SetChannelContext(unsigned channel, const wire::RingContext& ctx);
    void SetEventContext(unsigned ring, const wire::RingContext& ctx);
    // Only the host-owned write pointer (the module writes rp concurrently).
    void SetEventWp(unsigned ring, uint64_t wp);
    void SetChannelWp(unsigned channel, uint64_t wp);
    uint64_t ChannelRing(unsigned channel) const { return areaPhys_ + kTransferRings + channel * kRingBytes; }
    uint64_t EventRing(unsigned ring) const { return areaPhys_ + kEventRings + ring * kRingBytes; }
    uint64_t CommandRingBase() const { return areaPhys_ + kCommandRing; }

    // Bring-up steps.
    bool WaitReady(uint32_t timeoutMs = kWaitMs);
    void InitContexts();  // every context element as the host fills them at start
    void ProgramRegisters();
    void HandEventRing(unsigned ring);  // give the module all but one element of credit
    void RequestState(uint32_t state);  // MHICTRL read-modify-write of bits 15:8
    void Reset();                       // MHICTRL RESET
    bool ResetToReady();                // RESET, its bit cleared, then READY
    // READY, contexts, registers, ring 0, M0; consumes the M0 and EE events. Returns the EE reported.
    uint32_t BringUp();
    // After the module restarted its MHI side (leaving PBL): READY again, registers, ring 0, M0, with
    // the contexts kept. Returns the EE reported.
    uint32_t ReenterM0();

    // Events: the host's reader of one event ring.
    std::optional<wire::RingElement> NextEvent(unsigned ring, uint32_t timeoutMs = kWaitMs);
    // True when the module has written nothing beyond what the host consumed.
    bool EventRingEmpty(unsigned ring);
    // Hands back credit up to the host's read position (the element before it).
    void GiveCredit(unsigned ring);
    void SetAutoCredit(bool on) { options_.autoCredit = on; }
    uint64_t HostEventRp(unsigned ring) const { return eventRp_[ring]; }

    // Commands.
    uint64_t SendCommand(uint32_t type, unsigned channel);
    // Sends and waits for the completion on ring 0; nullopt when none came.
    std::optional<wire::RingElement> Command(uint32_t type, unsigned channel, uint32_t timeoutMs = kWaitMs);
    bool StartChannel(unsigned channel);

    // Transfer rings: writes one TRE at the host's write position and publishes the new wp in the
    // context; returns the TRE's address. RingChannel writes the doorbell.
    uint64_t QueueTre(unsigned channel, uint64_t buffer, uint32_t length, uint32_t flags);
    void RingChannel(unsigned channel);
    uint64_t HostWp(unsigned channel) const { return channelWp_[channel]; }

    // Whole transfers: an outbound unit in one TRE with IEOT, or an inbound buffer with IEOT.
    uint64_t SendUnit(unsigned channel, const std::vector<uint8_t>& bytes);
    uint64_t PostReceive(unsigned channel, uint32_t length);

  private:
    uint64_t Bar() const { return bar_; }

    std::shared_ptr<sim::ModemModule> module_;
    HostOptions options_;
    uint64_t bar_ = 0;
    uint8_t* area_ = nullptr;
    uint64_t areaPhys_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t dataPhys_ = 0;
    size_t dataUsed_ = 0;

    std::mutex msiMutex_;
    std::condition_variable msiCv_;
    uint64_t msi_[32] = {};

    uint64_t eventRp_[wire::kMaxEventRings] = {};
    uint64_t channelWp_[wire::kMaxChannels] = {};
    uint64_t commandWp_ = 0;
};

// Field helpers.
inline uint32_t Type(const wire::RingElement& e) {
    return wire::ElementType(e.dword3);
}
inline uint32_t Code(const wire::RingElement& e) {
    return e.dword2 >> 24;
}
inline uint32_t Bytes16(const wire::RingElement& e) {
    return e.dword2 & 0xFFFF;
}
inline uint32_t Channel(const wire::RingElement& e) {
    return e.dword3 >> 24;
}
std::vector<uint8_t> Pattern(size_t length, uint8_t seed);
// A test-name suffix made of the letters and digits of a description.
std::string CaseName(const char* description);
// A module whose boot script holds in one execution environment.
sim::ModuleParams StayIn(uint32_t execEnv);
// A module that comes up straight in mission mode (AMSS), for tests of channels.
inline sim::ModuleParams MissionModeParams() {
    return StayIn(wire::kEeAmss);
}

}  // namespace simtest
