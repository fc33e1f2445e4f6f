// The work passes of the pipe workers and the flows they drive: MHI transfers of the pools' buffers,
// the control-message flow between the control endpoint and the control channels, and bulk data in both
// directions. Passes run at PASSIVE_LEVEL on their worker; MoveRxDataToBulkNodes on the thread of a
// data-in completion or of the bulk-IN queue's ready callback.
//
// Control: parked SEND_ENCAPSULATED_COMMAND requests go out through the control-transmit pool, and
// replies on the control-in channel become responses with one RESPONSE_AVAILABLE each.
//
// Data: every free data-receive element stays lent to the module; a filled one is copied at once into a
// bulk-copy node and lent again, so that a slow host holds back no MHI buffer until the nodes run out.
// Nodes go to the host's bulk-IN requests in the order the module filled them, a node larger than a
// request over several requests, never two nodes in one. Each bulk-OUT request becomes one transmit
// element queued to the data-out channel, and completes once it is queued. Nothing is parsed.
#include "wendrel.h"

namespace {

// 1 ms in 100-ns units, relative: the pause before a refused data-receive post is tried again.
constexpr LONGLONG kPostRetryWait = -10000LL;

}  // namespace

BOOLEAN PostFreeDataRxBuffers(PPIPE_CONTEXT Pipe) {
    BOOLEAN posted = FALSE;
    BOOLEAN refused = FALSE;
    if (Pipe->DataRxBlock == NULL) {
        return FALSE;  // a pipe without a data-in channel (or its pool)
    }
    // Held across the lending, so that a completion that comes at once finds the element posted.
    KeAcquireSpinLock(&Pipe->DataRxPool.Lock, &Pipe->DataRxPool.OldIrql);
    while (!IsListEmpty(&Pipe->DataRxPool.FreeList)) {
        PLIST_ENTRY entry = RemoveHeadList(&Pipe->DataRxPool.FreeList);
        PMHI_BUFFER_ELEMENT element = CONTAINING_RECORD(entry, MHI_BUFFER_ELEMENT, Link);
        if (!NT_SUCCESS(PostDataRxBuffer(Pipe, element))) {
            InsertHeadList(&Pipe->DataRxPool.FreeList, entry);
            refused = TRUE;
            break;
        }
        InsertTailList(&Pipe->DataRxPool.PostedList, entry);
        Pipe->DataRxPool.OutCount++;
        posted = TRUE;
    }
    KeReleaseSpinLock(&Pipe->DataRxPool.Lock, Pipe->DataRxPool.OldIrql);
    if (!posted && refused) {
        // Nothing is lent, so no completion will wake this worker: it tries again shortly by itself.
        LARGE_INTEGER interval;
        interval.QuadPart = kPostRetryWait;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        (void)SignalPipeWorker(Pipe, UdeWorkerDataRxPost);
    }
    return posted;
}

VOID MoveRxDataToBulkNodes(PPIPE_CONTEXT Pipe) {
    KIRQL irql;
    KeAcquireSpinLock(&Pipe->DataRxPool.Lock, &irql);
    // The pools go at teardown under this lock; a queue-ready callback that comes meanwhile finds none.
    if (Pipe->DataRxBlock == NULL || Pipe->CopyNodeBlock == NULL) {
        KeReleaseSpinLock(&Pipe->DataRxPool.Lock, irql);
        return;
    }
    const ULONG nodeSize = Pipe->DataRxElementSize;
    while (!IsListEmpty(&Pipe->DataRxPool.CompletedList)) {
        KeAcquireSpinLockAtDpcLevel(&Pipe->CopyLock);
        if (IsListEmpty(&Pipe->CopyFreeList)) {
            // The host reads slower than the module sends: the elements wait here, and receiving
            // pauses until DeliverBulkIn frees nodes and the next completion or bulk-IN request comes.
            KeReleaseSpinLockFromDpcLevel(&Pipe->CopyLock);
            break;
        }
        PBULK_COPY_NODE node = CONTAINING_RECORD(RemoveHeadList(&Pipe->CopyFreeList), BULK_COPY_NODE, Link);
        (void)InterlockedDecrement(&Pipe->CopyFreeCount);
        KeReleaseSpinLockFromDpcLevel(&Pipe->CopyLock);

        PLIST_ENTRY entry = RemoveHeadList(&Pipe->DataRxPool.CompletedList);
        PMHI_BUFFER_ELEMENT element = CONTAINING_RECORD(entry, MHI_BUFFER_ELEMENT, Link);
        // Freed at once; it is lent again only under this lock, so after the copy.
        InsertTailList(&Pipe->DataRxPool.FreeList, entry);
        ULONG bytes = element->ByteCount;
        if (bytes > nodeSize) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u: %u bytes in a buffer of %u: clamped",
                        Pipe->DataInChannel, bytes, nodeSize);
            bytes = nodeSize;
        }
        if (bytes != 0) {
            RtlCopyMemory(node->Data, element->Data, bytes);
        }
        node->Remaining = bytes;
        node->ReadOffset = 0;

        KeAcquireSpinLockAtDpcLevel(&Pipe->CopyLock);
        InsertTailList(&Pipe->CopyReadyList, &node->Link);
        KeReleaseSpinLockFromDpcLevel(&Pipe->CopyLock);
    }
    (void)SignalPipeWorker(Pipe, UdeWorkerBulkIn);
    (void)SignalPipeWorker(Pipe, UdeWorkerDataRxPost);
    KeReleaseSpinLock(&Pipe->DataRxPool.Lock, irql);
}

