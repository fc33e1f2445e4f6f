// ModemModule: parameter validation, construction, the worker thread with its queue and timers, and
// the test API that hands work to it.
#include <sys/prctl.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "module_core.h"
#include "plat/clock.h"
#include "plat/trace.h"

namespace sim {

namespace {

// Ten minutes. Besides capping the configurable delays, it is the Sync timeout in PlugFunction and
// EnterM1, which makes it the longest those calls wait for the worker.
constexpr uint32_t kMaxDelayMs = 600000;
// Limits host work only: QueueLocked still accepts a kCall item when the queue is at or over this
// size.
constexpr size_t kMaxQueuedWork = 4096;

// The cast comes before the multiplication so that the product is formed in 64 bits.
int64_t Ms(uint32_t ms) {
    return int64_t(ms) * plat::clock::kTicksPerMillisecond;
}

void Require(bool condition, const std::string& message) {
    if (!condition) {
        throw std::invalid_argument("ModuleParams: " + message);
    }
}

// Validates the record once (a bad field names itself) and fills in the defaults that depend on others.
ModuleParams Validate(ModuleParams p) {
    Require(p.deviceId == module_identity::kPciDeviceIdModel1 ||
                p.deviceId == module_identity::kPciDeviceIdModel2,
            "deviceId must be one of the two module models");
    // Zero is accepted here as "pick for me" and is replaced at the end of Validate. 0xFFFF is
    // refused because a read of an absent PCI function returns all ones, so a changed device would
    // look like a missing one.
    Require(p.changedDeviceId == 0 || (p.changedDeviceId != p.deviceId && p.changedDeviceId != 0xFFFF),
            "changedDeviceId must differ from deviceId and from 0xFFFF");
    // MSI encodes its message count as a power of two, up to 32.
    Require(p.msiMessages == 1 || p.msiMessages == 2 || p.msiMessages == 4 || p.msiMessages == 8 ||
                p.msiMessages == 16 || p.msiMessages == 32,
            "msiMessages must be 1, 2, 4, 8, 16 or 32");
    Require(p.channelCount >= 1 && p.channelCount <= 255, "channelCount must be 1-255");
    Require(p.hwChannelCount <= 255 && p.eventRingCount <= 255 && p.hwEventRingCount <= 255,
            "hwChannelCount, eventRingCount and hwEventRingCount must fit in 8 bits");
    Require(!p.bootScript.empty(), "bootScript must name at least one stage");
    for (size_t i = 0; i < p.bootScript.size(); ++i) {
        const BootStage& s = p.bootScript[i];
        std::string at = "bootScript[" + std::to_string(i) + "]";
        Require(s.execEnv <= 0xFE, at + ".execEnv must be 0-254");
        Require(s.delayMs <= kMaxDelayMs, at + ".delayMs must be at most 600000");
        // The condition passes for any stage that does not wait for an image, and for an image
        // stage in PBL or EDL. A kOnImage stage in any other environment fails.
        Require(s.advance != BootStage::Advance::kOnImage || s.execEnv == wire::kEePbl ||
                    s.execEnv == wire::kEeEdl,
                at + " advances on an image, which only PBL and EDL take");
    }
    // Nothing follows the last stage, so a delay or image there would have nowhere to lead.
    // DoAdvanceStage and ReportExecEnv also check stage_ + 1 against the script size.
    Require(p.bootScript.back().advance == BootStage::Advance::kHold, "the last bootScript stage must hold");
    for (uint32_t d :
         {p.readyDelayMs, p.resetClearDelayMs, p.commandDelayMs, p.burstIdleMs, p.creditPollMs}) {
        Require(d <= kMaxDelayMs, "delays must be at most 600000 ms");
    }
    Require(p.burstPollUs >= 1 && p.burstPollUs <= 1000000, "burstPollUs must be 1 us to 1 s");
    Require(p.creditPollMs >= 1, "creditPollMs must be at least 1");
    Require(p.maxImageSize >= 1 && p.maxImageSize <= (1u << 30), "maxImageSize must be 1 byte to 1 GiB");
    // The lower bound is 65535 bytes; the upper is 64 << 20, or 67108864.
    Require(p.maxTransferSize >= 0xFFFF && p.maxTransferSize <= (64u << 20),
            "maxTransferSize must be 65535 bytes to 64 MiB");
    Require(p.maxPendingEvents >= 1 && p.maxPendingEvents <= 65536, "maxPendingEvents must be 1-65536");
    // With deviceId set to model 1 the default becomes model 2, and the other way round, so
    // Presence::kChanged shows an ID that differs from the real one.
    if (p.changedDeviceId == 0) {
        p.changedDeviceId = p.deviceId == module_identity::kPciDeviceIdModel1
                                ? module_identity::kPciDeviceIdModel2
                                : module_identity::kPciDeviceIdModel1;
    }
    return p;
}

// Expects a validated record: Validate admits just two device IDs, so whatever is not model 2 can
// be treated as model 1.
ConfigSpace::Identity IdentityOf(const ModuleParams& p) {
    bool model2 = p.deviceId == module_identity::kPciDeviceIdModel2;
    return ConfigSpace::Identity{
        module_identity::kPciVendorId,
        p.deviceId,
        module_identity::kPciSubsystemVendorId,
        model2 ? module_identity::kPciSubsystemIdModel2 : module_identity::kPciSubsystemIdModel1,
        module_identity::kPciRevisionId,
        module_identity::kPciClassCode,
        p.serialNumber};
}

// The port through which a channel function reaches its channels.
class BindingPort : public ChannelPort {
  public:
    // Holds the binding's index, not a pointer to the Binding. DoPlug only appends to bindings_
    // and does not reuse an index, so a port left from an unplugged function cannot reach the one
    // that replaced it.
    BindingPort(ModemModule::Core* core, unsigned binding, unsigned out, unsigned in)
        : core_(core), binding_(binding), out_(out), in_(in) {}
    bool WriteInbound(const uint8_t* data, size_t length) override {
        return core_->PortWriteInbound(binding_, data, length);
    }
    void Wake() override { core_->PortWake(binding_); }
    unsigned OutChannel() const override { return out_; }
    unsigned InChannel() const override { return in_; }

