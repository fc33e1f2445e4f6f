// The MHI state machine and execution environments. Every state-change and execution-environment
// event, the module's and the driver's own, passes through event queue 0 and is handled here in order
// on its worker at PASSIVE_LEVEL. Status callbacks are called on this thread with no driver lock held,
// and for an environment report before that environment's channels are started.
#include "mhi.h"

// Packs state, environment and link-down reports into ring elements and later acts on them one at
// a time. MhiPostStateEvent puts an element on the queue and wakes the worker;
// MhiProcessStateEvents takes it off, passes errors and environment reports to their own handlers
// and checks a plain state against MhiStateTable before its handler runs. The handlers record
// states, program registers, start channels and arm the inactivity timer. MhiCanRingDoorbell
// refuses outside M0, so doorbells held back until then are rung on entering M0. Link loss noticed
// at a raised IRQL takes the same queue, because its callbacks need PASSIVE_LEVEL.
BOOLEAN MhiPostStateEvent(PMHI_CONTROLLER Controller, ULONG Kind, ULONG ExecEnv, ULONG State) {
    MHI_RING_ELEMENT element = {};
    PMHI_EVENT_QUEUE queue = &Controller->EventQueues[MHI_QUEUE_STATE];

    if (Kind == MHI_POST_EXEC_ENV) {
        // The element type goes into Dword3 from bit 16 up and the value into the top byte of
        // Dword2. Environment 2, for example, gives a Dword2 of 0x02000000.
        element.Dword3 = (ULONG)MHI_ELEMENT_EXEC_ENV << 16;
        element.Dword2 = (ExecEnv & 0xFF) << 24;
    } else if (Kind == MHI_POST_LINK_DOWN) {
        // Link-down has a type of its own because the worker must end in MhiReportLinkDown; a
        // state change with the same SYS_ERR value would start the system-error path instead.
        element.Dword3 = (ULONG)MHI_ELEMENT_LINK_DOWN << 16;
        element.Dword2 = (ULONG)MHI_STATE_SYS_ERR << 24;
    } else {
        element.Dword3 = (ULONG)MHI_ELEMENT_STATE_CHANGE << 16;
        element.Dword2 = (State & 0xFF) << 24;
    }
    if (!MhiQueuePut(queue, &element)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "state event (kind %u, %u/%u) refused: queue 0 full", Kind, ExecEnv, State);
        return FALSE;
    }
    // Signalled only once the element is in the queue. The other way round, the worker could wake,
    // find nothing and go back to waiting with the element left behind.
    MhiOsSetEvent(&queue->WorkEvent);
    return TRUE;
}

// Value is an execution environment or MHI_EE_DEVICE_ERROR. Callbacks run one after another on the
// calling thread, so a slow one delays the slots behind it and whatever the caller does next.
VOID MhiNotifyStatusCallbacks(PMHI_CONTROLLER Controller, ULONG Value) {
    for (ULONG i = 0; i < ARRAYSIZE(Controller->StatusSlots); i++) {
        PMHI_STATUS_SLOT slot = &Controller->StatusSlots[i];
        MHI_STATUS_CALLBACK callback =
            (MHI_STATUS_CALLBACK)ReadPointerAcquire((PVOID const volatile*)&slot->Callback);
        PVOID context = ReadPointerAcquire(&slot->Context);
        // The callback was read once into a local, so the pointer tested here is the one that is
        // called, even if the slot changes meanwhile.
        if (MhiOsReadUchar(&slot->ChildPresent) == 1 && callback != NULL) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "status slot %u told %u", i, Value);
            callback(context, Value);
        }
    }
}

VOID MhiReportLinkDown(PMHI_CONTROLLER Controller) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "registers read all ones: link down");
    // The state is set before the IRQL is looked at, so doorbells are refused from here on even
    // while the rest still waits in the queue.
    MhiSetState(Controller, MHI_STATE_SYS_ERR);
    // At a raised IRQL the work is posted and done in a second pass: the worker calls this method
    // again at PASSIVE_LEVEL, and that call goes on to the callbacks and the unplugging.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // Status callbacks and the child's removal need PASSIVE_LEVEL: queue 0's worker does them.
        if (!MhiPostStateEvent(Controller, MHI_POST_LINK_DOWN, 0, MHI_STATE_SYS_ERR)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "link-down report not queued");
        }
        return;
    }
    MhiNotifyStatusCallbacks(Controller, MHI_EE_DEVICE_ERROR);
    (void)MhiUnplugChildren(Controller, 3);
}

