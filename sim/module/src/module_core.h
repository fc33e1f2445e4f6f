// The module's inner workings behind ModemModule. State comes in two parts:
// - the host-facing part (register shadow, configuration space, work queue, link and presence, fault
//   switches that register reads depend on, counters, recorded images, hooks), guarded by `mutex_`
//   and touched by host threads in the register handlers;
// - the firmware part (MHI state machine, loaded contexts, ring positions, channel and event-ring
//   state, boot stage, timers), touched only by the worker thread and so without a lock.
// The worker takes `mutex_` only briefly to read or publish register values; it raises MSI, runs
// channel functions and scenario hooks with no lock held.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "config_space.h"
#include "control_signals.h"
#include "sim/module/modem_module.h"

namespace sim {

// The module firmware's channel map: whether an execution environment serves a channel.
bool ChannelServedIn(unsigned channel, uint32_t execEnv);

// Flag bits of the module's trace lines (component "module").
enum ModuleTraceFlag : uint32_t {
    kTraceHostError = 0x01,
    kTraceState = 0x02,
    kTraceRing = 0x04,
    kTraceBoot = 0x08,
    kTraceFault = 0x10,
    kTraceTransfer = 0x20,
};

class ModemModule::Core {
  public:
    Core(ModemModule& owner, ModuleParams params);
    ~Core();

    // Host side; any thread.
    uint32_t ConfigRead(uint32_t offset, unsigned width);
    void ConfigWrite(uint32_t offset, unsigned width, uint32_t value);
    uint64_t BarRead(unsigned bar, uint64_t offset, unsigned width);
    void BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value);
    void Attached(plat::pci::Address address);

    const ModuleParams& Params() const { return params_; }

    // Test API; any thread but the worker unless noted.
    void PlugFunction(unsigned out, unsigned in, std::shared_ptr<ChannelFunction> function);
    void SendDeviceState(uint8_t target, uint32_t value);
    std::optional<uint32_t> HostSignalState(uint8_t target) const;
    void AdvanceBootStage();
    void EnterExecEnv(uint32_t execEnv);
    std::vector<BootImage> Images() const;
    bool EnterM1();
    void InjectSysErr();
    void SetLinkDown(bool down);
    void SetPresence(Presence presence);
    void SetReadyDelay(uint32_t ms);
    void SetReadyNever(bool never);
    void SetResetNeverClears(bool stuck);
    void InjectCommandFault(CommandFault fault);
    void InjectRawEvent(unsigned ring, wire::RingElement element);
    void InjectPointerFault(PointerFault fault, int32_t count);
    void InjectReadPointerFault(PointerFault fault, int32_t count);
    void SetEventRingStalled(unsigned ring, bool stalled);
    void InjectOversizedTransfers(uint32_t extra, int32_t count);
    void SetStateLossInD3(std::optional<wire::MhiState> target);
    void LoseMhiState(wire::MhiState target);
    void ClearFaults();
    int AddHook(HookPoint point, uint32_t value, std::function<void(ModemModule&)> action, bool once);
    void RemoveHook(int id);
    ModuleStats Stats() const;
    bool Sync(uint32_t timeoutMs);

    // Channel ports (channel_function.h).
    bool PortWriteInbound(unsigned binding, const uint8_t* data, size_t length);
    void PortWake(unsigned binding);

  private:
    // ---------------- host-facing state (mutex_) ----------------
    struct Registers {
        uint32_t mhiCfg = 0;
        uint32_t mhiCtrl = 0;
        uint32_t status = 0;  // READY, SYSERR, state << 8
        uint64_t ccaBap = 0, ecaBap = 0, crcBap = 0, crDb = 0;
        uint64_t ctrlBase = 0, ctrlLimit = 0, dataBase = 0, dataLimit = 0;
        uint32_t execEnv = 0;
        uint64_t channelDb[wire::kMaxChannels] = {};
        uint64_t eventDb[wire::kMaxEventRings] = {};
        uint32_t imgAddrLow = 0, imgAddrHigh = 0, imgSize = 0, imgTxDb = 0, intVec = 0;
        uint32_t bhiStatus = 0, errCode = 0;
        bool imageArmed = false;  // IMGSIZE written since the last IMGTXDB write
        bool resetBusy = false;   // RESET written and not yet cleared by the module
    };