BOOLEAN DeliverBulkIn(PPIPE_CONTEXT Pipe) {
    BOOLEAN delivered = FALSE;
    BOOLEAN wake = FALSE;
    BOOLEAN starved = FALSE;
    if (Pipe->CopyNodeBlock == NULL || Pipe->BulkInQueue == NULL || Pipe->BulkInLock == NULL) {
        return FALSE;
    }
    // One node at a time: the request is taken and the node's bytes reserved under the copy-node lock,
    // but the copy into the host's buffer and the completion run with no lock held, so that a host
    // whose completion sends the next bulk-IN request at once (whose queue-ready callback takes the
    // data-receive and copy-node locks) meets none of them. Only this worker takes nodes off the ready
    // list; the completion side only appends to it.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&Pipe->CopyLock, &irql);
        if (IsListEmpty(&Pipe->CopyReadyList)) {
            KeReleaseSpinLock(&Pipe->CopyLock, irql);
            break;
        }
        PBULK_COPY_NODE node = CONTAINING_RECORD(Pipe->CopyReadyList.Flink, BULK_COPY_NODE, Link);
        WDFREQUEST request = NULL;
        WdfSpinLockAcquire(Pipe->BulkInLock);
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(Pipe->BulkInQueue, &request);
        WdfSpinLockRelease(Pipe->BulkInLock);
        if (!NT_SUCCESS(status)) {
            KeReleaseSpinLock(&Pipe->CopyLock, irql);
            if (status == STATUS_NO_MORE_ENTRIES || status == STATUS_WDF_PAUSED) {
                // Data waits and the host has no read pending.
                wake = TRUE;
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "interface %u: no bulk-IN request %!STATUS!",
                            Pipe->InterfaceNumber, status);
            }
            break;
        }
        PUCHAR buffer = NULL;
        ULONG length = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length))) {
            KeReleaseSpinLock(&Pipe->CopyLock, irql);
            CompleteUrb(request, STATUS_SUCCESS, 0);
            continue;
        }
        const PUCHAR source = node->Data + node->ReadOffset;
        ULONG bytes = node->Remaining;
        const BOOLEAN whole = length >= bytes;
        if (whole) {
            // The node's last bytes: off the ready list now, back to the free list after the copy.
            RemoveEntryList(&node->Link);
        } else {
            // Split: the rest stays at the head for the next request.
            bytes = length;
            node->ReadOffset += bytes;
            node->Remaining -= bytes;
        }
        KeReleaseSpinLock(&Pipe->CopyLock, irql);

        if (bytes != 0) {
            RtlCopyMemory(buffer, source, bytes);
        }
        if (whole) {
            node->ReadOffset = 0;
            node->Remaining = 0;
            KeAcquireSpinLock(&Pipe->CopyLock, &irql);
            InsertTailList(&Pipe->CopyFreeList, &node->Link);
            if (InterlockedIncrement(&Pipe->CopyFreeCount) == 1) {
                // The nodes had run out: received buffers may wait on the completed list.
                starved = TRUE;
            }
            KeReleaseSpinLock(&Pipe->CopyLock, irql);
        }
        UdeLogPacket(Pipe->DeviceContext, buffer, bytes);
        CompleteUrb(request, STATUS_SUCCESS, bytes);
        delivered = TRUE;
    }
    if (starved) {
        // Buffers that found no node wait for the next data-in completion, which need not come (the
        // module may have sent its last data): they move into the freed nodes now.
        MoveRxDataToBulkNodes(Pipe);
    }
    if (wake) {
        // PASSIVE_LEVEL with no lock held: the class extension's function wake requires it.
        UdeSignalFunctionWake(Pipe);
    }
    return delivered;
}