  private:
    ModemModule::Core* core_;
    unsigned binding_, out_, in_;
};

}  // namespace

// ---------------- construction ----------------

ModemModule::Core::Core(ModemModule& owner, ModuleParams params)
    : params_(Validate(std::move(params))),
      owner_(owner),
      config_(IdentityOf(params_), wire::kBarSize),
      readyDelayMs_(params_.readyDelayMs),
      readyNever_(params_.readyNever),
      resetNeverClears_(params_.resetNeverClears) {
    ResetRegistersLocked();  // no other thread sees the module yet
    BuildSlots();
    // DoPlug looks in both maps for bindings to displace and takes any value from 0 up as an
    // index, so every entry must be -1 before the first plug.
    for (unsigned c = 0; c < wire::kMaxChannels; ++c) {
        outBinding_[c] = -1;
        inBinding_[c] = -1;
    }
    // Built-in functions; the worker is not running yet, so binding here races with nothing.
    auto control = std::make_shared<ControlSignalFunction>(
        [this](const std::string& why) { HostError("%s", why.c_str()); });
    controlSignals_ = control.get();
    DoPlug(wire::kControlSignalOutChannel, wire::kControlSignalInChannel, control);
    // Loopbacks take an even channel out and the next odd one in. With the limit at 127 the last
    // pair is 124/125, since c = 126 fails the test 127 < 127; channel 126 stays unserved. The
    // control-signal pair is skipped because it was plugged above.
    for (unsigned c = 0; c + 1 < wire::kDeviceWakeDoorbell; c += 2) {
        if (c != wire::kControlSignalOutChannel) {
            DoPlug(c, c + 1, std::make_shared<LoopbackFunction>());
        }
    }
    // Started last, because the worker uses the maps, bindings and registers prepared above as
    // soon as it runs.
    worker_ = std::thread(&Core::WorkerMain, this);
}

ModemModule::Core::~Core() {
    {
        // Set under the mutex so that the worker cannot test stop_, miss the notification and then
        // sleep until its deadline.
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // The module must not be destroyed by its own worker (a hook dropping the last reference).
    if (worker_.joinable() && !OnWorker()) {
        worker_.join();
    } else if (worker_.joinable()) {
        worker_.detach();
    }
    // Functions are held by shared_ptr and may outlive the module, while their ports die with
    // bindings_. Unbinding takes the port away from each function first.
    for (Binding& b : bindings_) {
        if (b.function) {
            b.function->Unbind();
        }
    }
}

// ---------------- tracing ----------------

void ModemModule::Core::HostError(const char* format, ...) {
    // A longer message is cut to 511 characters plus the terminator by vsnprintf.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    plat::trace::Emit("module", 2, kTraceHostError, std::string("host error: ") + text);
    Count([](ModuleStats& s) { ++s.hostErrors; });
}

// The variant for callers that already hold mutex_: it raises the counter in stats_ directly under
// that lock.
void ModemModule::Core::HostErrorLocked(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    plat::trace::Emit("module", 2, kTraceHostError, std::string("host error: ") + text);
    ++stats_.hostErrors;
}

void ModemModule::Core::Trace(uint32_t flags, const char* format, ...) {
    // Tested before any formatting, so a disabled trace costs little on the worker's busy paths.
    if (!plat::trace::Enabled()) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    plat::trace::Emit("module", 4, flags, text);
}

// ---------------- work queue ----------------

bool ModemModule::Core::QueueLocked(WorkItem item) {
    // Calls from the module's own API are exempt from the limit. A dropped one would leave Sync
    // waiting for its full timeout, whereas a dropped host write is reported as a host error and
    // returns false.
    if (queue_.size() >= kMaxQueuedWork && item.kind != Work::kCall) {
        HostErrorLocked("work queue full, register write dropped");
        return false;
    }
    queue_.push_back(std::move(item));
    // While deferredWake_ points at a flag, the wake-up is only recorded there, and the owner of
    // the flag has to notify the worker.
    if (deferredWake_ != nullptr) {
        *deferredWake_ = true;
    } else {
        cv_.notify_all();
    }
    return true;
}

// On the worker the call runs at once, ahead of everything queued, so a hook sees the effect of
// its API calls when they return. From other threads it is queued and this returns without
// waiting. The caller must not hold mutex_, which is taken here.
void ModemModule::Core::RunOnWorker(std::function<void()> call) {
    if (OnWorker()) {
        call();
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    QueueLocked(WorkItem{Work::kCall, 0, 0, std::move(call)});
}

// Queues a marker and waits until the worker reaches it, so calls queued earlier have been handled
// when it returns true. While the function is off the bus, the marker overtakes waiting host work,
// and true then says nothing about that work. On the worker it returns true immediately, as
// waiting for itself would deadlock.
bool ModemModule::Core::Sync(uint32_t timeoutMs) {
    if (OnWorker()) {
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the queued lambda because the caller may time out and leave before the worker
    // runs it; a stack object would be gone by then.
    auto done = std::make_shared<Done>();
    RunOnWorker([done] {
        {
            std::lock_guard<std::mutex> guard(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    return plat::clock::WaitUntil(done->cv, lock, plat::clock::Now() + Ms(timeoutMs),
                                  [&] { return done->done; });
}

void ModemModule::Core::RunPumps() {
    std::vector<unsigned> pumps;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (BlockedLocked()) {
            return;
        }
        // The list is taken whole and the lock released before pumping, since a pump may call
        // Wake, which locks mutex_. Such a request lands in the now empty list and is served on a
        // later pass. When blocked, the requests stay in the list.
        pumps.swap(pumpRequests_);
    }
    for (unsigned b : pumps) {
        PumpBinding(static_cast<int>(b));
    }
}

void ModemModule::Core::WorkerMain() {
    // The worker's timed waits (burst polls, moderation, credit) are short: ask the kernel to wake it
    // on time rather than up to its default slack late.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mutex_);
    // Each pass does one kind of work and starts over: first a queued item, then pump requests,
    // then expired timers, and sleep only if none is ready. Once stop_ is set, items still in the
    // queue are not run.
    while (!stop_) {
        bool blocked = BlockedLocked();
        // While the function is off the bus only the module's own calls run; host work and timers wait.
        auto next = queue_.begin();
        // Skips to the first kCall and leaves host items in place, so they keep their order for
        // when the function is back. With doorbell, doorbell, call queued, the call runs and the
        // two doorbells remain.
        if (blocked) {
            while (next != queue_.end() && next->kind != Work::kCall) {
                ++next;
            }
        }
        if (next != queue_.end()) {
            WorkItem item = std::move(*next);
            queue_.erase(next);
            // Handlers take mutex_ themselves and may run hooks, so the lock cannot be held across
            // Handle. The item was moved out and erased beforehand, because the queue may change
            // meanwhile.
            lock.unlock();
            Handle(item);
            // What the pass gave the functions goes back to the host before its interrupts are
            // raised, so that one interrupt per vector covers both directions.
            RunPumps();
            FlushMsi();
            lock.lock();
            continue;
        }
        if (!blocked && !pumpRequests_.empty()) {
            lock.unlock();
            RunPumps();
            FlushMsi();
            lock.lock();
            continue;
        }
        int64_t now = plat::clock::Now();
        // With no timer armed, the worker still wakes after one second and looks at everything
        // again.
        int64_t deadline = now + plat::clock::kTicksPerSecond;
        if (!blocked) {
            int64_t due = NextDeadline();
            if (due != 0 && due <= now) {
                lock.unlock();
                RunTimers(now);
                RunPumps();
                FlushMsi();
                lock.lock();
                continue;
            }
            if (due != 0 && due < deadline) {
                deadline = due;
            }
        }
        // The predicate compares with this count instead of testing for a non-empty queue. If
        // three host items wait behind a blocked function, a non-empty test would hold at once and
        // the loop would spin; comparing 3 with 3 lets it sleep until an item arrives or the
        // blocked state changes.
        size_t queued = queue_.size();
        plat::clock::WaitUntil(cv_, lock, deadline, [&] {
            return stop_ || queue_.size() != queued || (!blocked && !pumpRequests_.empty()) ||
                   BlockedLocked() != blocked;
        });
    }
}

// Runs on the worker without mutex_ held; the cases that touch shared data lock it themselves.
void ModemModule::Core::Handle(WorkItem& item) {
    switch (item.kind) {
        case Work::kPowerOn:
            PowerOn("power-on");
            break;
        case Work::kMhiCtrl:
            HandleMhiCtrl(static_cast<uint32_t>(item.value));
            break;
        case Work::kCommandDoorbell:
            HandleCommandDoorbell(item.value);
            break;
        case Work::kChannelDoorbell:
            HandleChannelDoorbell(item.index, item.value);
            break;
        case Work::kEventDoorbell: {
            std::lock_guard<std::mutex> guard(mutex_);
            // Cleared under the lock before the flush, so the flag does not still say "queued"
            // once this item starts serving the ring.
            eventDbQueued_[item.index] = false;
        }
            // A doorbell can outlive its ring: a reset handled earlier in the queue sets ner_ to
            // 0, and the index is then out of range.
            if (item.index < ner_ && rings_[item.index].valid) {
                // The doorbell makes the pending credit poll pointless, so the poll is disarmed
                // and its wait starts again from 0 before the ring is flushed.
                rings_[item.index].creditPollDue = 0;
                rings_[item.index].creditWaitMs = 0;
                FlushRing(item.index);
            }
            break;
        case Work::kDeviceWake:
            HandleDeviceWake(item.value);
            break;
        case Work::kImageDoorbell:
            // For this kind of work, index is not a ring or channel number but a flag, passed on
            // as a bool.
            HandleImageDoorbell(item.value, item.index != 0);
            break;
        case Work::kSocReset:
            Count([](ModuleStats& s) { ++s.socResets; });
            PowerOn("SoC reset");
            break;
        case Work::kEnterD3:
            // The argument true says that the registers already show the lost state, so LoseState
            // only brings the worker's own state into line and leaves them alone.
            LoseState(static_cast<wire::MhiState>(item.value), true);
            break;
        case Work::kCall:
            item.call();
            break;
    }
}

// Returns the earliest armed time, or 0 if none is armed. Zero means "not armed" for every timer:
// times 0, 500 and 300 give 300.
int64_t ModemModule::Core::NextDeadline() const {
    int64_t next = 0;
    auto consider = [&](int64_t due) {
        if (due != 0 && (next == 0 || due < next)) {
            next = due;
        }
    };
    consider(resetClearDue_);
    consider(readyDue_);
    consider(stageDue_);
    if (held_ && state_ == wire::kStateM0 && !sysErr_) {
        consider(held_->due);  // outside M0 the completion waits for M0, not for its time
    }
    for (unsigned e = 0; e < ner_; ++e) {
        consider(rings_[e].moderationDue);
        consider(rings_[e].creditPollDue);
    }
    for (unsigned c = 0; c < nch_; ++c) {
        consider(channels_[c].pollDue);
    }
    return next;
}

void ModemModule::Core::RunTimers(int64_t now) {
    // Disarms the timer before its action runs, so that an action may arm it again without having
    // the new time wiped.
    auto due = [now](int64_t& when) {
        if (when != 0 && when <= now) {
            when = 0;
            return true;
        }
        return false;
    };
    if (due(resetClearDue_)) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            regs_.resetBusy = false;
        }
        // Must come before the ready check below, because ReportReady does nothing while
        // resetting_ is set. With a ready delay of 0, readyDue_ equals now and READY follows in
        // this same pass.
        resetting_ = false;
        Trace(kTraceState, "RESET cleared");
        if (!readyNever_) {
            readyDue_ = now + Ms(readyDelayMs_);
            // A clock value of 0 plus a zero delay would read as "not armed", so the earliest
            // usable time is 1.
            if (readyDue_ == 0) {
                readyDue_ = 1;
            }
        }
    }
    if (due(readyDue_)) {
        ReportReady();
    }
    if (due(stageDue_)) {
        DoAdvanceStage();
    }
    if (held_ && held_->due <= now && state_ == wire::kStateM0) {
        ProcessCommands();
    }
    for (unsigned e = 0; e < ner_; ++e) {
        EventRing& r = rings_[e];
        if (due(r.moderationDue)) {
            // The moderation time has passed: the interrupt is queued here and raised by the
            // FlushMsi that follows RunTimers in the worker loop.
            QueueMsi(r.msiVector);
        }
        if (due(r.creditPollDue)) {
            FlushRing(e);
        }
    }
    for (unsigned c = 0; c < nch_; ++c) {
        if (channels_[c].pollDue != 0 && channels_[c].pollDue <= now) {
            channels_[c].pollDue = 0;
            PollBurstChannel(c, now);
        }
    }
}

// Matching actions are copied under the lock and run after it is released, since they may call
// back into the module and lock mutex_. A once-hook is erased before it runs, so a nested
// FireHooks cannot run it again. A hook removed after the copy still runs this time.
void ModemModule::Core::FireHooks(HookPoint point, uint32_t value) {
    std::vector<std::function<void(ModemModule&)>> actions;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = hooks_.begin(); it != hooks_.end();) {
            if (it->point == point && (it->value == kAnyValue || it->value == value)) {
                actions.push_back(it->action);
                if (it->once) {
                    it = hooks_.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    for (auto& action : actions) {
        action(owner_);
    }
}

// ---------------- test API ----------------

void ModemModule::Core::PlugFunction(unsigned out, unsigned in, std::shared_ptr<ChannelFunction> function) {
    // One side may be kNoChannel for a one-way function, but not both. Real channels must lie
    // below the device-wake doorbell.
    if ((out != kNoChannel && out >= wire::kDeviceWakeDoorbell) ||
        (in != kNoChannel && in >= wire::kDeviceWakeDoorbell) || (out == kNoChannel && in == kNoChannel) ||
        out == in) {
        throw std::invalid_argument(
            "PlugFunction: channels must be below 127, distinct, and at least one given");
    }
    if (OnWorker()) {
        DoPlug(out, in, std::move(function));
        return;
    }
    // The worker owns the channel maps, so the change is made there. Waiting for it means the new
    // function is normally in place when this returns.
    RunOnWorker([this, out, in, function] { DoPlug(out, in, function); });
    Sync(kMaxDelayMs);
}

void ModemModule::Core::SendDeviceState(uint8_t target, uint32_t value) {
    controlSignals_->QueueDeviceState(target, value);
}

std::optional<uint32_t> ModemModule::Core::HostSignalState(uint8_t target) const {
    return controlSignals_->HostState(target);
}

void ModemModule::Core::AdvanceBootStage() {
    RunOnWorker([this] {
        // Cancels the delay of the current stage; otherwise it could expire later and advance the
        // script a second time.
        stageDue_ = 0;
        DoAdvanceStage();
    });
}

void ModemModule::Core::EnterExecEnv(uint32_t execEnv) {
    RunOnWorker([this, execEnv] {
        stageDue_ = 0;
        // While off script, ReportExecEnv arms no stage delay. stage_ is kept, so after a detour
        // from stage 1 AdvanceBootStage enters stage 2, and EnterStage puts the module back on
        // script.
        offScript_ = true;
        Trace(kTraceBoot, "scenario: execution environment %u", execEnv);
        SetExecEnv(execEnv);
    });
}

std::vector<BootImage> ModemModule::Core::Images() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return images_;
}

bool ModemModule::Core::EnterM1() {
    // Shared because the queued call may still write the result after a timed-out wait. False
    // means that DoEnterM1 refused, or that the worker did not answer in time.
    auto result = std::make_shared<bool>(false);
    RunOnWorker([this, result] { *result = DoEnterM1(); });
    Sync(kMaxDelayMs);
    return *result;
}

void ModemModule::Core::InjectSysErr() {
    RunOnWorker([this] { RaiseSysErr("injected"); });
}

void ModemModule::Core::SetLinkDown(bool down) {
    {
        // Lock order is busLock_ first, then mutex_, as in SetPresence. Holding busLock_
        // exclusively keeps the change from falling in the middle of an access that holds it
        // shared.
        std::unique_lock<std::shared_mutex> bus(busLock_);
        std::lock_guard<std::mutex> guard(mutex_);
        linkDown_ = down;
    }
    // The link state can change what BlockedLocked returns, which the sleeping worker's predicate
    // tests.
    cv_.notify_all();
    Trace(kTraceFault, "link %s", down ? "down" : "restored");
}

void ModemModule::Core::SetPresence(Presence presence) {
    bool returning;
    {
        std::unique_lock<std::shared_mutex> bus(busLock_);
        std::lock_guard<std::mutex> guard(mutex_);
        // Only a return from kGone counts as a power cycle. Going between kPresent and kChanged
        // swaps the device ID and keeps registers and MHI state.
        returning = presence_ == Presence::kGone && presence != Presence::kGone;
        presence_ = presence;
        config_.ShowDeviceId(presence == Presence::kChanged ? params_.changedDeviceId : params_.deviceId);
        if (returning) {
            // The registers are reset here, not on the worker, so that the host finds power-on
            // values on its first access. Queuing kPowerOn under the same lock puts it ahead of
            // any register write that follows.
            ResetRegistersLocked();
            QueueLocked(WorkItem{Work::kPowerOn});
        }
    }
    cv_.notify_all();
    Trace(kTraceFault, "presence %s",
          presence == Presence::kPresent ? "present"
          : presence == Presence::kGone  ? "gone"
                                         : "changed");
}

void ModemModule::Core::SetReadyDelay(uint32_t ms) {
    ms = ms > kMaxDelayMs ? kMaxDelayMs : ms;
    // Applies the next time the ready timer is armed; one already running keeps its time.
    RunOnWorker([this, ms] { readyDelayMs_ = ms; });
}

void ModemModule::Core::SetReadyNever(bool never) {
    RunOnWorker([this, never] {
        readyNever_ = never;
        // Turning the fault on also cancels a READY that is already due. Turning it off arms
        // nothing, so READY then comes after the next reset or power-on.
        if (never) {
            readyDue_ = 0;
        }
    });
}

void ModemModule::Core::SetResetNeverClears(bool stuck) {
    RunOnWorker([this, stuck] {
        resetNeverClears_ = stuck;
        if (stuck) {
            resetClearDue_ = 0;
        } else if (resetting_ && resetClearDue_ == 0) {
            // A reset left hanging by the fault gets its full clear delay from now. The extra tick
            // keeps the sum from being 0, which would mean "not armed".
            resetClearDue_ = plat::clock::Now() + Ms(params_.resetClearDelayMs) + 1;
        }
    });
}

void ModemModule::Core::InjectCommandFault(CommandFault fault) {
    if (fault.delayMs > kMaxDelayMs) {
        fault.delayMs = kMaxDelayMs;
    }
    RunOnWorker([this, fault] { commandFaults_.push_back(fault); });
}

void ModemModule::Core::InjectRawEvent(unsigned ring, wire::RingElement element) {
    RunOnWorker([this, ring, element] {
        // Checked when the call runs, not when it is made, because a reset in between can unload
        // the ring. The caller learns of a drop only from the trace and the eventsDropped count.
        if (ring >= ner_ || !rings_[ring].valid) {
            Trace(kTraceFault, "raw event for event ring %u dropped: ring not loaded", ring);
            Count([](ModuleStats& s) { ++s.eventsDropped; });
            return;
        }
        PostEvent(ring, element, true);
    });
}

void ModemModule::Core::InjectPointerFault(PointerFault fault, int32_t count) {
    RunOnWorker([this, fault, count] { pointerFault_ = {fault, count}; });
}

void ModemModule::Core::InjectReadPointerFault(PointerFault fault, int32_t count) {
    RunOnWorker([this, fault, count] { readPointerFault_ = {fault, count}; });
}

void ModemModule::Core::SetEventRingStalled(unsigned ring, bool stalled) {
    // The bound is the array size, not ner_: a ring may be stalled before the host has loaded it,
    // and StopRingActivity carries the flag through resets.
    if (ring >= wire::kMaxEventRings) {
        return;
    }
    RunOnWorker([this, ring, stalled] {
        rings_[ring].stalled = stalled;
        if (!stalled && ring < ner_) {
            FlushRing(ring);
        }
    });
}

void ModemModule::Core::InjectOversizedTransfers(uint32_t extra, int32_t count) {
    RunOnWorker([this, extra, count] { oversize_ = {extra, count}; });
}

void ModemModule::Core::SetStateLossInD3(std::optional<wire::MhiState> target) {
    std::lock_guard<std::mutex> guard(mutex_);
    d3Loss_ = target;
}

void ModemModule::Core::LoseMhiState(wire::MhiState target) {
    RunOnWorker([this, target] { LoseState(target); });
}

// Link and D3 settings change at once, and the rest on the worker. Clearing linkDown_ sends no
// notification of its own; the SetPresence call below wakes the worker for both. If the device was
// gone, that call also queues a power-on, which runs before the cleanup queued after it.
void ModemModule::Core::ClearFaults() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        linkDown_ = false;
        d3Loss_.reset();
    }
    SetPresence(Presence::kPresent);
    RunOnWorker([this] {
        commandFaults_.clear();
        pointerFault_ = {};
        readPointerFault_ = {};
        oversize_ = {};
        readyDelayMs_ = params_.readyDelayMs;
        bool wasNever = readyNever_;
        readyNever_ = false;
        bool wasStuck = resetNeverClears_;
        resetNeverClears_ = false;
        if (wasStuck && resetting_ && resetClearDue_ == 0) {
            resetClearDue_ = plat::clock::Now() + Ms(params_.resetClearDelayMs) + 1;
        }
        // Arms the READY that the fault held back, including one skipped by a power-on queued just
        // above. The tests leave out a running reset, which arms READY itself when it clears, and
        // a timer that is already set.
        if (wasNever && !resetting_ && state_ == wire::kStateReset && !sysErr_ && readyDue_ == 0) {
            readyDue_ = plat::clock::Now() + Ms(readyDelayMs_) + 1;
        }
        for (unsigned e = 0; e < wire::kMaxEventRings; ++e) {
            if (rings_[e].stalled) {
                // Cleared before FlushRing so that the held events can go out. Rings that are not
                // loaded only lose the flag.
                rings_[e].stalled = false;
                if (e < ner_) {
                    FlushRing(e);
                }
            }
        }
    });
}

int ModemModule::Core::AddHook(HookPoint point, uint32_t value, std::function<void(ModemModule&)> action,
                               bool once) {
    std::lock_guard<std::mutex> guard(mutex_);
    int id = nextHookId_++;
    hooks_.push_back(Hook{id, point, value, std::move(action), once});
    return id;
}

// An ID that is unknown or whose once-hook has already fired is ignored.
void ModemModule::Core::RemoveHook(int id) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->id == id) {
            hooks_.erase(it);
            return;
        }
    }
}

ModuleStats ModemModule::Core::Stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stats_;
}