// A channel is allowed when no command for it is awaiting completion and the recorded environment
// is the one it belongs to. Whether it has been started is not asked here; MhiCanRingDoorbell adds
// that.
BOOLEAN MhiChannelAllowed(PMHI_CONTROLLER Controller, ULONG Channel) {
    if (!MhiChannelValid(Channel)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "channel %u is no MHI channel", Channel);
        return FALSE;
    }
    LONG ee = MhiGetExecEnv(Controller);
    UCHAR pending = ReadUCharAcquire(&Controller->PendingCommands[Channel].Pending);
    if (pending == 0 && (ULONG)ee == MhiChannelExecEnv(Channel)) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE,
                "channel %u not allowed: CHSTATE %u pending %u state %d EE %d", Channel,
                MhiOsReadShared32(&MhiSharedArea(Controller)->ChannelContexts[Channel].Config) & 0xFF,
                pending, MhiGetState(Controller), ee);
    return FALSE;
}

// A channel of the current environment is rung only once its START has completed: between the
// environment's report and that completion the module does not run it and would drop the doorbell.
// What is queued meanwhile is announced by the START's completion.
BOOLEAN MhiCanRingDoorbell(PMHI_CONTROLLER Controller, ULONG Channel) {
    // The state is tested first, so outside M0 the channel is not looked at and MhiChannelAllowed
    // writes no trace.
    if (MhiGetState(Controller) != MHI_STATE_M0 || !MhiChannelAllowed(Controller, Channel)) {
        return FALSE;
    }
    if (MhiOsReadUchar(&Controller->ChannelStarted[Channel]) == 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "channel %u not started: doorbell held", Channel);
        return FALSE;
    }
    return TRUE;
}

// Work is pending when a bit in BusyMask is set or the command ring holds commands not yet
// consumed. The M1 and M3 handlers use this to choose between waking the module and letting it
// rest.
BOOLEAN MhiWorkPending(PMHI_CONTROLLER Controller) {
    PMHI_HOST_CONTEXT command = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
    return MhiOsReadUlong64(&Controller->BusyMask) != 0 || MhiHostWp(command) != MhiHostRp(command);
}

VOID MhiArmInactivityTimer(PMHI_CONTROLLER Controller, ULONG64 Milliseconds) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    // A threshold of 0 turns the timer off altogether. The environment tested is the recorded one,
    // so the AMSS report must have been handled before the timer can start.
    if (device->InactivityThresholdMs == 0 || MhiGetExecEnv(Controller) != (LONG)MHI_EE_AMSS) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "inactivity timer not armed");
        return;
    }
    MhiStartEngineTimer(Controller, &Controller->InactivityTimer, Milliseconds, "inactivity");
    MhiOsWriteUchar(&Controller->InactivityTimerArmed, 1);
}

VOID MhiAssertDeviceWake(PMHI_CONTROLLER Controller) {
    PUCHAR doorbells = MhiDoorbells(&Controller->ChannelDoorbells);
    if (doorbells == NULL) {
        return;
    }
    // Doorbells are 64-bit registers, so the number is multiplied by 8 to get the byte offset:
    // number 3 would lie at offset 24.
    WRITE_REGISTER_ULONG64((volatile ULONG64*)(doorbells + 8 * MHI_DEVICE_WAKE_DOORBELL), 1);
    MhiOsMemoryBarrier();
}

// Announces transfers that were queued while doorbells were refused. It runs at the end of each
// entry into M0 that was not cut short by a lost link.
VOID MhiRingDeferredDoorbells(PMHI_CONTROLLER Controller) {
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (!MhiChannelValid(c) || !MhiCanRingDoorbell(Controller, c)) {
            continue;
        }
        PMHI_HOST_CONTEXT host = &Controller->HostContexts[c];
        // An empty ring has nothing to announce and is passed over without taking its lock.
        if (MhiHostRp(host) == MhiHostWp(host)) {
            continue;
        }
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[c]);
        MhiRingChannelDoorbell(Controller, c);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[c]);
    }
}

// Sends a START for each valid channel of one environment. A failure does not stop the loop, so
// one refused channel does not keep the others from being started.
static VOID MhiStartChannels(PMHI_CONTROLLER Controller, ULONG ExecEnv) {
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (!MhiChannelValid(c) || MhiChannelExecEnv(c) != ExecEnv) {
            continue;
        }
        MHI_STATUS status = MhiSendCommand(Controller, MHI_CMD_START_CHAN, c, -1);
        if (status != MHI_STATUS_SUCCESS) {
            // The channel stays as it is; a later START (after a reset or the next report) retries it.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "START_CHAN %u not sent: %u", c, status);
        }
    }
}

