// Transfer submission and completion. Submission runs on client threads up to DISPATCH_LEVEL under the
// channel's spin lock: the descriptor is checked, the link woken, the buffer cut into TREs of at most
// 65535 bytes and the doorbell rung now, at the next M0, or not at all while a burst channel is polled.
// Completion runs on the worker of the channel's event queue at PASSIVE_LEVEL: the module's event is
// checked against the outstanding TREs, the bytes summed (never beyond the TREs' lengths) and the
// client called with no driver lock held.
#include "mhi.h"

// Does nothing unless a threshold is configured and the timer was armed, so both the wake path and
// the doorbell path may call it freely. MhiOnTransferEvent arms the timer again once no work is
// pending.
static VOID MhiStopInactivityTimer(PMHI_CONTROLLER Controller) {
    if (MhiDeviceOf(Controller)->InactivityThresholdMs != 0 &&
        MhiOsReadUchar(&Controller->InactivityTimerArmed) == 1) {
        MhiStopEngineTimer(Controller, &Controller->InactivityTimer);
        MhiOsWriteUchar(&Controller->InactivityTimerArmed, 0);
    }
}

// Called by MhiBuildTransferTres when the link is in M2 or M3 or idling is allowed. The test of
// IdleAllowed is repeated under IdleLock, so of several submitters on different channels only the
// one that finds it at 1 stops idling and sets it to 0.
VOID MhiWakeForTransfer(PMHI_CONTROLLER Controller) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    MhiOsAcquireSpinLock(&Controller->IdleLock);
    if (Controller->IdleAllowed == 1) {
        (void)MhiSetS0Idle(Controller, FALSE, (BOOLEAN)(device->ExcludeD3Cold != 0), 1);
        MhiOsStopIdle(Controller->WdfDevice, FALSE, Controller);
        Controller->IdleAllowed = 0;
    }
    MhiOsReleaseSpinLock(&Controller->IdleLock);
    MhiStopInactivityTimer(Controller);
    // M2 is the only state left by asserting device wake here. For any other state, M3 included,
    // this step only writes a trace.
    if (MhiGetState(Controller) == MHI_STATE_M2) {
        MhiAssertDeviceWake(Controller);
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "transfer wakes the link (M0 requested: %s)",
                    MhiOsReadLong(&Controller->RequestedMhiState) == MHI_STATE_M0 ? "yes" : "no");
    }
}

