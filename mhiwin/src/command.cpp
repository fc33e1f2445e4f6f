// The command ring and channel commands: START_CHAN and RESET_CHAN written under the command mutex
// (PASSIVE_LEVEL, or DISPATCH_LEVEL with no wait), their completions on the queue-1 worker, the command
// time-out and the asynchronous channel reset of the client interface. A command's pending state and
// its timer are in place before the doorbell is rung, so a module that completes at once finds them.
#include "mhi.h"

// How long a channel reset waits for the completions of its channel that arrived before it.
#define MHI_RESET_DRAIN_MS 10000

static VOID MhiRingCommandDoorbell(PMHI_CONTROLLER Controller, ULONG64 WritePointer) {
    PUCHAR doorbell = MhiDoorbells(&Controller->CommandDoorbell);
    MhiOsMemoryBarrier();
    if (doorbell != NULL) {
        WRITE_REGISTER_ULONG64((volatile ULONG64*)doorbell, WritePointer);
    }
    MhiOsMemoryBarrier();
}

// The module runs the channel now: it takes doorbells from here on, and the TREs queued before (held
// back while it did not run) are announced. Under the channel lock that a submission holds from its
// TREs to its doorbell check: either it finds the channel started and rings itself, or its TREs are
// on the ring before this doorbell reads the write pointer.
static VOID MhiMarkChannelStarted(PMHI_CONTROLLER Controller, ULONG Channel) {
    MhiOsAcquireSpinLock(&Controller->ChannelLocks[Channel]);
    MhiOsWriteUchar(&Controller->ChannelStarted[Channel], 1);
    if (MhiCanRingDoorbell(Controller, Channel)) {
        MhiRingChannelDoorbell(Controller, Channel);
    }
    MhiOsReleaseSpinLock(&Controller->ChannelLocks[Channel]);
}

MHI_STATUS MhiSendCommand(PMHI_CONTROLLER Controller, ULONG Command, ULONG Channel, LONG WaitMs) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PMHI_HOST_CONTEXT command = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
    PMHI_RING_ELEMENT element;
    MHI_STATUS status;

    if (!MhiChannelValid(Channel)) {
        return MHI_STATUS_CHANNEL_NOT_ALLOWED;
    }
    if (MhiRingOccupancy(command->RingBase, MhiHostWp(command), MhiHostRp(command), MHI_RING_ELEMENTS) ==
        MHI_RING_FULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "command ring full");
        (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
        return MHI_STATUS_ERROR;
    }
    if (!MhiChannelAllowed(Controller, Channel)) {
        return MHI_STATUS_CHANNEL_NOT_ALLOWED;
    }
    status = MhiOsWait(&Controller->CommandLock, WaitMs < 0 ? MHI_WAIT_INFINITE : (ULONG)WaitMs);
    if (status != MHI_STATUS_SUCCESS) {
        return MHI_STATUS_LOCK_FAILED;
    }
    PMHI_PENDING_COMMAND pending = &Controller->PendingCommands[Channel];
    if (ReadUCharAcquire(&pending->Pending) == 1) {
        MhiOsReleaseMutex(&Controller->CommandLock);
        return MHI_STATUS_COMMAND_PENDING;
    }
    if (Command == MHI_CMD_START_CHAN &&
        (MhiOsReadShared32(&MhiSharedArea(Controller)->ChannelContexts[Channel].Config) & 0xFF) ==
            MHI_CHSTATE_RUNNING) {
        WriteUCharRelease(&pending->Pending, 0);
        MhiOsReleaseMutex(&Controller->CommandLock);
        if (MhiChannelHardware(Channel)) {
            (void)MhiRingEventDoorbell(Controller, MhiChannelEventRing(Channel));
        }
        MhiMarkChannelStarted(Controller, Channel);
        return MHI_STATUS_SUCCESS;
    }
    element = MhiRingNextElement(Controller, command, MHI_RING_ELEMENTS);
    if (element == NULL) {
        MhiOsReleaseMutex(&Controller->CommandLock);
        return MHI_STATUS_RING_FULL;
    }
    element->Dword3 =
        ((Command == MHI_CMD_RESET_NOTIFY ? MHI_CMD_RESET_CHAN : Command) << 16) | (Channel << 24);
    if (Command != MHI_CMD_START_CHAN) {
        // Not rung again until its next START completes. Under the channel lock: a submission that
        // found the channel started has written its doorbell already, ahead of this command.
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[Channel]);
        MhiOsWriteUchar(&Controller->ChannelStarted[Channel], 0);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[Channel]);
    }
    if (device->InactivityThresholdMs != 0 && MhiOsReadUchar(&Controller->InactivityTimerArmed) == 1) {
        MhiStopEngineTimer(Controller, &Controller->InactivityTimer);
        MhiOsWriteUchar(&Controller->InactivityTimerArmed, 0);
    }
    // Pending entry and timer first: the completion may arrive before the doorbell write returns.
    ULONG64 now;
    MhiOsGetSystemTime(&now);
    MhiOsAcquireSpinLock(&Controller->TimerLock);
    pending->Command = Command;
    pending->IssuedAt = (LONG64)now;
    pending->WaitOver = 0;
    WriteUCharRelease(&pending->Pending, 1);
    MhiOsReleaseSpinLock(&Controller->TimerLock);
    // The timer keeps the deadline of the oldest command awaited; a newer one never pushes it out.
    MhiArmCommandDeadline(Controller, FALSE);
    MhiCount(&Controller->Statistics.CommandsSent);
    MhiRingCommandDoorbell(Controller, MhiHostWp(command));
    MhiOsReleaseMutex(&Controller->CommandLock);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "command 0x%02X sent for channel %u", Command,
                Channel);
    return MHI_STATUS_SUCCESS;
}