VOID MhiStartSblChannels(PMHI_CONTROLLER Controller) {
    MhiStartChannels(Controller, MHI_EE_SBL);
}
VOID MhiStartAmssChannels(PMHI_CONTROLLER Controller) {
    MhiStartChannels(Controller, MHI_EE_AMSS);
}
VOID MhiStartFpChannels(PMHI_CONTROLLER Controller) {
    MhiStartChannels(Controller, MHI_EE_FP);
}

static VOID MhiOnStateReset(PMHI_CONTROLLER Controller, LONG) {
    MhiSetState(Controller, MHI_STATE_RESET);
}

static VOID MhiOnStateReady(PMHI_CONTROLLER Controller, LONG) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    LONG result;

    // One READY can be announced twice (by the MSI handler and by a re-initialisation that both saw
    // it). A module already past READY was taken there by the first one's M0 request: programming it
    // again would leave this driver waiting in READY for an M0 that the module has reported already.
    ULONG status = MhiReadRegister(Controller, MHI_REG_MHISTATUS);
    // A link that reads all ones and a module in system error are let through to the programming
    // below; only a module seen working between M0 and M3_FAST makes the event redundant.
    if (status != MHI_LINK_DOWN_VALUE && (status & MHISTATUS_SYSERR) == 0 &&
        MHISTATUS_STATE(status) >= MHI_STATE_M0 && MHISTATUS_STATE(status) <= MHI_STATE_M3_FAST) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE,
                    "READY event dropped: the module is in state %u", MHISTATUS_STATE(status));
        return;
    }
    MhiSetState(Controller, MHI_STATE_READY);
    // The registers are programmed before M0 is requested. On failure the method returns with
    // READY recorded and no M0 requested.
    result = MhiProgramMmio(Controller);
    if (result != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "registers not programmed: %d", result);
        return;
    }
    (void)MhiRingEventDoorbell(Controller, 0);
    // The compare-exchange changes only a queue found in the expected run state. Queue 0 was BUSY
    // when its worker took this event, so it is not disturbed.
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        (void)MhiOsCompareExchangeUlong(&Controller->EventQueues[i].RunState, MHI_RUN_IDLE, MHI_RUN_STOPPED);
    }
    // Not under DeviceLock, which is held across the child's plugging and unplugging: the M0 request
    // must not wait for those (in a recovery the child's driver waits for the module meanwhile).
    PDEVICE_CONTEXT fdo = MhiFdoContext(device);
    // M0 is requested here only when the device has already entered D0; otherwise the module is
    // left in READY by this handler.
    if (fdo != NULL && MhiOsReadUchar(&fdo->D0Entered) == 1) {
        MhiRequestM0(Controller);
    }
}

// What follows depends on the state left behind: after READY the remaining event rings are handed
// over, after M3 the command deadlines are renewed. In either case the timer may be armed and the
// deferred doorbells are rung.
static VOID MhiOnStateM0(PMHI_CONTROLLER Controller, LONG Previous) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);

    MhiSetState(Controller, MHI_STATE_M0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "M0 (requested: %s)",
                MhiOsReadLong(&Controller->RequestedMhiState) == MHI_STATE_M0 ? "yes" : "no");
    // The request counts as answered; -1 stands for no request outstanding.
    MhiOsWriteLong(&Controller->RequestedMhiState, -1);

    if (Previous == MHI_STATE_READY) {
        // The environment is read from the register rather than from the recorded value, because
        // its report may still be behind this event in the queue.
        ULONG ee = MhiReadRegister(Controller, MHI_REG_EXECENV);
        if (ee == MHI_LINK_DOWN_VALUE) {
            MhiReportLinkDown(Controller);
            return;
        }
        if (ee == MHI_EE_AMSS) {
            // Starts at 1 because the READY handler has already rung the doorbell of event ring 0.
            for (ULONG ring = 1; ring < MHI_EVENT_RINGS; ring++) {
                if (MhiRingEventDoorbell(Controller, ring) != 0) {
                    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "event ring %u not handed over",
                                ring);
                }
            }
            MhiOsAcquireSpinLock(&Controller->IdleLock);
            UCHAR idleAllowed = Controller->IdleAllowed;
            MhiOsReleaseSpinLock(&Controller->IdleLock);
            if (idleAllowed == 0 && device->InactivityThresholdMs != 0) {
                MhiArmInactivityTimer(Controller, device->InactivityThresholdMs);
            }
        }
    } else if (Previous == MHI_STATE_M3) {
        // A suspended module answers no command: those still awaited get their time again from now.
        MhiArmCommandDeadline(Controller, TRUE);
        MhiOsAcquireSpinLock(&Controller->IdleLock);
        UCHAR idleAllowed = Controller->IdleAllowed;
        MhiOsReleaseSpinLock(&Controller->IdleLock);
        if (device->InactivityThresholdMs != 0 && idleAllowed == 0 &&
            MhiGetExecEnv(Controller) == (LONG)MHI_EE_AMSS) {
            MhiArmInactivityTimer(Controller, device->InactivityThresholdMs);
        }
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "M0 after state %d", Previous);
    }
    MhiRingDeferredDoorbells(Controller);
}