MHI_STATUS MhiBuildTransferTres(PMHI_TRANSFER_DESCRIPTOR Descriptor) {
    PMHI_CHANNEL_SLOT slot = Descriptor->Channel;
    PMHI_CONTROLLER controller = slot->Controller;
    ULONG channel = slot->Channel;
    PMHI_DEVICE device;
    PMHI_HOST_CONTEXT host;
    PMHI_RING_CONTEXT shared;
    ULONG64 address;
    ULONG64 remaining;
    ULONG needed;
    ULONG available;
    BOOLEAN cut = FALSE;
    BOOLEAN inbound;

    if (!MhiChannelValid(channel) || Descriptor->Cookie == NULL || Descriptor->Length == 0 ||
        controller == NULL || controller->ChannelOpen[channel] == 0) {
        return MHI_STATUS_ERROR;
    }
    device = MhiDeviceOf(controller);
    if (Descriptor->BufferAddress < device->DataWindowBase ||
        Descriptor->BufferAddress - device->DataWindowBase > device->DataWindowSize ||
        Descriptor->Length > device->DataWindowSize - (Descriptor->BufferAddress - device->DataWindowBase)) {
        return MHI_STATUS_ERROR;
    }
    LONG state = MhiGetState(controller);
    if (state == MHI_STATE_SYS_ERR) {
        return MHI_STATUS_NOT_READY;
    }
    MhiCount(&controller->Statistics.Channels[channel].Submissions);
    MhiOsAcquireSpinLock(&controller->IdleLock);
    UCHAR idleAllowed = controller->IdleAllowed;
    MhiOsReleaseSpinLock(&controller->IdleLock);
    if (state == MHI_STATE_M2 || state == MHI_STATE_M3 || idleAllowed == 1) {
        MhiWakeForTransfer(controller);
    }

    host = &controller->HostContexts[channel];
    shared = &MhiSharedArea(controller)->ChannelContexts[channel];
    available = MhiRingFreeCount(host);
    needed = (ULONG)((Descriptor->Length + MHI_TRE_MAX_LENGTH - 1) / MHI_TRE_MAX_LENGTH);
    inbound = MhiChannelInbound(channel);
    if ((channel == 101 || channel == 102) && needed >= 2) {
        return MHI_STATUS_TRANSFER_TOO_LARGE;
    }
    if (available < needed) {
        if (available == 0) {
            return MHI_STATUS_RING_FULL;
        }
        needed = available;
        cut = TRUE;
    }
    address = Descriptor->BufferAddress;
    remaining = cut ? (ULONG64)needed * MHI_TRE_MAX_LENGTH : Descriptor->Length;
    for (ULONG i = 0; i < needed; i++) {
        ULONG64 tre = MhiHostWp(host);
        PMHI_RING_ELEMENT element =
            MhiRingOccupancy(host->RingBase, tre, MhiHostRp(host), MHI_RING_ELEMENTS) == MHI_RING_FULL
                ? NULL
                : (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(controller, tre, sizeof(MHI_RING_ELEMENT));
        ULONG length;
        ULONG flags = 0;
        BOOLEAN last = i + 1 == needed;

        if (element == NULL) {
            return MHI_STATUS_RING_FULL;
        }
        length = (ULONG)(remaining < MHI_TRE_MAX_LENGTH ? remaining : MHI_TRE_MAX_LENGTH);
        if (!last && channel != 101 && channel != 102) {
            flags |= MHI_TRE_CHAIN;
        }
        if (inbound || last) {
            flags |= cut ? MHI_TRE_IEOB : MHI_TRE_IEOT;
        }
        if ((Descriptor->Flags & MHI_TRANSFER_FLAG_NOTIFY) == 0 ||
            (channel == 101 && device->EventRingIntMod[2] != 0)) {
            flags |= MHI_TRE_BEI;
        }
        controller->TreDescriptors[channel][MhiRingIndex(host->RingBase, tre)] = Descriptor;
        element->Pointer = address;
        element->Dword2 = length;
        element->Dword3 = flags | ((ULONG)MHI_ELEMENT_TRE << 16);
        // The write pointer moves on once the TRE and its owner are written: the completion worker
        // reads only TREs below it (a module that polls the ring reads none beyond it either).
        MhiHostSetWp(host, MhiRingAdvance(host->RingBase, tre));
        shared->WritePointer = MhiHostWp(host);
        address += length;
        remaining -= length;
    }
    if ((Descriptor->Flags & MHI_TRANSFER_FLAG_NO_DOORBELL) != 0) {
        return MHI_STATUS_SUCCESS;
    }
    // Rung now in M0 (marking an outbound channel busy first), otherwise once the module is back in M0.
    // Either way the state worker may be answering an M1 with M2 right now, and it asserts device wake
    // only for work it sees once M2 is recorded: the work is made visible first (an interlocked write),
    // then the state is read again. Either the worker sees the work or this sees its M2. (A doorbell
    // reaching the module in M2 is kept there until M0, which only device wake brings.)
    if (MhiCanRingDoorbell(controller, channel)) {
        MhiRingChannelDoorbell(controller, channel);
    } else if (MhiChannelOutbound(channel) && channel != 102 &&
               controller->BusyBits[channel] != MHI_BUSY_BIT_NONE) {
        MhiOsOrUlong64(&controller->BusyMask, 1ull << controller->BusyBits[channel]);
    }
    if (state != MHI_STATE_M2 && MhiGetState(controller) == MHI_STATE_M2) {
        MhiAssertDeviceWake(controller);
    }
    return MHI_STATUS_SUCCESS;
}

// Checks only what is needed to find the lock. Everything else, including whether the channel is
// open, is checked by MhiBuildTransferTres under that lock.
MHI_STATUS MhiQueueTransfer(PMHI_TRANSFER_DESCRIPTOR Descriptor) {
    PMHI_CHANNEL_SLOT slot;
    MHI_STATUS status;

    if (Descriptor == NULL || Descriptor->Channel == NULL) {
        return MHI_STATUS_ERROR;
    }
    slot = Descriptor->Channel;
    if (!MhiChannelValid(slot->Channel) || slot->Controller == NULL) {
        return MHI_STATUS_ERROR;
    }
    MhiOsAcquireSpinLock(&slot->Controller->ChannelLocks[slot->Channel]);
    status = MhiBuildTransferTres(Descriptor);
    MhiOsReleaseSpinLock(&slot->Controller->ChannelLocks[slot->Channel]);
    return status;
}

// Needs at least two descriptors; a single one goes through MhiQueueTransfer. The ring keeps
// pointers into the caller's array, so the whole array must outlive the transfers.
MHI_STATUS MhiQueueTransferBatch(PMHI_TRANSFER_DESCRIPTOR Descriptors, ULONG Count) {
    PMHI_CHANNEL_SLOT slot;
    MHI_STATUS result = MHI_STATUS_SUCCESS;

    if (Descriptors == NULL || Count < 2 || Descriptors[0].Channel == NULL) {
        return MHI_STATUS_ERROR;
    }
    slot = Descriptors[0].Channel;
    if (!MhiChannelValid(slot->Channel) || slot->Controller == NULL) {
        return MHI_STATUS_ERROR;
    }
    MhiOsAcquireSpinLock(&slot->Controller->ChannelLocks[slot->Channel]);
    for (ULONG i = 0; i < Count; i++) {
        // One lock covers the batch, so every descriptor must name the same channel.
        if (Descriptors[i].Channel != slot) {
            result = MHI_STATUS_ERROR;
            break;
        }
        // With Count 3, descriptors 0 and 1 are queued silently and descriptor 2 rings once for
        // all three. The last keeps its own flag, so a caller can withhold the doorbell for the
        // whole batch.
        if (i + 1 < Count) {
            Descriptors[i].Flags |= MHI_TRANSFER_FLAG_NO_DOORBELL;
        }
        if (MhiBuildTransferTres(&Descriptors[i]) != MHI_STATUS_SUCCESS) {
            result = MHI_STATUS_ERROR;
            break;
        }
    }
    MhiOsReleaseSpinLock(&slot->Controller->ChannelLocks[slot->Channel]);
    return result;
}

VOID MhiRingChannelDoorbell(PMHI_CONTROLLER Controller, ULONG Channel) {
    PMHI_HOST_CONTEXT host = &Controller->HostContexts[Channel];
    ULONG64 wp;

    MhiOsMemoryBarrier();
    wp = MhiHostWp(host);
    if (wp == MhiHostRp(host)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "channel %u: nothing to announce", Channel);
        return;
    }
    if (MhiChannelOutbound(Channel) && Channel != 102) {
        if (Controller->BusyBits[Channel] != MHI_BUSY_BIT_NONE) {
            MhiOsOrUlong64(&Controller->BusyMask, 1ull << Controller->BusyBits[Channel]);
        }
        MhiStopInactivityTimer(Controller);
    }
    BOOLEAN burst = MhiChannelHardware(Channel) && MHI_BRSTMODE(host) == MHI_BRSTMODE_ON;
    if (!burst || Controller->DoorbellMode[Channel] == 1) {
        PUCHAR doorbells = MhiDoorbells(&Controller->ChannelDoorbells);
        if (doorbells != NULL) {
            MhiCount(&Controller->Statistics.Channels[Channel].Doorbells);
            WRITE_REGISTER_ULONG64((volatile ULONG64*)(doorbells + 8 * (SIZE_T)Channel), wp);
            MhiOsMemoryBarrier();
        }
        if (burst) {
            Controller->DoorbellMode[Channel] = 0;
        }
    }
    MhiOsMemoryBarrier();
}