// Calls the reset callback of a channel that is still open. A closed channel is called back no more:
// its client may be gone (a driver is unloaded once it has closed its channels). The open check and
// the count are made under the channel lock that CloseChannel closes it under, as for a data
// completion, so that CloseChannel returns only once a callback already under way has returned.
static VOID MhiCallResetCallback(PMHI_CONTROLLER Controller, ULONG Channel) {
    PMHI_CHANNEL_SLOT slot = &Controller->ChannelSlots[Channel];
    MhiOsAcquireSpinLock(&Controller->ChannelLocks[Channel]);
    MHI_RESET_CALLBACK callback = slot->ResetCallback;
    PVOID context = slot->ResetContext;
    BOOLEAN call = Controller->ChannelOpen[Channel] != 0 && callback != NULL;
    if (call) {
        InterlockedIncrement(&Controller->CompletionsInFlight[Channel]);
    }
    MhiOsReleaseSpinLock(&Controller->ChannelLocks[Channel]);
    if (!call) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "channel %u closed: reset not called back",
                    Channel);
        return;
    }
    callback(context);
    InterlockedDecrement(&Controller->CompletionsInFlight[Channel]);
}

VOID MhiOnCommandComplete(PMHI_CONTROLLER Controller, const MHI_RING_ELEMENT* Element) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PMHI_HOST_CONTEXT ring = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
    PMHI_RING_ELEMENT commandElement;
    ULONG channel;
    ULONG command;
    ULONG pendingCommand;
    BOOLEAN notifyReset = FALSE;

    // The completion must name the oldest outstanding command element.
    if (!MhiRingPointerOutstanding(ring->RingBase, MhiHostRp(ring), MhiHostWp(ring), Element->Pointer) ||
        (commandElement = (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, Element->Pointer,
                                                                 sizeof(MHI_RING_ELEMENT))) == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "command completion names 0x%llx: no outstanding command",
                    (unsigned long long)Element->Pointer);
        (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
        return;
    }
    channel = MHI_ELEMENT_CHANNEL(commandElement);
    command = MHI_ELEMENT_TYPE(commandElement);
    if (!MhiChannelValid(channel)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "command completion for channel %u", channel);
        (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
        return;
    }
    PMHI_PENDING_COMMAND pending = &Controller->PendingCommands[channel];
    pendingCommand = pending->Command;

    if (MHI_ELEMENT_CODE(Element) != MHI_CC_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "command 0x%02X on channel %u completed with code %u", command, channel,
                    MHI_ELEMENT_CODE(Element));
        // Answered: the entry stays pending (the channel takes no further command), but it is no
        // longer waited for. Under TimerLock, where the deadline is computed from it.
        MhiOsAcquireSpinLock(&Controller->TimerLock);
        pending->WaitOver = 1;
        MhiOsReleaseSpinLock(&Controller->TimerLock);
    } else if (command == MHI_CMD_RESET_CHAN) {
        PMHI_SHARED_AREA area = MhiSharedArea(Controller);
        PMHI_CHANNEL_SLOT slot = &Controller->ChannelSlots[channel];
        // A hardware channel's transfer events come on a worker of their own. Those the module posted
        // before the reset are handled first, on the ring as it was: after the reset callback the
        // client takes its descriptors back, and the ring starts again from its base.
        (void)MhiWaitChannelEventsHandled(Controller, channel, MHI_RESET_DRAIN_MS);
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[channel]);
        Controller->HostContexts[channel].Config = 0;
        MhiInitChannelContext(Controller, channel);
        Controller->HostContexts[channel].Config =
            (Controller->HostContexts[channel].Config & ~0xFFu) | MHI_CHSTATE_ENABLED;
        MhiOsWriteShared32(&area->ChannelContexts[channel].Config, Controller->HostContexts[channel].Config);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[channel]);
        MhiSlotSetRecordStatus(slot, MHI_STATUS_CANCELLED_VALUE);
        notifyReset = pendingCommand == MHI_CMD_RESET_NOTIFY;
        WriteUCharRelease(&pending->Pending, 0);
        MHI_STATUS status = MhiSendCommand(Controller, MHI_CMD_START_CHAN, channel, -1);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "START_CHAN %u after reset not sent: %u",
                        channel, status);
        }
        if (notifyReset) {
            MhiCallResetCallback(Controller, channel);
        }
    } else if (command == MHI_CMD_STOP_CHAN) {
        WriteUCharRelease(&pending->Pending, 0);
    } else if (command == MHI_CMD_START_CHAN) {
        WriteUCharRelease(&pending->Pending, 0);
        if (MhiChannelHardware(channel)) {
            if (MhiRingEventDoorbell(Controller, MhiChannelEventRing(channel)) != 0) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                            "event ring of channel %u not handed over", channel);
            }
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[channel]);
            Controller->DoorbellMode[channel] = 1;
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[channel]);
        }
        MhiMarkChannelStarted(Controller, channel);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "completion of unknown command 0x%02X", command);
    }

    if (MhiOsWait(&Controller->CommandLock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return;
    }
    MhiHostSetRp(ring, MhiRingAdvance(ring->RingBase, MhiHostRp(ring)));
    MhiArmCommandDeadline(Controller, FALSE);
    if (device->InactivityThresholdMs != 0 && MhiGetExecEnv(Controller) == (LONG)MHI_EE_AMSS) {
        MhiOsAcquireSpinLock(&Controller->IdleLock);
        UCHAR idleAllowed = Controller->IdleAllowed;
        MhiOsReleaseSpinLock(&Controller->IdleLock);
        if (idleAllowed == 0 && !MhiWorkPending(Controller)) {
            MhiArmInactivityTimer(Controller, device->InactivityThresholdMs);
        }
    }
    MhiOsReleaseMutex(&Controller->CommandLock);
}