// Coming from M2 the module is on its way out of low power, so the timer is stopped and nothing is
// requested. Coming from M0 the driver answers M1 by requesting M2.
static VOID MhiOnStateM1(PMHI_CONTROLLER Controller, LONG Previous) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG value;

    MhiSetState(Controller, MHI_STATE_M1);
    if (Previous == MHI_STATE_M2) {
        if (device->InactivityThresholdMs != 0 && MhiOsReadUchar(&Controller->InactivityTimerArmed) == 1) {
            MhiStopEngineTimer(Controller, &Controller->InactivityTimer);
            MhiOsWriteUchar(&Controller->InactivityTimerArmed, 0);
        }
        return;
    }
    value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
    if (value == MHI_LINK_DOWN_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "M1: MHICTRL reads all ones");
        return;
    }
    MhiCount(&Controller->Statistics.M2Requests);
    MhiOsMemoryBarrier();
    // Only the state field is replaced; the other bits of MHICTRL are written back as they were
    // read.
    MhiWriteRegister(Controller, MHI_REG_MHICTRL,
                     (value & ~MHICTRL_STATE_MASK) | (MHI_STATE_M2 << MHICTRL_STATE_SHIFT));
    MhiOsMemoryBarrier();
    // M2 is recorded at once, without waiting for the module's own M2 report, which is why
    // MhiOnStateM2 only writes a trace.
    MhiSetState(Controller, MHI_STATE_M2);
    // M2 is visible before the work is looked at: a transfer that found M1 marks its work and then reads
    // the state again (see MhiBuildTransferTres).
    MhiOsMemoryBarrier();
    // Work that arrived during the change would otherwise sit in the ring with the module asleep,
    // so device wake is raised instead of the timer being armed.
    if (MhiWorkPending(Controller)) {
        MhiAssertDeviceWake(Controller);
    } else {
        MhiOsAcquireSpinLock(&Controller->IdleLock);
        UCHAR idleAllowed = Controller->IdleAllowed;
        MhiOsReleaseSpinLock(&Controller->IdleLock);
        if (device->InactivityThresholdMs != 0 && idleAllowed == 0 &&
            MhiGetExecEnv(Controller) == (LONG)MHI_EE_AMSS) {
            MhiArmInactivityTimer(Controller, device->InactivityThresholdMs);
        }
    }
}

static VOID MhiOnStateM2(PMHI_CONTROLLER Controller, LONG Previous) {
    UNREFERENCED_PARAMETER(Controller);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "M2 reported (from %s)",
                Previous == MHI_STATE_M1 ? "M1" : "other");
}

static VOID MhiOnStateM3(PMHI_CONTROLLER Controller, LONG Previous) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);

    MhiSetState(Controller, MHI_STATE_M3);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "M3 (requested: %s)",
                MhiOsReadLong(&Controller->RequestedMhiState) == MHI_STATE_M3 ? "yes" : "no");
    MhiOsWriteLong(&Controller->RequestedMhiState, -1);
    // The table also lets M3 in from M1 and M3_FAST; in those cases the state is recorded and the
    // request cleared, but neither wake-up nor timer follows.
    if (Previous != MHI_STATE_M0) {
        return;
    }
    if (MhiWorkPending(Controller)) {
        // M0 is requested only while the recorded power state is 1. Otherwise the work stays
        // queued, and the doorbells for it are rung on the next entry into M0.
        if (MhiOsReadLong(&Controller->DevicePowerState) == 1) {
            MhiRequestM0(Controller);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "M3 with work pending outside D0");
        }
        return;
    }
    MhiOsAcquireSpinLock(&Controller->IdleLock);
    UCHAR idleAllowed = Controller->IdleAllowed;
    MhiOsReleaseSpinLock(&Controller->IdleLock);
    if (device->InactivityThresholdMs != 0 && MhiGetExecEnv(Controller) == (LONG)MHI_EE_AMSS &&
        idleAllowed == 0 && MhiOsReadLong(&Controller->DevicePowerState) == 1) {
        // The delay here is a fixed 50 ms; the configured threshold only decides whether the timer
        // is used at all.
        MhiArmInactivityTimer(Controller, 50);
    }
}