void ModemModule::Core::PortWake(unsigned binding) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Each binding is listed at most once, so repeated wakes before the worker gets to it lead
        // to one pump.
        for (unsigned b : pumpRequests_) {
            if (b == binding) {
                return;
            }
        }
        pumpRequests_.push_back(binding);
    }
    cv_.notify_all();
}

bool ModemModule::Core::PortWriteInbound(unsigned binding, const uint8_t* data, size_t length) {
    // Ring and channel state belongs to the worker and is used without a lock, so a call from
    // another thread is refused. Functions should call Wake and write from their pump instead.
    if (!OnWorker()) {
        Trace(kTraceTransfer, "inbound write refused: not on the module's worker thread");
        return false;
    }
    if (binding >= bindings_.size() || !bindings_[binding].function || bindings_[binding].in == kNoChannel) {
        return false;
    }
    return WriteInbound(bindings_[binding].in, data, length);
}

void ModemModule::Core::DoPlug(unsigned out, unsigned in, std::shared_ptr<ChannelFunction> function) {
    // Whatever served either channel goes first.
    for (unsigned channel : {out, in}) {
        if (channel == kNoChannel) {
            continue;
        }
        // Both maps are searched because a channel may serve as out in one binding and in in
        // another. Plugging 4/6 over loopbacks 4/5 and 6/7 removes both, which leaves channels 5
        // and 7 unserved.
        for (int* map : {outBinding_, inBinding_}) {
            int old = map[channel];
            if (old < 0) {
                continue;
            }
            Binding& b = bindings_[old];
            if (b.function) {
                b.function->Unbind();
                b.function.reset();
            }
            if (b.out != kNoChannel) {
                outBinding_[b.out] = -1;
            }
            if (b.in != kNoChannel) {
                inBinding_[b.in] = -1;
            }
        }
    }
    // A null function therefore just unplugs the given channels.
    if (!function) {
        return;
    }
    unsigned id = static_cast<unsigned>(bindings_.size());
    Binding b;
    b.out = out;
    b.in = in;
    b.function = std::move(function);
    // Held by unique_ptr so that the port's address stays the same when the Binding is moved into
    // bindings_; Bind hands that address to the function.
    b.port = std::make_unique<BindingPort>(this, id, out, in);
    bindings_.push_back(std::move(b));
    if (out != kNoChannel) {
        outBinding_[out] = static_cast<int>(id);
    }
    if (in != kNoChannel) {
        inBinding_[in] = static_cast<int>(id);
    }
    // Comes last, so that a function which uses its port during Bind finds its binding and the
    // maps complete.
    bindings_[id].function->Bind(bindings_[id].port.get());
}