VOID MhiArmCommandDeadline(PMHI_CONTROLLER Controller, BOOLEAN RestartClocks) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG64 now;

    if (device->CommandTimeoutMs == 0) {
        return;
    }
    MhiOsGetSystemTime(&now);
    // Under TimerLock: of two callers, the later one computes from the later state and is the one
    // whose timer setting stays.
    MhiOsAcquireSpinLock(&Controller->TimerLock);
    ULONG oldest = MHI_MAX_CHANNELS;
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        PMHI_PENDING_COMMAND pending = &Controller->PendingCommands[c];
        if (!MhiChannelValid(c) || ReadUCharAcquire(&pending->Pending) != 1 || pending->WaitOver != 0) {
            continue;
        }
        if (RestartClocks) {
            pending->IssuedAt = (LONG64)now;
        }
        if (oldest == MHI_MAX_CHANNELS || pending->IssuedAt < Controller->PendingCommands[oldest].IssuedAt) {
            oldest = c;
        }
    }
    if (Controller->CommandTimer != NULL) {
        if (oldest == MHI_MAX_CHANNELS) {
            if (MhiOsReadUchar(&Controller->CommandTimerArmed) == 1) {
                (void)MhiOsStopTimer(Controller->CommandTimer, FALSE);
                MhiOsWriteUchar(&Controller->CommandTimerArmed, 0);
            }
        } else {
            LONG64 left = Controller->PendingCommands[oldest].IssuedAt +
                          (LONG64)device->CommandTimeoutMs * 10000 - (LONG64)now;
            ULONG64 ms = left <= 0 ? 1 : (ULONG64)(left + 9999) / 10000;
            WriteULongNoFence(&Controller->CommandTimerCommand, Controller->PendingCommands[oldest].Command);
            WriteULongNoFence(&Controller->CommandTimerChannel, oldest);
            MhiOsWriteUchar(&Controller->CommandTimerArmed, 1);
            (void)MhiOsStartTimer(Controller->CommandTimer, ms);
        }
    }
    MhiOsReleaseSpinLock(&Controller->TimerLock);
}

