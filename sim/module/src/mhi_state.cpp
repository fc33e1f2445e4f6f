// The module's MHI state machine and boot stages. Worker thread only.
//
// RESET --(reset done, ready delay)--> READY --(host M0)--> M0 --(module)--> M1 --(host M2)--> M2
//                                                            M0 --(host M3)--> M3 --(host M0)--> M0
// M1/M2 --(device wake)--> M0. SYSERR stops ring activity until the host writes RESET.
// The execution environment follows the boot script; its event is posted in M0, after the registers
// (0x128 and BHI EXECENV, one word) already hold it.
#include "module_core.h"
#include "module_util.h"
#include "plat/clock.h"

namespace sim {

using C = ModemModule::Core;

namespace {

const char* StateName(uint32_t state) {
    static const char* const kNames[] = {"RESET", "READY", "M0", "M1", "M2", "M3", "M3_FAST"};
    return state < 7 ? kNames[state] : "unknown";
}

}  // namespace

bool C::DmaAllowed() const {
    return !sysErr_ && !resetting_ &&
           (state_ == wire::kStateM0 || state_ == wire::kStateM1 || state_ == wire::kStateM2);
}

void C::SetState(uint32_t state) {
    state_ = state;
    std::lock_guard<std::mutex> guard(mutex_);
    regs_.status = (regs_.status & ~0xFF00u) | (state << 8);
}

void C::SetStatusBits(uint32_t set, uint32_t clear) {
    std::lock_guard<std::mutex> guard(mutex_);
    regs_.status = (regs_.status & ~clear) | set;
}

void C::StopRingActivity() {
    for (unsigned c = 0; c < wire::kMaxChannels; ++c) {
        if (channels_[c].run != Run::kIdle) {
            NotifyReset(c);
        }
        channels_[c] = Channel{};
    }
    for (EventRing& r : rings_) {
        bool stalled = r.stalled;
        r = EventRing{};
        r.stalled = stalled;  // a fault switch, not ring state
    }
    command_ = CommandRing{};
    held_.reset();
    nch_ = 0;
    ner_ = 0;
    msiQueue_.clear();
}

void C::PowerOn(const char* why) {
    StopRingActivity();
    sysErr_ = false;
    resetting_ = false;
    deviceWake_ = false;
    eeEventOwed_ = false;
    offScript_ = false;
    stage_ = 0;
    stageDue_ = 0;
    resetClearDue_ = 0;
    state_ = wire::kStateReset;
    {
        // What the firmware owns; the host's registers were reset when the power event happened, and
        // the host may have programmed them since.
        std::lock_guard<std::mutex> guard(mutex_);
        regs_.status = 0;
        regs_.execEnv = params_.bootScript[0].execEnv;
        regs_.errCode = 0;
        regs_.resetBusy = false;
    }
    readyDue_ = readyNever_ ? 0 : DueIn(readyDelayMs_);
    Trace(kTraceState, "%s: RESET, execution environment %u", why, params_.bootScript[0].execEnv);
}

void C::HandleMhiCtrl(uint32_t value) {
    if (value & wire::kCtrlReset) {
        StartReset();  // the state field written with RESET is ignored
        return;
    }
    if (resetting_) {
        Trace(kTraceState, "state request %u ignored: reset in progress", wire::CtrlState(value));
        return;
    }
    HandleStateRequest(wire::CtrlState(value));
}

void C::StartReset() {
    Count([](ModuleStats& s) { ++s.mhiResets; });
    StopRingActivity();
    sysErr_ = false;
    eeEventOwed_ = false;
    stageDue_ = 0;  // the stage timer starts again when the environment is next reported
    readyDue_ = 0;
    resetting_ = true;
    state_ = wire::kStateReset;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        regs_.status = 0;
        regs_.intVec = 0;  // the boot host interface forgets its vector in a reset
        regs_.imageArmed = false;
        regs_.resetBusy = true;
    }
    resetClearDue_ = resetNeverClears_ ? 0 : DueIn(params_.resetClearDelayMs);
    Trace(kTraceState, "MHI reset%s", resetNeverClears_ ? " (RESET will not clear)" : "");
    FireHooks(HookPoint::kStateEntered, wire::kStateReset);
}