static VOID MhiOnStateM3Fast(PMHI_CONTROLLER Controller, LONG Previous) {
    UNREFERENCED_PARAMETER(Controller);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "M3_FAST reported (from %d)", Previous);
}

// Previous is passed in because the handlers overwrite the recorded state and could not find out
// afterwards where they came from.
typedef VOID MHI_STATE_HANDLER(PMHI_CONTROLLER Controller, LONG Previous);

typedef struct _MHI_STATE_ENTRY {
    MHI_STATE_HANDLER* Handler;
    ULONG AllowedFrom;  // bit per previous state; all bits: any
} MHI_STATE_ENTRY;

// State 3, for example, gives the mask 0x8. The shift is defined only for states 0 to 31, which
// the worker checks before using it.
#define MHI_FROM(s) (1u << (s))
#define MHI_FROM_ANY 0xFFFFFFFFu

// The row number is the reported state, so the rows must stay in the order of the state values. No
// row lists SYS_ERR as a source: after an error only the rows open to any state, RESET, M2 and
// M3_FAST, are accepted.
static const MHI_STATE_ENTRY MhiStateTable[] = {
    {MhiOnStateReset, MHI_FROM_ANY},
    {MhiOnStateReady, MHI_FROM(MHI_STATE_RESET)},
    {MhiOnStateM0, MHI_FROM(MHI_STATE_READY) | MHI_FROM(MHI_STATE_M1) | MHI_FROM(MHI_STATE_M2) |
                       MHI_FROM(MHI_STATE_M3) | MHI_FROM(MHI_STATE_M3_FAST)},
    {MhiOnStateM1, MHI_FROM(MHI_STATE_M0) | MHI_FROM(MHI_STATE_M2)},
    {MhiOnStateM2, MHI_FROM_ANY},
    {MhiOnStateM3, MHI_FROM(MHI_STATE_M0) | MHI_FROM(MHI_STATE_M1) | MHI_FROM(MHI_STATE_M3_FAST)},
    {MhiOnStateM3Fast, MHI_FROM_ANY},
};

// Status callbacks come first, whatever the environment. For SBL, AMSS and FP the environment is
// recorded before the channels are started, because MhiChannelAllowed compares against the
// recorded value, and the children are plugged in last.
static VOID MhiOnExecEnv(PMHI_CONTROLLER Controller, ULONG ExecEnv) {
    MhiNotifyStatusCallbacks(Controller, ExecEnv);
    switch (ExecEnv) {
        case MHI_EE_SBL:
            MhiOsWriteLong(&Controller->ExecEnv, (LONG)ExecEnv);
            MhiStartSblChannels(Controller);
            (void)MhiPlugChildren(Controller, 1);
            break;
        case MHI_EE_AMSS:
            MhiOsWriteLong(&Controller->ExecEnv, (LONG)ExecEnv);
            MhiStartAmssChannels(Controller);
            if (MhiOpenControlChannels(Controller) != 0) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "control-signal channels not opened");
            }
            (void)MhiPlugChildren(Controller, 1);
            break;
        case MHI_EE_FP:
            MhiOsWriteLong(&Controller->ExecEnv, (LONG)ExecEnv);
            MhiStartFpChannels(Controller);
            (void)MhiPlugChildren(Controller, 1);
            break;
        // These environments are recorded without starting channels or plugging children. Channels
        // of another environment are refused by MhiChannelAllowed from then on.
        case 3:
        case 4:
        case 5:
        case MHI_EE_EDL:
        case 8:
            MhiOsWriteLong(&Controller->ExecEnv, (LONG)ExecEnv);
            break;
        case MHI_EE_PBL:
            // A boot-loader report means that the module has started over, so the driver's state,
            // environment, doorbell modes and ReadySeen are set back before the status register is
            // read.
            MhiSetState(Controller, MHI_STATE_RESET);
            MhiOsWriteLong(&Controller->ExecEnv, 0);
            for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
                if (MhiChannelValid(c)) {
                    MhiOsAcquireSpinLock(&Controller->ChannelLocks[c]);
                    Controller->DoorbellMode[c] = 1;
                    MhiOsReleaseSpinLock(&Controller->ChannelLocks[c]);
                }
            }
            MhiOsWriteUchar(&Controller->ReadySeen, 0);
            {
                ULONG status = MhiReadRegister(Controller, MHI_REG_MHISTATUS);
                if (status == MHI_LINK_DOWN_VALUE) {
                    // The callbacks are told a second time here, now with MHI_EE_DEVICE_ERROR,
                    // after having been told of the boot loader at the top of the method.
                    MhiReportLinkDown(Controller);
                } else if ((status & MHISTATUS_READY) != 0 && MHISTATUS_STATE(status) == MHI_STATE_READY &&
                           MhiGetState(Controller) == MHI_STATE_RESET) {
                    // The module left the boot loader and became READY before this report was handled:
                    // the interrupt that announced READY found the old state, so READY is taken from here.
                    MhiOsWriteUchar(&Controller->ReadySeen, 1);
                    (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_READY);
                }
            }
            break;
        default:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "execution environment %u recorded nowhere",
                        ExecEnv);
            break;
    }
}