ULONG MhiDropPendingCommands(PMHI_CONTROLLER Controller, BOOLEAN* NotifyReset) {
    ULONG dropped = 0;
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        PMHI_PENDING_COMMAND pending = &Controller->PendingCommands[c];
        NotifyReset[c] = FALSE;
        if (!MhiChannelValid(c) || ReadUCharAcquire(&pending->Pending) != 1) {
            continue;
        }
        // A reset asked through ResetChannelAsync is over: the ring it was on is gone, and its
        // caller is owed its callback.
        NotifyReset[c] = pending->Command == MHI_CMD_RESET_NOTIFY;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "command 0x%02X on channel %u dropped",
                    pending->Command, c);
        MhiOsAcquireSpinLock(&Controller->TimerLock);
        pending->WaitOver = 0;
        WriteUCharRelease(&pending->Pending, 0);
        MhiOsReleaseSpinLock(&Controller->TimerLock);
        dropped++;
    }
    MhiArmCommandDeadline(Controller, FALSE);
    return dropped;
}

VOID MhiNotifyDroppedResets(PMHI_CONTROLLER Controller, const BOOLEAN* NotifyReset) {
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (!NotifyReset[c]) {
            continue;
        }
        MhiSlotSetRecordStatus(&Controller->ChannelSlots[c], MHI_STATUS_CANCELLED_VALUE);
        MhiCallResetCallback(Controller, c);
    }
}

VOID MhiCommandTimeoutTimer(WDFTIMER Timer) {
    UNREFERENCED_PARAMETER(Timer);
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    if (device == NULL) {
        return;
    }
    PMHI_CONTROLLER controller = &device->Controller;
    ULONG64 now;
    BOOLEAN expired = FALSE;
    MhiOsGetSystemTime(&now);
    // Under TimerLock, as a command is entered: an entry taken by a new command meanwhile is never
    // found overdue for its predecessor.
    MhiOsAcquireSpinLock(&controller->TimerLock);
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        PMHI_PENDING_COMMAND pending = &controller->PendingCommands[c];
        if (!MhiChannelValid(c) || ReadUCharAcquire(&pending->Pending) != 1) {
            continue;
        }
        LONG64 ageMs = ((LONG64)now - pending->IssuedAt) / 10000;
        // A millisecond of slack for the timer's own rounding. An overdue command raises the system
        // error once: it is waited for no longer, so that the deadlines of others stay as they are
        // until recovery drops them all.
        BOOLEAN overdue = pending->WaitOver == 0 && ageMs + 1 >= (LONG64)device->CommandTimeoutMs;
        if (overdue) {
            pending->WaitOver = 1;
            expired = TRUE;
        }
        TraceEvents(overdue ? TRACE_LEVEL_ERROR : TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE,
                    "command 0x%02X on channel %u pending for %lld ms", pending->Command, c,
                    (long long)ageMs);
    }
    MhiOsReleaseSpinLock(&controller->TimerLock);
    // The next deadline (the command the timer was set for may have completed meanwhile).
    MhiArmCommandDeadline(controller, FALSE);
    if (!expired) {
        return;
    }
    MhiCount(&controller->Statistics.CommandTimeouts);
    if (!MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "command time-out: system error not queued");
    }
}