// The pointer comes from the module. It has to pass here before it is translated to an address or
// used as an index into TreDescriptors.
BOOLEAN MhiCheckTransferPointer(const MHI_HOST_CONTEXT* Context, ULONG64 Pointer) {
    return MhiRingPointerOutstanding(Context->RingBase, MhiHostRp(Context), MhiHostWp(Context), Pointer);
}

// Each event raises exactly one per-channel counter, so these add up to the events seen. OOB and
// DB_MODE are also counted per controller.
static VOID MhiCountCompletion(PMHI_CONTROLLER Controller, ULONG Channel, ULONG Code) {
    MHI_CHANNEL_STATS* stats = &Controller->Statistics.Channels[Channel];
    switch (Code) {
        case MHI_CC_SUCCESS:
            MhiCount(&stats->Success);
            break;
        case MHI_CC_EOB:
            MhiCount(&stats->Eob);
            break;
        case MHI_CC_EOT:
            MhiCount(&stats->Eot);
            break;
        case MHI_CC_OVERFLOW:
            MhiCount(&stats->Overflow);
            break;
        case MHI_CC_OOB:
            MhiCount(&Controller->Statistics.OobCompletions);
            MhiCount(&stats->OtherCodes);
            break;
        case MHI_CC_DB_MODE:
            MhiCount(&Controller->Statistics.DbModeCompletions);
            MhiCount(&stats->OtherCodes);
            break;
        default:
            MhiCount(&stats->OtherCodes);
            break;
    }
}