// Callbacks are told before anything is torn down or recovered. The presence check then decides: a
// function that is gone is unplugged and failed, one that still answers is recovered.
static VOID MhiOnSystemError(PMHI_CONTROLLER Controller) {
    MhiNotifyStatusCallbacks(Controller, MHI_EE_DEVICE_ERROR);
    if (MhiCheckDevicePresent(Controller) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "PCI function gone or changed: failing the device");
        (void)MhiUnplugChildren(Controller, 3);
        MhiFailDevice(Controller);
        return;
    }
    MhiRecoverFromSysErr(Controller);
}

// Takes elements until the queue is empty or its RunState is no longer BUSY. The state is tested
// before MhiQueueGet, so an element that arrives after a stop stays in the queue instead of being
// lost.
VOID MhiProcessStateEvents(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue) {
    MHI_RING_ELEMENT element;

    while (MhiOsReadUlong(&Queue->RunState) == MHI_RUN_BUSY && MhiQueueGet(Queue, &element)) {
        ULONG value = MHI_ELEMENT_CODE(&element);
        // Tested before the value is used: a link-down element carries SYS_ERR as its value and
        // would otherwise be taken for a system error.
        if (MHI_ELEMENT_TYPE(&element) == MHI_ELEMENT_LINK_DOWN) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "link down reported from a raised IRQL");
            MhiReportLinkDown(Controller);
            continue;
        }
        if (MHI_ELEMENT_TYPE(&element) == MHI_ELEMENT_EXEC_ENV) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "execution environment %u", value);
            MhiOnExecEnv(Controller, value);
            continue;
        }
        // SYS_ERR is handled ahead of the table, so it is accepted in whatever state the driver
        // is. It also has to come before the range check, whose trace is meant for unknown states.
        if (value == MHI_STATE_SYS_ERR) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "system error");
            MhiOnSystemError(Controller);
            continue;
        }
        if (value >= ARRAYSIZE(MhiStateTable)) {
            // A state the module has no business reporting: a module fault.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "state %u reported: treated as a system error",
                        value);
            MhiOnSystemError(Controller);
            continue;
        }
        // Read before the handler runs, since the handler replaces it.
        LONG previous = MhiGetState(Controller);
        const MHI_STATE_ENTRY* entry = &MhiStateTable[value];
        BOOLEAN allowed = entry->AllowedFrom == MHI_FROM_ANY ||
                          (previous >= 0 && previous < 32 && (entry->AllowedFrom & MHI_FROM(previous)) != 0);
        // Repeated reports end here as well: M0 is not among the states M0 may follow, so a second
        // M0 report in a row is ignored and does not ring the doorbells again.
        if (!allowed) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "state %u ignored in state %d", value,
                        previous);
            continue;
        }
        if (value != MHI_STATE_RESET) {
            // The index is in range because larger values were turned into system errors above.
            // Ignored reports are not counted, but a READY that its handler drops is.
            MhiCount(&Controller->Statistics.HandlerRuns[value]);
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "state %d -> %u", previous, value);
        entry->Handler(Controller, previous);
    }
}