    enum class Work {
        kPowerOn,
        kMhiCtrl,
        kCommandDoorbell,
        kChannelDoorbell,
        kEventDoorbell,
        kDeviceWake,
        kImageDoorbell,
        kSocReset,
        kEnterD3,
        kCall,
    };
    struct WorkItem {
        explicit WorkItem(Work k, uint32_t i = 0, uint64_t v = 0, std::function<void()> c = {})
            : kind(k), index(i), value(v), call(std::move(c)) {}
        Work kind;
        uint32_t index;
        uint64_t value;
        std::function<void()> call;
    };

    struct Hook {
        int id;
        HookPoint point;
        uint32_t value;
        std::function<void(ModemModule&)> action;
        bool once;
    };

    // Register handler table (registers.cpp). Handlers run on the host's thread with mutex_ held;
    // `reg` is the register's offset (an array's first register) and `index` the element.
    struct RegisterHandler {
        uint32_t offset;
        unsigned count;  // registers in an array, 1 for a single register
        unsigned width;  // 4 or 8
        const char* name;
        uint64_t (Core::*read)(uint32_t reg, unsigned index) const;
        // `trigger`: a full write, or the low half of a 64-bit register (what rings a doorbell).
        // nullptr: read-only.
        void (Core::*write)(uint32_t reg, unsigned index, uint64_t value, bool trigger);
    };
    struct Slot {
        int16_t handler = -1;
        uint16_t index = 0;
        uint8_t half = 0;
    };
    static const RegisterHandler kHandlers[];
    void BuildSlots();
    void BarWriteLocked(unsigned bar, uint64_t offset, unsigned width, uint64_t value);
    uint32_t Read32Locked(uint32_t offset);
    void Write32Locked(uint32_t offset, uint32_t value);

    uint64_t ReadConst(uint32_t reg, unsigned) const;
    uint64_t ReadRegister(uint32_t reg, unsigned) const;
    uint64_t ReadChannelDb(uint32_t, unsigned index) const { return regs_.channelDb[index]; }
    uint64_t ReadEventDb(uint32_t, unsigned index) const { return regs_.eventDb[index]; }
    uint64_t ReadBhi(uint32_t reg, unsigned index) const;
    void WriteMhiCfg(uint32_t, unsigned, uint64_t value, bool);
    void WriteMhiCtrl(uint32_t, unsigned, uint64_t value, bool);
    void WriteAddress(uint32_t reg, unsigned, uint64_t value, bool);
    void WriteCrDb(uint32_t, unsigned, uint64_t value, bool trigger);
    void WriteSocReset(uint32_t, unsigned, uint64_t value, bool);
    void WriteChannelDb(uint32_t, unsigned index, uint64_t value, bool trigger);
    void WriteEventDb(uint32_t, unsigned index, uint64_t value, bool trigger);
    void WriteBhi(uint32_t reg, unsigned, uint64_t value, bool);

    // Queues work for the worker; mutex_ held. False (and a host-error trace) when the queue is full.
    bool QueueLocked(WorkItem item);
    bool QueueDoorbellLocked(Work kind, unsigned index, uint64_t value);
    // Runs `call` on the worker: queued, or at once when already there (a hook's fault takes effect
    // on the element in hand).
    void RunOnWorker(std::function<void()> call);
    bool OnWorker() const { return std::this_thread::get_id() == worker_.get_id(); }
    bool BlockedLocked() const { return linkDown_ || presence_ == Presence::kGone; }
    // Power-on values of the whole register file, set on the thread that powers the module (the bus
    // attaching it, a SoC reset write, the function coming back); the worker then resets its own part.
    void ResetRegistersLocked();

