// The simulated modem module on its PCIe slot: configuration space, the register BAR (MHI registers,
// doorbells, boot host interface), MSI, and the firmware behind them: the device side of MHI (states,
// context arrays, command, transfer and event rings), the boot stages and image download, and the
// channel functions.
//
// It is a device model. Plugged into the simulated PCI bus (plat::pci::Attach), it is called on the
// host's threads for configuration and register accesses; those only decode and store, and queue any
// work to the module's own worker thread. The worker reads the host's contexts and rings by DMA,
// writes events back by DMA and raises MSI, holding none of the module's locks when it does. The
// module powers on when the bus attaches it. Every time it keeps runs on the platform clock.
//
// Settings come in one ModuleParams record, validated once by the constructor (std::invalid_argument
// naming the field). The fault-injection methods and scenario hooks may be called from any thread but
// the worker's own (hooks run there and may call them too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_identity.h"
#include "plat/pcibus.h"
#include "sim/module/channel_function.h"
#include "sim/module/mhi_wire.h"

namespace sim {

// One stage of the boot script: the execution environment the module reports, and what moves it on
// to the next stage. Leaving PBL restarts the module's MHI side (RESET, then READY with MSI 0; the
// new environment is reported after the host's next M0); the other changes are reported in M0.
struct BootStage {
    enum class Advance {
        kHold,        // stays until AdvanceBootStage() (the last stage must hold)
        kAfterDelay,  // `delayMs` after the stage's execution environment was reported to the host
        kOnImage,     // `delayMs` after a boot image was downloaded (PBL and EDL stages only)
    };
    uint32_t execEnv = wire::kEePbl;
    Advance advance = Advance::kHold;
    uint32_t delayMs = 0;
};

struct ModuleParams {
    // PCI identity: the model's device ID picks its subsystem ID (module_identity.h).
    uint16_t deviceId = module_identity::kPciDeviceIdModel1;
    // Device ID the configuration space shows while the function is "changed" (SetPresence); 0: the
    // other model's.
    uint16_t changedDeviceId = 0;
    // MSI messages the function asks for: 1, 2, 4, 8, 16 or 32. With fewer messages than a vector
    // names, the vector is taken modulo the count (1: every interrupt is message 0).
    unsigned msiMessages = 8;
    // MHICFG at power-on: NCH (1-255; contexts beyond 128 are never read), NHWCH, NER, NHWER.
    uint32_t channelCount = 128;
    uint32_t hwChannelCount = 0;
    uint32_t eventRingCount = 0;
    uint32_t hwEventRingCount = 0;

    // Boot script, first stage at power-on and after a SoC reset. The delays leave the host time to
    // act on each report before the next.
    std::vector<BootStage> bootScript = {
        {wire::kEePbl, BootStage::Advance::kAfterDelay, 200},
        {wire::kEeSbl, BootStage::Advance::kAfterDelay, 200},
        {wire::kEeAmss, BootStage::Advance::kHold, 0},
    };

    // Delays in milliseconds of platform time (each at most 600000).
    uint32_t readyDelayMs = 5;       // power-on, SoC reset or cleared RESET to READY
    uint32_t resetClearDelayMs = 1;  // MHICTRL RESET written to RESET bit cleared
    uint32_t commandDelayMs = 0;     // command element read to its completion posted
    uint32_t burstPollUs = 10;       // a polled burst-mode channel re-reads its write pointer (in
                                     // microseconds; never more often than every 10 us of real time)
    uint32_t burstIdleMs = 10;       // a polled burst-mode channel without TREs goes to DB_MODE
    uint32_t creditPollMs = 1;       // events waiting for credit re-read the event ring's write pointer

    // Bounds on what the host may ask for.
    uint32_t maxImageSize = 64u << 20;    // largest boot image the boot loader accepts
    uint32_t maxTransferSize = 4u << 20;  // largest outbound data unit (a chain of TREs)
    uint32_t maxPendingEvents = 4096;     // events held per ring while the host gives no credit

    // Boot host interface identity.
    uint32_t bhiVersionMajor = 1;
    uint32_t bhiVersionMinor = 0;
    uint32_t serialNumber = 0x5EED0001;
    uint32_t sblAntiRollback = 1;
    uint32_t chipHwId[wire::kBhiChipHwIdCount] = {0x000A1100, 0x1, 0x2, 0x3, 0x4, 0x5};