// ---------------- facade ----------------

ModemModule::ModemModule(ModuleParams params) : core_(std::make_unique<Core>(*this, std::move(params))) {}
// Defaulted here because unique_ptr needs the complete Core type to delete it.
ModemModule::~ModemModule() = default;

uint32_t ModemModule::ConfigRead(uint32_t offset, unsigned width) {
    return core_->ConfigRead(offset, width);
}
void ModemModule::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
    core_->ConfigWrite(offset, width, value);
}
uint64_t ModemModule::BarRead(unsigned bar, uint64_t offset, unsigned width) {
    return core_->BarRead(bar, offset, width);
}
void ModemModule::BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) {
    core_->BarWrite(bar, offset, width, value);
}
uint64_t ModemModule::BarSize(unsigned bar) const {
    // BAR0 is 64 bits wide and takes up the BAR1 slot as well, so every index other than 0 reports
    // size 0.
    return bar == 0 ? wire::kBarSize : 0;
}
unsigned ModemModule::MsiMessages() const {
    return core_->Params().msiMessages;
}
void ModemModule::Attached(plat::pci::Address address) {
    core_->Attached(address);
}
// Gives the validated record, with changedDeviceId filled in, which can differ from what the
// caller passed.
const ModuleParams& ModemModule::Params() const {
    return core_->Params();
}