// A transfer event the host cannot match: a module fault, handled by recovery.
static VOID MhiTransferFault(PMHI_CONTROLLER Controller, ULONG Channel, ULONG64 Pointer, const char* What) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel %u: transfer event at 0x%llx %s", Channel,
                (unsigned long long)Pointer, What);
    if (MhiGetState(Controller) != MHI_STATE_SYS_ERR) {
        (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
    }
}

VOID MhiOnTransferEvent(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue, const MHI_RING_ELEMENT* Element) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG channel = MHI_ELEMENT_CHANNEL(Element);
    ULONG code = MHI_ELEMENT_CODE(Element);
    ULONG64 pointer = Element->Pointer;

    if (!MhiChannelValid(channel) || (ULONG)(1 + MhiChannelEventRing(channel)) != Queue->QueueIndex) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "transfer event for channel %u on queue %u dropped",
                    channel, Queue->QueueIndex);
        return;
    }
    PMHI_HOST_CONTEXT host = &Controller->HostContexts[channel];
    PMHI_CHANNEL_SLOT slot = &Controller->ChannelSlots[channel];
    MhiCountCompletion(Controller, channel, code);

    if (code >= MHI_CC_SUCCESS && code <= MHI_CC_EOB) {
        ULONG64 rbase = host->RingBase;
        ULONG64 rp = MhiHostRp(host);
        ULONG64 sum = 0;
        BOOLEAN inbound = MhiChannelInbound(channel);

        if (!MhiCheckTransferPointer(host, pointer)) {
            MhiTransferFault(Controller, channel, pointer, "names no outstanding TRE");
            goto Done;
        }
        if ((channel == 101 || channel == 102) && pointer != rp) {
            MhiTransferFault(Controller, channel, pointer, "is not the oldest TRE");
            goto Done;
        }
        // Every TRE passed over must belong to the transfer that ends at the pointer.
        for (ULONG64 p = rp; p != pointer; p = MhiRingAdvance(rbase, p)) {
            PMHI_RING_ELEMENT tre =
                (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, p, sizeof(MHI_RING_ELEMENT));
            if (tre == NULL || (tre->Dword3 & MHI_TRE_CHAIN) == 0) {
                MhiTransferFault(Controller, channel, pointer, "skips a TRE without CHAIN");
                goto Done;
            }
        }
        PMHI_RING_ELEMENT last =
            (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, pointer, sizeof(MHI_RING_ELEMENT));
        if (last == NULL || (!inbound && code != MHI_CC_EOB && (last->Dword3 & MHI_TRE_CHAIN) != 0)) {
            MhiTransferFault(Controller, channel, pointer, "ends an outbound transfer inside a chain");
            goto Done;
        }
        while (rp != pointer) {
            PMHI_RING_ELEMENT tre =
                (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, rp, sizeof(MHI_RING_ELEMENT));
            sum += MHI_ELEMENT_LENGTH(tre);
            rp = MhiRingAdvance(rbase, rp);
        }
        ULONG eventBytes = MHI_ELEMENT_LENGTH(Element);
        ULONG treLength = MHI_ELEMENT_LENGTH(last);
        if (eventBytes > treLength) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                        "channel %u: event reports %u bytes for a %u-byte TRE", channel, eventBytes,
                        treLength);
            eventBytes = treLength;
        }
        PMHI_TRANSFER_DESCRIPTOR owner = Controller->TreDescriptors[channel][MhiRingIndex(rbase, rp)];
        ULONG64 afterLast = MhiRingAdvance(rbase, rp);
        if (code != MHI_CC_EOB && inbound) {
            // The rest of a transfer that ended early: skipped, not counted.
            ULONG64 wp = MhiHostWp(host);
            PMHI_RING_ELEMENT current = last;
            while ((current->Dword3 & MHI_TRE_CHAIN) != 0 && afterLast != wp) {
                current =
                    (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, afterLast, sizeof(MHI_RING_ELEMENT));
                afterLast = MhiRingAdvance(rbase, afterLast);
            }
        }
        ULONG64 bytes = sum + eventBytes;
        MhiHostSetRp(host, afterLast);

        if (owner != NULL && (owner->Flags & MHI_TRANSFER_FLAG_NOTIFY) != 0) {
            if (bytes > owner->Length) {
                bytes = owner->Length;
            }
            owner->BytesTransferred = (ULONG)bytes;
            // A record per delivery: the queue-1 worker may be handing this channel a control-signal
            // record at the same time.
            MhiSlotSetRecordStatus(slot, 0);
            MHI_COMPLETION_RECORD record = {};
            record.Kind = MHI_COMPLETION_DATA;
            record.Status = 0;
            record.BufferAddress = owner->BufferAddress;
            record.BytesTransferred = (ULONG)bytes;
            record.Cookie = owner->Cookie;
            record.SignalValue = MhiSlotSignalValue(slot);
            MHI_COMPLETION_CALLBACK callback = slot->CompletionCallback;
            MhiCount(&Controller->Statistics.Channels[channel].Callbacks);
            // A closed channel hands nothing back: its client may have freed the descriptor. The check
            // and the count are made under the channel lock that CloseChannel closes it under; it then
            // waits until the completions counted here have returned.
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[channel]);
            BOOLEAN open = Controller->ChannelOpen[channel] != 0;
            if (open) {
                InterlockedIncrement(&Controller->CompletionsInFlight[channel]);
            }
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[channel]);
            if (open) {
                if (callback != NULL) {
                    callback(&record);
                }
                InterlockedDecrement(&Controller->CompletionsInFlight[channel]);
            } else {
                TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE,
                            "channel %u closed: completion not handed back", channel);
            }
        }
    } else if (code == MHI_CC_OOB || code == MHI_CC_DB_MODE) {
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[channel]);
        Controller->DoorbellMode[channel] = 1;
        MhiRingChannelDoorbell(Controller, channel);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[channel]);
    } else {
        MHI_STATUS status = MhiSendCommand(Controller, MHI_CMD_RESET_CHAN, channel, -1);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel %u: completion code %u, reset sent: %u",
                    channel, code, status);
    }

Done:
    MhiOsMemoryBarrier();
    if (device->InactivityThresholdMs != 0) {
        if (MhiChannelOutbound(channel) && channel != 102 && MhiHostRp(host) == MhiHostWp(host) &&
            Controller->BusyBits[channel] != MHI_BUSY_BIT_NONE) {
            MhiOsAndUlong64(&Controller->BusyMask, ~(1ull << Controller->BusyBits[channel]));
        }
        if (MhiGetExecEnv(Controller) == (LONG)MHI_EE_AMSS) {
            MhiOsAcquireSpinLock(&Controller->IdleLock);
            UCHAR idleAllowed = Controller->IdleAllowed;
            MhiOsReleaseSpinLock(&Controller->IdleLock);
            if (idleAllowed == 0 && !MhiWorkPending(Controller)) {
                MhiArmInactivityTimer(Controller, device->InactivityThresholdMs);
            }
        }
    }
}
