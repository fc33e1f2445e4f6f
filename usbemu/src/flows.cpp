// The work passes of the pipe workers and the flows they drive: MHI transfers of the pools' buffers,
// the control-message flow between the control endpoint and the control channels, bulk data in both
// directions, and the notification pump of the interrupt endpoint. This build moves no data yet: every
// pass reports that it moved nothing, the pump leaves the interrupt URBs queued, and class requests on
// the control endpoint complete without effect. Passes run at PASSIVE_LEVEL on their worker; the pump
// at up to DISPATCH_LEVEL.
//
// The control-message flow is in place: parked SEND_ENCAPSULATED_COMMAND requests go out through the
// control-transmit pool, and replies on the control-in channel become responses with one
// RESPONSE_AVAILABLE each. The data passes still move nothing.
#include "wendrel.h"

BOOLEAN PostFreeDataRxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN DeliverBulkIn(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN SendBulkOut(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN RecycleDataTxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

VOID MoveRxDataToBulkNodes(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
}

BOOLEAN SendPendingCommands(PPIPE_CONTEXT Pipe) {
    BOOLEAN sent = FALSE;
    if (Pipe->CtrlTxBlock == NULL) {
        return FALSE;  // a pipe without a control-out channel (or its pool)
    }
    KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
    while (!IsListEmpty(&Pipe->CommandList)) {
        KeAcquireSpinLockAtDpcLevel(&Pipe->CtrlTxPool.Lock);
        const BOOLEAN noElement = IsListEmpty(&Pipe->CtrlTxPool.FreeList);
        KeReleaseSpinLockFromDpcLevel(&Pipe->CtrlTxPool.Lock);
        if (noElement) {
            // The commands wait in order; a control-out completion signals this worker again.
            break;
        }
        // The first entry whose request is no longer cancelable; a cancelled one stays listed for its
        // cancel routine, which waits for this lock, finds it and completes it.
        PENCAPSULATED_COMMAND_ENTRY command = NULL;
        PLIST_ENTRY entry = Pipe->CommandList.Flink;
        while (entry != &Pipe->CommandList) {
            PLIST_ENTRY next = entry->Flink;
            PENCAPSULATED_COMMAND_ENTRY candidate =
                CONTAINING_RECORD(entry, ENCAPSULATED_COMMAND_ENTRY, Link);
            const NTSTATUS status = WdfRequestUnmarkCancelable(candidate->Request);
            if (NT_SUCCESS(status)) {
                command = candidate;
                break;
            }
            if (status != STATUS_CANCELLED) {
                RemoveEntryList(entry);
                ExFreePoolWithTag(candidate, UDE_BULK_TAG);
            }
            entry = next;
        }
        if (command == NULL) {
            break;
        }
        RemoveEntryList(&command->Link);
        KeReleaseSpinLock(&Pipe->CommandLock, Pipe->CommandOldIrql);

        WDFREQUEST request = command->Request;
        ExFreePoolWithTag(command, UDE_BULK_TAG);
        PUCHAR data = NULL;
        ULONG length = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &data, &length))) {
            CompleteUrb(request, STATUS_SUCCESS, 0);
            KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
            continue;
        }
        KIRQL irql;
        KeAcquireSpinLock(&Pipe->CtrlTxPool.Lock, &irql);
        PMHI_BUFFER_ELEMENT element =
            CONTAINING_RECORD(RemoveHeadList(&Pipe->CtrlTxPool.FreeList), MHI_BUFFER_ELEMENT, Link);
        InsertTailList(&Pipe->CtrlTxPool.PostedList, &element->Link);
        Pipe->CtrlTxPool.OutCount++;
        KeReleaseSpinLock(&Pipe->CtrlTxPool.Lock, irql);

        if (NT_SUCCESS(SendCtrlOut(Pipe, request, data, length, element))) {
            CompleteUrb(request, STATUS_SUCCESS, length);
            sent = TRUE;
            KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
            continue;
        }
        // SendCtrlOut completed the URB with its failure; the element was never lent.
        KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
        KeAcquireSpinLockAtDpcLevel(&Pipe->CtrlTxPool.Lock);
        RemoveEntryList(&element->Link);
        InsertHeadList(&Pipe->CtrlTxPool.FreeList, &element->Link);
        Pipe->CtrlTxPool.OutCount--;
        KeReleaseSpinLockFromDpcLevel(&Pipe->CtrlTxPool.Lock);
        break;
    }
    KeReleaseSpinLock(&Pipe->CommandLock, Pipe->CommandOldIrql);
    return sent;
}