void ModemModule::PlugFunction(unsigned outChannel, unsigned inChannel,
                               std::shared_ptr<ChannelFunction> function) {
    core_->PlugFunction(outChannel, inChannel, std::move(function));
}
void ModemModule::SendDeviceState(uint8_t targetChannel, uint32_t value) {
    core_->SendDeviceState(targetChannel, value);
}
std::optional<uint32_t> ModemModule::HostSignalState(uint8_t targetChannel) const {
    return core_->HostSignalState(targetChannel);
}
void ModemModule::AdvanceBootStage() {
    core_->AdvanceBootStage();
}
void ModemModule::EnterExecEnv(uint32_t execEnv) {
    core_->EnterExecEnv(execEnv);
}
std::vector<BootImage> ModemModule::Images() const {
    return core_->Images();
}
bool ModemModule::EnterM1() {
    return core_->EnterM1();
}
void ModemModule::InjectSysErr() {
    core_->InjectSysErr();
}
void ModemModule::SetLinkDown(bool down) {
    core_->SetLinkDown(down);
}
void ModemModule::SetPresence(Presence presence) {
    core_->SetPresence(presence);
}
void ModemModule::SetReadyDelay(uint32_t ms) {
    core_->SetReadyDelay(ms);
}
void ModemModule::SetReadyNever(bool never) {
    core_->SetReadyNever(never);
}
void ModemModule::SetResetNeverClears(bool stuck) {
    core_->SetResetNeverClears(stuck);
}
void ModemModule::InjectCommandFault(CommandFault fault) {
    core_->InjectCommandFault(fault);
}
void ModemModule::InjectRawEvent(unsigned ring, wire::RingElement element) {
    core_->InjectRawEvent(ring, element);
}
void ModemModule::InjectPointerFault(PointerFault fault, int32_t count) {
    core_->InjectPointerFault(fault, count);
}
void ModemModule::InjectReadPointerFault(PointerFault fault, int32_t count) {
    core_->InjectReadPointerFault(fault, count);
}
void ModemModule::SetEventRingStalled(unsigned ring, bool stalled) {
    core_->SetEventRingStalled(ring, stalled);
}
void ModemModule::InjectOversizedTransfers(uint32_t extraBytes, int32_t count) {
    core_->InjectOversizedTransfers(extraBytes, count);
}
void ModemModule::SetStateLossInD3(std::optional<wire::MhiState> target) {
    core_->SetStateLossInD3(target);
}
void ModemModule::LoseMhiState(wire::MhiState target) {
    core_->LoseMhiState(target);
}
void ModemModule::ClearFaults() {
    core_->ClearFaults();
}
int ModemModule::AddHook(HookPoint point, uint32_t value, std::function<void(ModemModule&)> action,
                         bool once) {
    return core_->AddHook(point, value, std::move(action), once);
}
void ModemModule::RemoveHook(int id) {
    core_->RemoveHook(id);
}
ModuleStats ModemModule::Stats() const {
    return core_->Stats();
}
// Most fault and scenario calls return as soon as their work is queued; a test calls this to wait
// until they have taken effect.
bool ModemModule::Sync(uint32_t timeoutMs) {
    return core_->Sync(timeoutMs);
}

}  // namespace sim