void C::ReportReady() {
    if (state_ != wire::kStateReset || sysErr_ || resetting_) {
        return;
    }
    state_ = wire::kStateReady;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        regs_.status = wire::kStatusReady | (wire::kStateReady << 8);
    }
    Trace(kTraceState, "READY");
    QueueMsi(0);  // no event: the host finds READY in MHISTATUS
    FireHooks(HookPoint::kStateEntered, wire::kStateReady);
}

void C::HandleStateRequest(uint32_t request) {
    if (sysErr_) {
        Trace(kTraceState, "state request %u ignored: system error", request);
        return;
    }
    if (request == state_ && request != wire::kStateM0 && request != wire::kStateM3 &&
        request != wire::kStateM2) {
        return;  // the field only repeats the state we are in (e.g. a write of other bits)
    }
    switch (request) {
        case wire::kStateM0:
            if (state_ == wire::kStateReady) {
                EnterM0FromReady();
            } else if (state_ == wire::kStateM3) {
                EnterM0FromLowPower(wire::kStateM3);
            } else if (state_ == wire::kStateM0) {
                Trace(kTraceState, "M0 requested while in M0");
            } else {
                HostError("M0 requested in state %s", StateName(state_));
            }
            return;
        case wire::kStateM3:
            if (state_ == wire::kStateM0) {
                EnterM3();
            } else if (state_ == wire::kStateM3) {
                Trace(kTraceState, "M3 requested while in M3");
            } else {
                HostError("M3 requested in state %s", StateName(state_));
            }
            return;
        case wire::kStateM2:
            if (state_ == wire::kStateM1) {
                EnterM2();
            } else if (state_ == wire::kStateM2) {
                Trace(kTraceState, "M2 requested while in M2");
            } else {
                HostError("M2 requested in state %s", StateName(state_));
            }
            return;
        default:
            HostError("state request %u (%s) is not one the host may make, in state %s", request,
                      StateName(request), StateName(state_));
            return;
    }
}

void C::EnterM0FromReady() {
    if (!LoadContexts()) {
        RaiseSysErr("the context arrays could not be loaded");
        return;
    }
    SetState(wire::kStateM0);
    Trace(kTraceState, "M0 (from READY): %u channel contexts, %u event rings", nch_, ner_);
    PostStateEvent(wire::kStateM0);
    ReportExecEnv();
    FireHooks(HookPoint::kStateEntered, wire::kStateM0);
}

void C::EnterM0FromLowPower(uint32_t from) {
    SetState(wire::kStateM0);
    Trace(kTraceState, "M0 (from %s)", StateName(from));
    FlushAllRings();  // events held while DMA was stopped go first
    PostStateEvent(wire::kStateM0);
    if (from == wire::kStateM3 || eeEventOwed_) {
        ReportExecEnv();
    }
    FireHooks(HookPoint::kStateEntered, wire::kStateM0);
    ProcessAllChannels();  // doorbells rung while in low power
}

void C::EnterM2() {
    SetState(wire::kStateM2);
    Trace(kTraceState, "M2");
    PostStateEvent(wire::kStateM2);
    FireHooks(HookPoint::kStateEntered, wire::kStateM2);
}

void C::EnterM3() {
    // The M3 event is the last DMA; the state change then stops all ring activity.
    PostStateEvent(wire::kStateM3);
    SetState(wire::kStateM3);
    Trace(kTraceState, "M3: DMA stopped");
    FireHooks(HookPoint::kStateEntered, wire::kStateM3);
}

bool C::DoEnterM1() {
    if (state_ != wire::kStateM0 || sysErr_ || deviceWake_) {
        Trace(kTraceState, "M1 refused in state %s%s", StateName(state_),
              deviceWake_ ? " with device wake" : "");
        return false;
    }
    SetState(wire::kStateM1);
    Trace(kTraceState, "M1");
    PostStateEvent(wire::kStateM1);
    FireHooks(HookPoint::kStateEntered, wire::kStateM1);
    return true;
}