    // Trace helpers (no lock needed; counting takes mutex_).
    void HostError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void HostErrorLocked(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Trace(uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
    template <typename F>
    void Count(F f) {
        std::lock_guard<std::mutex> guard(mutex_);
        f(stats_);
    }

    const ModuleParams params_;
    ModemModule& owner_;

    mutable std::mutex mutex_;
    // Held shared by every DMA and exclusively by the link or presence going away: once SetLinkDown
    // returns, no DMA is in flight and none follows until the link is back.
    std::shared_mutex busLock_;
    std::condition_variable cv_;
    Registers regs_;
    ConfigSpace config_;
    std::vector<Slot> slots_;
    std::deque<WorkItem> queue_;
    // Set while a register write holds mutex_: QueueLocked then leaves the wake-up to the writer, who
    // gives it once the lock is released.
    bool* deferredWake_ = nullptr;
    bool eventDbQueued_[wire::kMaxEventRings] = {};
    std::vector<unsigned> pumpRequests_;
    bool stop_ = false;
    bool attached_ = false;
    plat::pci::Address address_{};
    uint64_t barPhysical_ = 0;
    bool linkDown_ = false;
    Presence presence_ = Presence::kPresent;
    // State lost at the next entry into D3: taken by the configuration write that enters D3.
    std::optional<wire::MhiState> d3Loss_;
    ModuleStats stats_;
    std::vector<BootImage> images_;
    std::vector<Hook> hooks_;
    int nextHookId_ = 1;

    // ---------------- firmware state (worker thread only) ----------------
    struct PendingEvent {
        wire::RingElement element;
        bool interrupt;  // false: BEI, the event raises no MSI by itself
    };
    struct EventRing {
        bool valid = false;
        uint64_t ctx = 0;  // host address of the ring's context element
        uint64_t rbase = 0, rlen = 0, rp = 0;
        unsigned msiVector = 0;
        uint32_t moderationMs = 0;
        std::deque<PendingEvent> pending;
        bool stalled = false;
        int64_t moderationDue = 0;  // 0: no moderated MSI owed
        int64_t creditPollDue = 0;  // 0: not waiting for credit
        uint32_t creditWaitMs = 0;  // the poll interval, doubled while the host gives none
    };
    enum class Run { kIdle, kRunning, kStopped, kError };
    struct Channel {
        Run run = Run::kIdle;
        uint64_t ctx = 0;
        bool inbound = false;
        unsigned eventRing = 0;
        bool burst = false;
        uint64_t rbase = 0, rlen = 0, rp = 0, wp = 0;
        bool polling = false;  // burst: the host rings no doorbell, the module polls wp
        int64_t pollDue = 0;
        int64_t idleSince = 0;  // burst: when the ring was found empty while polled
        bool oobSent = false;
        DataUnit unit;  // outbound: the transfer being gathered
        bool unitTooLarge = false;
        bool skipChain = false;  // inbound: the rest of a chain after a short unit is skipped
    };
    struct CommandRing {
        bool valid = false;
        uint64_t rbase = 0, rlen = 0, rp = 0, target = 0;
    };
    struct HeldCompletion {
        wire::RingElement element;
        int64_t due;
        unsigned startedChannel;  // a started channel begins its work once the completion is out
    };
    struct CommandResult {
        std::optional<wire::RingElement> completion;  // nullopt: lost
        uint32_t extraDelayMs = 0;
        unsigned startedChannel = kNoChannel;
    };
    struct Binding {
        unsigned out = kNoChannel;
        unsigned in = kNoChannel;
        std::shared_ptr<ChannelFunction> function;
        std::unique_ptr<ChannelPort> port;
    };
    struct OversizeFault {
        uint32_t extra = 0;
        int32_t count = 0;
    };
    struct PointerFaultState {
        PointerFault kind = PointerFault::kNone;
        int32_t count = 0;
    };

    // Worker (module.cpp).
    void WorkerMain();
    void Handle(WorkItem& item);
    void RunTimers(int64_t now);
    int64_t NextDeadline() const;
    void FireHooks(HookPoint point, uint32_t value);

    // MHI state machine and boot stages (mhi_state.cpp).
    void PowerOn(const char* why);
    void HandleMhiCtrl(uint32_t value);
    void StartReset();
    void StopRingActivity();
    void ReportReady();
    void HandleStateRequest(uint32_t state);
    void EnterM0FromReady();
    void EnterM0FromLowPower(uint32_t from);
    void EnterM2();
    void EnterM3();
    bool DoEnterM1();
    void HandleDeviceWake(uint64_t value);
    void SetState(uint32_t state);
    void SetStatusBits(uint32_t set, uint32_t clear);
    void RaiseSysErr(const char* why);
    void PostStateEvent(uint32_t state);
    void ReportExecEnv();
    void SetExecEnv(uint32_t execEnv);
    void RestartMhi();
    void EnterStage(size_t index);
    void DoAdvanceStage();
    // Falls back to RESET or READY; the registers show it at once unless `published` says they already do.
    void LoseState(wire::MhiState target, bool published = false);
    void PublishLostStateLocked(wire::MhiState target);  // mutex_ held
    bool DmaAllowed() const;

    // Rings, DMA and events (rings.cpp).
    // `also`, when given, is counted with the access (in the same update of the counters).
    bool DmaRead(uint64_t address, void* buffer, size_t length, const char* what,
                 uint64_t ModuleStats::*also = nullptr);
    bool DmaWrite(uint64_t address, const void* buffer, size_t length, const char* what);
    bool InHostRanges(uint64_t address, size_t length);
    bool LoadContexts();
    bool ValidRing(uint64_t rbase, uint64_t rlen, const char* what);
    bool InRing(uint64_t pointer, uint64_t rbase, uint64_t rlen) const;
    uint64_t Advance(uint64_t pointer, uint64_t rbase, uint64_t rlen) const;
    void PostEvent(unsigned ring, wire::RingElement element, bool interrupt);
    void FlushRing(unsigned ring);
    void WaitForCredit(EventRing& ring);
    void FlushAllRings();
    void QueueMsi(unsigned vector);
    void FlushMsi();
    uint64_t ApplyPointerFault(uint64_t pointer, const EventRing& ring, PointerFaultState& fault);

    // Command ring (commands.cpp).
    void HandleCommandDoorbell(uint64_t value);
    void ProcessCommands();
    CommandResult ExecuteCommand(uint64_t address, const wire::RingElement& command);
    uint32_t StartChannel(unsigned channel);
    void ResetChannel(unsigned channel, bool stopOnly);

    // Transfer rings and channel functions (transfers.cpp).
    void HandleChannelDoorbell(unsigned channel, uint64_t value);
    void ProcessChannel(unsigned channel);
    void ProcessOutbound(unsigned channel);
    bool WriteInbound(unsigned channel, const uint8_t* data, size_t length);
    void PostTransferEvent(unsigned channel, uint64_t tre, uint32_t code, uint32_t bytes, bool interrupt);
    void ChannelError(unsigned channel, uint64_t tre, const char* why);
    // Reads the channel's write pointer from its context; true when it moved. `poll`: a burst-mode
    // poll, counted with its read.
    bool RefreshWritePointer(unsigned channel, bool poll = false);
    void SchedulePoll(unsigned channel);
    void SkipChainRest(unsigned channel);
    void PollBurstChannel(unsigned channel, int64_t now);
    void EnterDoorbellMode(unsigned channel, uint32_t code);
    void PumpBinding(int binding);
    // Runs the pumps that functions asked for (not while the function is off the bus).
    void RunPumps();
    void PumpChannel(unsigned channel);
    void ProcessAllChannels();
    void StopChannelsOutsideEe();
    void DoPlug(unsigned out, unsigned in, std::shared_ptr<ChannelFunction> function);
    void NotifyReset(unsigned channel);

    // Boot host interface (bhi.cpp).
    // `armed`: an image was described when the doorbell was written.
    void HandleImageDoorbell(uint64_t value, bool armed);

    std::thread worker_;

    uint32_t state_ = wire::kStateReset;
    bool sysErr_ = false;
    bool resetting_ = false;  // RESET written, not yet cleared
    bool deviceWake_ = false;
    bool eeEventOwed_ = false;  // the environment changed while no event could be posted
    int64_t resetClearDue_ = 0;
    int64_t readyDue_ = 0;
    int64_t stageDue_ = 0;
    uint32_t readyDelayMs_;
    bool readyNever_;
    bool resetNeverClears_;
    size_t stage_ = 0;
    bool offScript_ = false;  // EnterExecEnv left the boot script
    uint32_t nch_ = 0;        // channel contexts loaded
    unsigned ner_ = 0;        // event rings loaded
    EventRing rings_[wire::kMaxEventRings];
    Channel channels_[wire::kMaxChannels];
    CommandRing command_;
    std::optional<HeldCompletion> held_;
    std::deque<CommandFault> commandFaults_;
    PointerFaultState pointerFault_;
    PointerFaultState readPointerFault_;
    OversizeFault oversize_;
    std::vector<unsigned> msiQueue_;
    std::vector<Binding> bindings_;
    int outBinding_[wire::kMaxChannels];
    int inBinding_[wire::kMaxChannels];
    ControlSignalFunction* controlSignals_ = nullptr;
};

}  // namespace sim