BOOLEAN RecycleCtrlTxBuffers(PPIPE_CONTEXT Pipe) {
    BOOLEAN moved = FALSE;
    if (Pipe->CtrlTxBlock == NULL) {
        return FALSE;
    }
    KeAcquireSpinLock(&Pipe->CtrlTxPool.Lock, &Pipe->CtrlTxPool.OldIrql);
    while (!IsListEmpty(&Pipe->CtrlTxPool.CompletedList)) {
        InsertTailList(&Pipe->CtrlTxPool.FreeList, RemoveHeadList(&Pipe->CtrlTxPool.CompletedList));
        Pipe->CtrlTxPool.OutCount--;
        moved = TRUE;
    }
    KeReleaseSpinLock(&Pipe->CtrlTxPool.Lock, Pipe->CtrlTxPool.OldIrql);
    return moved;
}

BOOLEAN PostFreeCtrlRxBuffers(PPIPE_CONTEXT Pipe) {
    BOOLEAN posted = FALSE;
    if (Pipe->CtrlRxBlock == NULL) {
        return FALSE;  // a pipe without a control-in channel (or its pool)
    }
    // Held across the lending, so that a completion that comes at once finds the element posted.
    KeAcquireSpinLock(&Pipe->CtrlRxPool.Lock, &Pipe->CtrlRxPool.OldIrql);
    while (!IsListEmpty(&Pipe->CtrlRxPool.FreeList)) {
        PLIST_ENTRY entry = RemoveHeadList(&Pipe->CtrlRxPool.FreeList);
        PMHI_BUFFER_ELEMENT element = CONTAINING_RECORD(entry, MHI_BUFFER_ELEMENT, Link);
        if (!NT_SUCCESS(PostCtrlRxBuffer(Pipe, element))) {
            InsertHeadList(&Pipe->CtrlRxPool.FreeList, entry);
            break;
        }
        InsertTailList(&Pipe->CtrlRxPool.PostedList, entry);
        Pipe->CtrlRxPool.OutCount++;
        posted = TRUE;
    }
    KeReleaseSpinLock(&Pipe->CtrlRxPool.Lock, Pipe->CtrlRxPool.OldIrql);
    return posted;
}

BOOLEAN QueueCtrlResponses(PPIPE_CONTEXT Pipe) {
    BOOLEAN taken = FALSE;
    if (Pipe->CtrlRxBlock == NULL) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Pipe->CtrlRxPool.Lock, &irql);
    while (!IsListEmpty(&Pipe->CtrlRxPool.CompletedList)) {
        PLIST_ENTRY entry = RemoveHeadList(&Pipe->CtrlRxPool.CompletedList);
        KeReleaseSpinLock(&Pipe->CtrlRxPool.Lock, irql);
        taken = TRUE;
        PMHI_BUFFER_ELEMENT element = CONTAINING_RECORD(entry, MHI_BUFFER_ELEMENT, Link);
        BOOLEAN failed = FALSE;
        // The walker clamped the count to the element; a pipe without an interrupt endpoint has no
        // queues, and its replies are dropped.
        if (element->ByteCount != 0 && Pipe->NotificationLock != NULL) {
            PCONTROL_QUEUE_NODE node = NULL;
            WdfSpinLockAcquire(Pipe->NotificationLock);
            NTSTATUS status =
                QueueControlNode(Pipe, &Pipe->ResponseList, element->Data, element->ByteCount, &node);
            if (NT_SUCCESS(status)) {
                status = QueueResponseAvailable(&Pipe->NotificationList, Pipe);
                if (!NT_SUCCESS(status)) {
                    UnqueueControlNode(Pipe, &Pipe->ResponseList, node);
                }
            }
            WdfSpinLockRelease(Pipe->NotificationLock);
            if (NT_SUCCESS(status)) {
                UdeSignalFunctionWake(Pipe);
                PumpInterruptIn(Pipe);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "interface %u: reply of %u bytes lost",
                            Pipe->InterfaceNumber, element->ByteCount);
                failed = TRUE;
            }
        }
        KeAcquireSpinLock(&Pipe->CtrlRxPool.Lock, &irql);
        InsertTailList(&Pipe->CtrlRxPool.FreeList, entry);
        Pipe->CtrlRxPool.OutCount--;
        if (failed) {
            KeReleaseSpinLock(&Pipe->CtrlRxPool.Lock, irql);
            return FALSE;
        }
    }
    KeReleaseSpinLock(&Pipe->CtrlRxPool.Lock, irql);
    return taken;
}