void C::HandleDeviceWake(uint64_t value) {
    deviceWake_ = value != 0;
    Trace(kTraceState, "device wake %s in %s", deviceWake_ ? "asserted" : "released", StateName(state_));
    if (deviceWake_ && !sysErr_ && (state_ == wire::kStateM1 || state_ == wire::kStateM2)) {
        EnterM0FromLowPower(state_);
    }
}

void C::RaiseSysErr(const char* why) {
    if (sysErr_) {
        return;
    }
    Trace(kTraceState, "system error: %s", why);
    StopRingActivity();
    sysErr_ = true;
    stageDue_ = 0;
    SetStatusBits(wire::kStatusSysErr, 0);
    QueueMsi(0);
}

void C::PostStateEvent(uint32_t state) {
    wire::RingElement e{0, wire::EventDword2(state), wire::EventDword3(wire::kTypeStateChange)};
    PostEvent(0, e, true);
}

void C::ReportExecEnv() {
    uint32_t ee;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ee = regs_.execEnv;
    }
    eeEventOwed_ = false;
    wire::RingElement e{0, wire::EventDword2(ee), wire::EventDword3(wire::kTypeExecEnv)};
    PostEvent(0, e, true);
    Trace(kTraceBoot, "execution environment %u reported", ee);
    const BootStage& stage = params_.bootScript[stage_];
    if (!offScript_ && stageDue_ == 0 && stage.advance == BootStage::Advance::kAfterDelay &&
        stage_ + 1 < params_.bootScript.size()) {
        stageDue_ = DueIn(stage.delayMs);
    }
    FireHooks(HookPoint::kExecEnvReported, ee);
}

void C::SetExecEnv(uint32_t execEnv) {
    uint32_t previous;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = regs_.execEnv;
        regs_.execEnv = execEnv;
    }
    StopChannelsOutsideEe();
    bool active = state_ != wire::kStateReset && state_ != wire::kStateReady;
    if (previous == wire::kEePbl && execEnv != wire::kEePbl && active && !sysErr_) {
        // The loaded image brings its own MHI side up from scratch: RESET, READY, and the host's M0
        // (which reloads the contexts) before the new environment is reported. A host that saw PBL
        // reported takes its MHI state for RESET and waits for this READY.
        RestartMhi();
        return;
    }
    if (state_ == wire::kStateM0 && !sysErr_) {
        ReportExecEnv();
    } else {
        eeEventOwed_ = true;
    }
}

void C::RestartMhi() {
    Trace(kTraceBoot, "leaving PBL: MHI restarts");
    StopRingActivity();
    state_ = wire::kStateReset;
    eeEventOwed_ = true;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        regs_.status = 0;
    }
    readyDue_ = readyNever_ ? 0 : DueIn(readyDelayMs_);
    FireHooks(HookPoint::kStateEntered, wire::kStateReset);
}

void C::EnterStage(size_t index) {
    stage_ = index;
    offScript_ = false;
    Trace(kTraceBoot, "boot stage %zu: execution environment %u", index, params_.bootScript[index].execEnv);
    SetExecEnv(params_.bootScript[index].execEnv);
}

void C::DoAdvanceStage() {
    if (stage_ + 1 >= params_.bootScript.size()) {
        Trace(kTraceBoot, "boot script has no stage after %zu", stage_);
        return;
    }
    EnterStage(stage_ + 1);
}

void C::PublishLostStateLocked(wire::MhiState target) {
    regs_.status = target == wire::kStateReady ? (wire::kStatusReady | (wire::kStateReady << 8)) : 0;
    regs_.intVec = 0;
    regs_.resetBusy = false;
}

void C::LoseState(wire::MhiState target, bool published) {
    if (target != wire::kStateReset && target != wire::kStateReady) {
        target = wire::kStateReset;
    }
    Trace(kTraceFault, "MHI state lost: back to %s", StateName(target));
    StopRingActivity();
    sysErr_ = false;
    resetting_ = false;
    readyDue_ = 0;
    resetClearDue_ = 0;
    stageDue_ = 0;
    state_ = target;
    if (!published) {
        std::lock_guard<std::mutex> guard(mutex_);
        PublishLostStateLocked(target);
    }
}

}  // namespace sim
