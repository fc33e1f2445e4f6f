// Event ring service: every MSI message ends here. The interrupt DPC calls MhiDispatchMsi at
// DISPATCH_LEVEL; vectors 0-3 walk their event ring under its spin lock and copy each element into one
// of the five event queues; other vectors and empty walks check MHISTATUS. Everything the module wrote
// (its read pointer, each element's type and channel) is checked before use; a bad value is a module
// fault that raises state 255.
#include "mhi.h"

VOID MhiDispatchMsi(ULONG Vector) {
    PMHI_MSI_RECORD record = (PMHI_MSI_RECORD)ReadPointerAcquire((PVOID const volatile*)&MhiDeviceTable.Msi);
    if (record == NULL || record->Handler == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "MSI %u before bring-up", Vector);
        return;
    }
    record->Handler(record, Vector);
}

static VOID MhiWriteDoorbell(PUCHAR Array, ULONG Index, ULONG64 Value) {
    MhiOsMemoryBarrier();
    WRITE_REGISTER_ULONG64((volatile ULONG64*)(Array + 8 * (SIZE_T)Index), Value);
    MhiOsMemoryBarrier();
}

// Queue of an element from a ring; -1 for an element that no queue takes.
static LONG MhiRouteEvent(ULONG Ring, const MHI_RING_ELEMENT* Element) {
    switch (MHI_ELEMENT_TYPE(Element)) {
        case MHI_ELEMENT_STATE_CHANGE:
        case MHI_ELEMENT_EXEC_ENV:
            return MHI_QUEUE_STATE;
        case MHI_ELEMENT_CMD_COMPLETION:
            return MHI_QUEUE_COMPLETION;
        case MHI_ELEMENT_TRANSFER:
            return (LONG)(1 + Ring);
        default:
            return -1;
    }
}

static VOID MhiCountEvent(PMHI_CONTROLLER Controller, ULONG Ring, const MHI_RING_ELEMENT* Element) {
    PMHI_STATISTICS stats = &Controller->Statistics;
    switch (MHI_ELEMENT_TYPE(Element)) {
        case MHI_ELEMENT_STATE_CHANGE:
            MhiCount(&stats->StateChangeEvents);
            break;
        case MHI_ELEMENT_EXEC_ENV:
            MhiCount(&stats->ExecEnvEvents);
            break;
        case MHI_ELEMENT_CMD_COMPLETION:
            MhiCount(&stats->CommandCompletions);
            break;
        case MHI_ELEMENT_TRANSFER:
            if (Ring == 0) {
                MhiCount(&stats->TransferEventsRing0);
            } else if (Ring == 1) {
                MhiCount(&stats->TransferEventsRing1);
            } else if (Ring == 2) {
                MhiCount(&stats->TransferEventsRing2);
            }
            break;
        default:
            MhiCount(&stats->UnrecognisedEvents);
            break;
    }
}

// Hands one consumed element back to the module: host rp and wp one on, shared wp, doorbell.
static VOID MhiConsumeEventElement(PMHI_CONTROLLER Controller, ULONG Ring, PMHI_RING_ELEMENT Element) {
    PMHI_HOST_CONTEXT host = &Controller->HostContexts[MHI_EVENT_CONTEXT_INDEX(Ring)];
    PMHI_RING_CONTEXT shared = &MhiSharedArea(Controller)->EventContexts[Ring];
    ULONG64 wp;

    RtlZeroMemory(Element, sizeof(*Element));
    MhiHostSetRp(host, MhiRingAdvance(host->RingBase, MhiHostRp(host)));
    wp = MhiRingAdvance(host->RingBase, MhiHostWp(host));
    MhiHostSetWp(host, wp);
    shared->WritePointer = wp;
    MhiOsMemoryBarrier();

    // The burst mode is read from the shared context, whose words every driver thread stores whole:
    // the host copy is rewritten under the channel's lock, which this walk does not take.
    if (Ring >= 1) {
        LONG channel = MhiChannelOfEventRing(Ring);
        if (channel >= 0 &&
            ((MhiOsReadShared32(&MhiSharedArea(Controller)->ChannelContexts[channel].Config) >> 8) & 0x3) ==
                MHI_BRSTMODE_ON) {
            return;
        }
    }
    PUCHAR doorbells = MhiDoorbells(&Controller->EventDoorbells);
    if (doorbells != NULL) {
        MhiCount(&Controller->Statistics.EventRingDoorbells[Ring]);
        MhiWriteDoorbell(doorbells, Ring, wp);
    }
}