    // Fault switches in force from power-on (the same as the methods below).
    bool readyNever = false;
    bool resetNeverClears = false;
};

// Run-time counters, read with Stats().
struct ModuleStats {
    uint64_t hostErrors = 0;
    uint64_t msiRaised[32] = {};
    uint64_t eventsPosted[wire::kMaxEventRings] = {};
    uint64_t eventsDropped = 0;  // no ring to post on, or the held-event bound exceeded
    uint64_t commandsCompleted = 0;
    uint64_t commandsLost = 0;
    uint64_t ignoredDoorbells = 0;  // channel doorbells for a channel that does not run
    uint64_t outboundUnits = 0;
    uint64_t outboundBytes = 0;
    uint64_t inboundUnits = 0;
    uint64_t inboundBytes = 0;
    uint64_t mhiResets = 0;
    uint64_t socResets = 0;
    uint64_t imagesAccepted = 0;
    uint64_t imagesRefused = 0;
    uint64_t dmaReads = 0;  // accesses to host memory (each read or write call, any length)
    uint64_t dmaWrites = 0;
    uint64_t burstPolls = 0;  // write-pointer reads of polled burst-mode channels (each a DMA read)
};

// A boot image that the boot host interface fetched.
struct BootImage {
    uint32_t execEnv = 0;   // the environment it was downloaded in
    uint32_t sequence = 0;  // the IMGTXDB value that started it
    std::vector<uint8_t> bytes;
};

// Command-completion faults, applied to the next `count` commands (-1: until cleared).
struct CommandFault {
    enum class Action {
        kLose,   // the command takes effect but its completion is never posted
        kDelay,  // the completion is posted `delayMs` late (later commands wait behind it)
        kFail,   // the command does nothing and completes with `code`
    };
    Action action = Action::kLose;
    uint32_t delayMs = 0;
    uint32_t code = wire::kCodeUndefinedCommand;
    int32_t count = 1;
};

// Faults on the Pointer field of posted events (next `count` events of any type).
enum class PointerFault { kNone, kZero, kUnaligned, kOutsideRing };

enum class Presence {
    kPresent,
    kGone,     // configuration space and registers read all ones; on return the module powers on anew
    kChanged,  // configuration space shows `changedDeviceId`
};

// Where a scenario hook fires. `value` narrows it (kAnyValue: any).
enum class HookPoint {
    kExecEnvReported,  // value: the execution environment whose event was posted
    kStateEntered,     // value: the MHI state entered (READY included)
    kCommandReceived,  // value: the channel of a command element read from the command ring
    kImageReceived,    // value: the execution environment of the download
};
constexpr uint32_t kAnyValue = 0xFFFFFFFFu;

class ModemModule : public plat::pci::Function {
  public:
    explicit ModemModule(ModuleParams params = {});
    ~ModemModule() override;
    ModemModule(const ModemModule&) = delete;
    ModemModule& operator=(const ModemModule&) = delete;

    // plat::pci::Function.
    uint32_t ConfigRead(uint32_t offset, unsigned width) override;
    void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) override;
    uint64_t BarRead(unsigned bar, uint64_t offset, unsigned width) override;
    void BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) override;
    uint64_t BarSize(unsigned bar) const override;
    unsigned MsiMessages() const override;
    void Attached(plat::pci::Address address) override;

    const ModuleParams& Params() const;

    // Channel functions. Plugs `function` behind the pair (outChannel, inChannel); either may be
    // kNoChannel. Replaces whatever served those channels (nullptr unplugs). Returns when the worker
    // has bound it. Channels 18 and 19 carry the module's own control-signal function.
    void PlugFunction(unsigned outChannel, unsigned inChannel, std::shared_ptr<ChannelFunction> function);

    // Control signals: queues a device-state message (id 0x11) for `targetChannel` on channel 19.
    void SendDeviceState(uint8_t targetChannel, uint32_t value);
    // The last host-state value (DTR bit 0, RTS bit 1) received on channel 18 for a target channel.
    std::optional<uint32_t> HostSignalState(uint8_t targetChannel) const;

    // Boot stages.
    void AdvanceBootStage();              // moves to the next stage of the script now
    void EnterExecEnv(uint32_t execEnv);  // leaves the script for `execEnv` (e.g. a crash into EDL)
    std::vector<BootImage> Images() const;

    // Low power: the module starts M1 (only from M0 without device wake). False when refused.
    bool EnterM1();

    // Fault injection.
    void InjectSysErr();          // SYSERR in MHISTATUS, MSI 0, ring activity stops
    void SetLinkDown(bool down);  // every register and config read all ones until restored
    void SetPresence(Presence presence);
    void SetReadyDelay(uint32_t ms);       // READY late: delay from cleared RESET to READY
    void SetReadyNever(bool never);        // READY never reported
    void SetResetNeverClears(bool stuck);  // MHICTRL RESET stays set
    void InjectCommandFault(CommandFault fault);
    void InjectRawEvent(unsigned ring, wire::RingElement element);  // e.g. an unknown event type
    void InjectPointerFault(PointerFault fault, int32_t count = 1);
    void InjectReadPointerFault(PointerFault fault, int32_t count = 1);  // the ring context's rp
    void SetEventRingStalled(unsigned ring, bool stalled);  // the ring is left full: nothing posted
    void InjectOversizedTransfers(uint32_t extraBytes, int32_t count = 1);
    // State lost in D3: when the host next puts the function into D3 (PMCSR), MHI falls back to
    // RESET or READY (kStateReset / kStateReady). nullopt disarms it. LoseMhiState does it now.
    void SetStateLossInD3(std::optional<wire::MhiState> target);
    void LoseMhiState(wire::MhiState target);
    void ClearFaults();

    // Scenario hooks: `action` runs on the worker thread, without the module's locks, after the
    // point's work; it may call the methods above. Returns an id for RemoveHook.
    int AddHook(HookPoint point, uint32_t value, std::function<void(ModemModule&)> action, bool once = true);
    void RemoveHook(int id);

    // Observation.
    ModuleStats Stats() const;
    // Returns once the worker has done everything queued before the call (timers that are not yet due
    // excepted). False when the worker did not get there within `timeoutMs` of platform time.
    bool Sync(uint32_t timeoutMs = 60000);

    class Core;

  private:
    std::unique_ptr<Core> core_;
};

}  // namespace sim