BOOLEAN SendBulkOut(PPIPE_CONTEXT Pipe) {
    BOOLEAN sent = FALSE;
    if (Pipe->DataTxBlock == NULL || Pipe->BulkOutQueue == NULL || Pipe->BulkOutLock == NULL) {
        return FALSE;
    }
    PUDE_ELEMENT_POOL pool = &Pipe->DataTxPool;
    KIRQL irql;
    // Only this worker takes elements off the free list: one seen here is still there below.
    while (InterlockedCompareExchange(&Pipe->InFlight[UdeKindDataOut], 0, 0) <= (LONG)Pipe->DataTxCount) {
        KeAcquireSpinLock(&pool->Lock, &irql);
        const BOOLEAN noElement = IsListEmpty(&pool->FreeList);
        KeReleaseSpinLock(&pool->Lock, irql);
        if (noElement) {
            // The transfers stay queued; a data-out completion signals this worker again.
            break;
        }
        WDFREQUEST request = NULL;
        WdfSpinLockAcquire(Pipe->BulkOutLock);
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(Pipe->BulkOutQueue, &request);
        WdfSpinLockRelease(Pipe->BulkOutLock);
        if (!NT_SUCCESS(status)) {
            break;
        }
        PUCHAR data = NULL;
        ULONG length = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &data, &length))) {
            CompleteUrb(request, STATUS_SUCCESS, 0);
            continue;
        }
        if (length > Pipe->DataTxElementSize) {
            // Never copied past the element: the transfer is dropped.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE,
                        "interface %u: bulk-OUT of %u bytes dropped (elements of %u)", Pipe->InterfaceNumber,
                        length, Pipe->DataTxElementSize);
            CompleteUrb(request, STATUS_SUCCESS, 0);
            continue;
        }
        if (length == 0) {
            // MHI takes no empty transfer. Refused on its own, so that what is queued behind it goes on.
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "interface %u: empty bulk-OUT refused",
                        Pipe->InterfaceNumber);
            CompleteUrb(request, STATUS_UNSUCCESSFUL, 0);
            continue;
        }
        KeAcquireSpinLock(&pool->Lock, &irql);
        PMHI_BUFFER_ELEMENT element =
            CONTAINING_RECORD(RemoveHeadList(&pool->FreeList), MHI_BUFFER_ELEMENT, Link);
        InsertTailList(&pool->PostedList, &element->Link);
        pool->OutCount++;
        KeReleaseSpinLock(&pool->Lock, irql);

        if (NT_SUCCESS(SendDataOut(Pipe, request, data, length, element))) {
            // The host's transfer is done once its bytes are queued to MHI.
            CompleteUrb(request, STATUS_SUCCESS, length);
            sent = TRUE;
            continue;
        }
        // SendDataOut completed the URB with its failure; the element was never lent. Completions of
        // earlier transfers take their own elements off the posted list, so this one is still on it.
        KeAcquireSpinLock(&pool->Lock, &irql);
        RemoveEntryList(&element->Link);
        InsertHeadList(&pool->FreeList, &element->Link);
        pool->OutCount--;
        KeReleaseSpinLock(&pool->Lock, irql);
        break;
    }
    return sent;
}

BOOLEAN RecycleDataTxBuffers(PPIPE_CONTEXT Pipe) {
    BOOLEAN moved = FALSE;
    if (Pipe->DataTxBlock == NULL) {
        return FALSE;
    }
    KeAcquireSpinLock(&Pipe->DataTxPool.Lock, &Pipe->DataTxPool.OldIrql);
    while (!IsListEmpty(&Pipe->DataTxPool.CompletedList)) {
        InsertTailList(&Pipe->DataTxPool.FreeList, RemoveHeadList(&Pipe->DataTxPool.CompletedList));
        Pipe->DataTxPool.OutCount--;
        moved = TRUE;
    }
    KeReleaseSpinLock(&Pipe->DataTxPool.Lock, Pipe->DataTxPool.OldIrql);
    return moved;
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