ULONG MhiServiceEventRing(PMHI_CONTROLLER Controller, ULONG Ring) {
    PMHI_HOST_CONTEXT host;
    PMHI_RING_CONTEXT shared;
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG64 moduleRp;
    ULONG zeroReads = 0;
    ULONG result = 1;

    if (Ring >= MHI_EVENT_RINGS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "no event ring %u", Ring);
        return 0;
    }
    host = &Controller->HostContexts[MHI_EVENT_CONTEXT_INDEX(Ring)];
    shared = &MhiSharedArea(Controller)->EventContexts[Ring];

    MhiOsAcquireSpinLock(&Controller->EventRingLocks[Ring]);
    moduleRp = MhiOsReadShared64(&shared->ReadPointer);
    // The ring's geometry is the host's own; the module's pointer must name an element of it.
    if (!MhiRingPointerValid(host->RingBase, moduleRp)) {
        MhiOsReleaseSpinLock(&Controller->EventRingLocks[Ring]);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "event ring %u: module read pointer 0x%llx outside the ring", Ring,
                    (unsigned long long)moduleRp);
        if (MhiGetState(Controller) != MHI_STATE_SYS_ERR) {
            (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
        }
        return 1;
    }
    if (moduleRp == MhiHostRp(host)) {
        MhiOsReleaseSpinLock(&Controller->EventRingLocks[Ring]);
        return 0;
    }

    while (MhiHostRp(host) != moduleRp) {
        PMHI_RING_ELEMENT element =
            (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, MhiHostRp(host), sizeof(MHI_RING_ELEMENT));
        MHI_RING_ELEMENT copy;
        LONG queue;

        if (element == NULL) {
            break;
        }
        // The module may move its read pointer before the element's contents are visible.
        if (Ring == 0 && device->OosWA == 0) {
            while (MhiOsReadShared64(&element->Pointer) == 0 && zeroReads < 10000) {
                zeroReads++;
            }
        }
        MhiOsCopyMemory(&copy, element, sizeof(copy));
        queue = MhiRouteEvent(Ring, &copy);
        MhiCountEvent(Controller, Ring, &copy);
        if (queue < 0) {
            // Consumed so that it cannot wedge the ring.
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                        "event ring %u: element of type 0x%02X consumed", Ring, MHI_ELEMENT_TYPE(&copy));
            MhiConsumeEventElement(Controller, Ring, element);
            continue;
        }
        if (MHI_ELEMENT_TYPE(&copy) == MHI_ELEMENT_TRANSFER) {
            ULONG channel = MHI_ELEMENT_CHANNEL(&copy);
            if (!MhiChannelValid(channel) || MhiChannelEventRing(channel) != Ring) {
                // Each ring has one worker; a transfer event on another channel's ring would let two
                // workers advance one transfer ring.
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                            "event ring %u: transfer event for channel %u refused", Ring, channel);
                MhiConsumeEventElement(Controller, Ring, element);
                if (MhiGetState(Controller) != MHI_STATE_SYS_ERR) {
                    (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
                }
                continue;
            }
        }
        if (!MhiQueuePut(&Controller->EventQueues[queue], &copy)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                        "event ring %u: queue %d full, walk resumes later", Ring, queue);
            MhiOsWriteUchar(&Controller->EventRingStalled[Ring], 1);
            MhiOsSetEvent(&Controller->EventQueues[queue].WorkEvent);
            break;
        }
        MhiOsSetEvent(&Controller->EventQueues[queue].WorkEvent);
        MhiConsumeEventElement(Controller, Ring, element);
    }
    MhiOsReleaseSpinLock(&Controller->EventRingLocks[Ring]);
    return result;
}