MHI_STATUS MhiResetChannelAsync(MHI_CHANNEL_HANDLE Channel, MHI_RESET_CALLBACK Callback, PVOID Context) {
    PMHI_CHANNEL_SLOT slot = Channel;
    PMHI_CONTROLLER controller;
    PMHI_DEVICE device;
    ULONG channel;
    ULONG status;

    if (slot == NULL || !MhiChannelValid(slot->Channel) || slot->Controller == NULL || Callback == NULL ||
        Context == NULL) {
        return MHI_STATUS_ERROR;
    }
    controller = slot->Controller;
    device = MhiDeviceOf(controller);
    channel = slot->Channel;
    // Under the channel's lock, which the completion of an earlier reset reads them under: a client
    // may ask again while that completion is calling it back.
    MhiOsAcquireSpinLock(&controller->ChannelLocks[channel]);
    slot->ResetCallback = Callback;
    slot->ResetContext = Context;
    MhiOsReleaseSpinLock(&controller->ChannelLocks[channel]);

    if (device->InactivityThresholdMs != 0) {
        PMHI_HOST_CONTEXT host = &controller->HostContexts[channel];
        if (MhiChannelOutbound(channel) && channel != 102 && MhiHostRp(host) == MhiHostWp(host) &&
            controller->BusyBits[channel] != MHI_BUSY_BIT_NONE) {
            MhiOsAndUlong64(&controller->BusyMask, ~(1ull << controller->BusyBits[channel]));
        }
        if (MhiGetExecEnv(controller) == (LONG)MHI_EE_AMSS) {
            MhiOsAcquireSpinLock(&controller->IdleLock);
            UCHAR idleAllowed = controller->IdleAllowed;
            MhiOsReleaseSpinLock(&controller->IdleLock);
            if (idleAllowed == 0 && !MhiWorkPending(controller)) {
                MhiArmInactivityTimer(controller, device->InactivityThresholdMs);
            }
        }
    }

    LONG generation = MhiOsReadLong(&controller->ReinitGeneration);
    LONG seen = MhiGetState(controller);
    status = MhiReadRegister(controller, MHI_REG_MHISTATUS);
    if (status == MHI_LINK_DOWN_VALUE) {
        MhiReportLinkDown(controller);
        Callback(Context);
        return MHI_STATUS_LINK_DOWN;
    }
    if (!MhiChannelAllowed(controller, channel)) {
        Callback(Context);
        return MHI_STATUS_SUCCESS;
    }
    if ((status & MHISTATUS_SYSERR) != 0) {
        (void)MhiRecordStateRead(controller, generation, seen, MHI_STATE_SYS_ERR);
        Callback(Context);
        (void)MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
        return MHI_STATUS_SUCCESS;
    }
    (void)MhiRecordStateRead(controller, generation, seen, (LONG)MHISTATUS_STATE(status));
    if (MHISTATUS_STATE(status) == MHI_STATE_RESET || MHISTATUS_STATE(status) == MHI_STATE_SYS_ERR) {
        Callback(Context);
        return MHI_STATUS_SUCCESS;
    }
    if (MHISTATUS_STATE(status) != MHI_STATE_M0) {
        return MHI_STATUS_ERROR;
    }
    if (MhiSendCommand(controller, MHI_CMD_RESET_NOTIFY, channel,
                       KeGetCurrentIrql() == PASSIVE_LEVEL ? -1 : 0) == MHI_STATUS_SUCCESS) {
        return MHI_STATUS_SUCCESS;
    }
    Callback(Context);
    return MHI_STATUS_SUCCESS;
}