VOID MhiMsiHandler(PMHI_MSI_RECORD Record, ULONG Vector) {
    PMHI_CONTROLLER controller = Record->Controller;
    ULONG status;

    if (controller == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "MSI %u without a controller", Vector);
        return;
    }
    if (Vector < ARRAYSIZE(controller->Statistics.MsiInterrupts)) {
        MhiCount(&controller->Statistics.MsiInterrupts[Vector]);
    }
    if (Vector < MHI_EVENT_RINGS) {
        ULONG walked = MhiServiceEventRing(controller, Vector);
        // With fewer messages than event rings the module raises ring e's vector as message
        // e mod MsiCount: each message serves every ring that lands on it (one message: all of them).
        ULONG count = Record->MsiCount;
        if (count != 0 && Vector < count) {
            for (ULONG ring = Vector + count; ring < MHI_EVENT_RINGS; ring += count) {
                walked |= MhiServiceEventRing(controller, ring);
            }
        }
        // Vector 0 also announces the module's own state changes. A system error raised while events
        // were still arriving on ring 0 shares their interrupt (the module sends one message for
        // both): its status is read whatever the walk found, or the error would go unseen.
        if (walked == 1 && Vector != 0) {
            return;
        }
    } else if (Vector == controller->BhiVector) {
        WDFDEVICE device = controller->WdfDevice;
        if (device != NULL) {
            BhiOnInterrupt(device);
        }
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "MSI %u has no use", Vector);
    }

    LONG generation = MhiOsReadLong(&controller->ReinitGeneration);
    LONG seen = MhiGetState(controller);
    status = MhiReadRegister(controller, MHI_REG_MHISTATUS);
    if (status == MHI_LINK_DOWN_VALUE) {
        MhiSetState(controller, MHI_STATE_SYS_ERR);
    } else if ((status & MHISTATUS_SYSERR) != 0) {
        if (seen == MHI_STATE_SYS_ERR) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "SYSERR again while in error");
        } else if (MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR)) {
            // The SYSERR read here may be the one a re-initialisation is recovering from, read before
            // its reset: the error state is then left to it. The event still goes to the worker
            // (dropped with the queues if the reset has not yet reset them).
            (void)MhiRecordStateRead(controller, generation, seen, MHI_STATE_SYS_ERR);
        }
    } else if ((status & MHISTATUS_READY) != 0 && MHISTATUS_STATE(status) == MHI_STATE_READY &&
               MhiGetState(controller) == MHI_STATE_RESET) {
        // Only a module that is in READY now has become ready: the READY bit stays set in M0, so a
        // boot-loader interrupt (BHI) while the module still runs M0 is no new READY.
        MhiOsWriteUchar(&controller->ReadySeen, 1);
        (void)MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_READY);
    }
}

ULONG MhiRingEventDoorbell(PMHI_CONTROLLER Controller, ULONG Ring) {
    PMHI_HOST_CONTEXT host;
    PMHI_RING_CONTEXT shared;
    ULONG64 wp;

    if (Controller == NULL || Ring >= MHI_EVENT_RINGS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "event doorbell %u refused", Ring);
        return 1;
    }
    host = &Controller->HostContexts[MHI_EVENT_CONTEXT_INDEX(Ring)];
    shared = &MhiSharedArea(Controller)->EventContexts[Ring];

    MhiOsAcquireSpinLock(&Controller->EventRingLocks[Ring]);
    ULONG readIndex = MhiRingIndex(host->RingBase, MhiHostRp(host));
    ULONG writeIndex = MhiRingIndex(host->RingBase, MhiHostWp(host));
    if (readIndex != (writeIndex + 1) % MHI_RING_ELEMENTS) {
        ULONG64 rp = MhiHostRp(host);
        wp = rp == host->RingBase ? host->RingBase + MHI_RING_LAST_OFFSET : rp - sizeof(MHI_RING_ELEMENT);
        MhiHostSetWp(host, wp);
        shared->WritePointer = wp;
    }
    wp = MhiHostWp(host);
    MhiOsReleaseSpinLock(&Controller->EventRingLocks[Ring]);
    MhiOsMemoryBarrier();

    PUCHAR doorbells = MhiDoorbells(&Controller->EventDoorbells);
    if (doorbells == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "event doorbell %u before programming", Ring);
        return 1;
    }
    MhiCount(&Controller->Statistics.EventRingDoorbells[Ring]);
    MhiWriteDoorbell(doorbells, Ring, wp);
    return 0;
}
