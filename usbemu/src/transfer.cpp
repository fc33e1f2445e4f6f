// The callbacks a channel is opened with: the four completion callbacks (the bus driver hands back a
// buffer lent with the notify flag, or a control-signal record) and the four reset callbacks, which
// complete every transfer still listed for the channel once its reset is done; and the flush of a
// channel through the bus driver with its bounded wait. Callbacks run on the bus driver's workers at
// PASSIVE_LEVEL, a reset callback also at once on the thread that asked for the reset (up to
// DISPATCH_LEVEL); the flush runs at PASSIVE_LEVEL on the teardown's thread.
#include "wendrel.h"

#include "mbim_log.h"

namespace {

// 5 seconds in 100-ns units, relative.
constexpr LONGLONG kResetWait = -50000000LL;

PUDE_ELEMENT_POOL PoolOf(PPIPE_CONTEXT Pipe, ULONG Kind) {
    switch (Kind) {
        case UdeKindDataOut:
            return &Pipe->DataTxPool;
        case UdeKindDataIn:
            return &Pipe->DataRxPool;
        case UdeKindControlIn:
            return &Pipe->CtrlRxPool;
        default:
            return &Pipe->CtrlTxPool;
    }
}

// Lends one element: the transfer is listed before the bus driver sees it, since its completion can
// come on another processor as soon as QueueTransfer accepts it. Request is the transmit URB (NULL for
// a receive buffer), completed here only on a failure.
NTSTATUS Submit(PPIPE_CONTEXT Pipe, ULONG Kind, PMHI_BUFFER_ELEMENT Element, ULONG Length, WDFREQUEST Request,
                const VOID* Data) {
    const ULONG channel = UdeChannelOf(Pipe, Kind);
    if (channel == UDE_NO_CHANNEL ||
        InterlockedCompareExchange((volatile LONG*)&Pipe->Resetting[Kind], 1, 1) == 1) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "kind %u: channel %u absent or being flushed", Kind,
                    channel);
        if (Request != NULL) {
            CompleteUrb(Request, STATUS_INVALID_PARAMETER, 0);
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (Length == 0 || Length > UdeElementDataSize(Pipe, Kind)) {
        // Never copied past the element (nor an empty transfer lent: MHI takes none).
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u: %u bytes do not fit an element of %u", channel,
                    Length, UdeElementDataSize(Pipe, Kind));
        if (Request != NULL) {
            CompleteUrb(Request, STATUS_INVALID_BUFFER_SIZE, 0);
        }
        return STATUS_INVALID_BUFFER_SIZE;
    }
    PPIPE_TRANSFER_CONTEXT transfer = (PPIPE_TRANSFER_CONTEXT)ExAllocatePoolWithTag(
        UdePoolType, sizeof(PIPE_TRANSFER_CONTEXT), UDE_POOL_TAG);
    if (transfer == NULL) {
        if (Request != NULL) {
            CompleteUrb(Request, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(transfer, sizeof(*transfer));
    if (Data != NULL) {
        RtlCopyMemory(Element->Data, Data, Length);
    }
    transfer->Descriptor.Channel = *UdeHandleOf(Pipe, Kind);
    transfer->Descriptor.BufferAddress = (ULONG64)MmGetPhysicalAddress(Element->Data).QuadPart;
    transfer->Descriptor.Length = Length;
    transfer->Descriptor.Flags = MHI_TRANSFER_FLAG_NOTIFY;
    transfer->Descriptor.Cookie = transfer;
    transfer->Pipe = Pipe;
    transfer->Element = Element;
    transfer->Kind = Kind;
    const LONG inFlight = InterlockedIncrement(&Pipe->InFlight[Kind]);
    if (Data != NULL) {
        UdeLogPacket(Pipe->DeviceContext, Element->Data, Length);
    }

    WdfSpinLockAcquire(Pipe->PendingLock[Kind]);
    InsertTailList(&Pipe->PendingList[Kind], &transfer->Link);
    WdfSpinLockRelease(Pipe->PendingLock[Kind]);

    const MHI_STATUS result = Pipe->DeviceContext->Interface.QueueTransfer(&transfer->Descriptor);
    if (result == MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "channel %u: %u bytes lent, %d in flight", channel,
                    Length, inFlight);
        return STATUS_SUCCESS;
    }
    // Refused: unlisted again, unless a flush that began meanwhile took it back already, as it takes
    // back every listed transfer (element and all), which then counts as lent and flushed.
    BOOLEAN listed = FALSE;
    WdfSpinLockAcquire(Pipe->PendingLock[Kind]);
    for (PLIST_ENTRY entry = Pipe->PendingList[Kind].Flink; entry != &Pipe->PendingList[Kind];
         entry = entry->Flink) {
        if (entry == &transfer->Link) {
            RemoveEntryList(entry);
            listed = TRUE;
            break;
        }
    }
    WdfSpinLockRelease(Pipe->PendingLock[Kind]);
    if (!listed) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "channel %u: refused transfer taken by a flush", channel);
        return STATUS_SUCCESS;
    }
    (void)InterlockedDecrement(&Pipe->InFlight[Kind]);
    ExFreePoolWithTag(transfer, UDE_POOL_TAG);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u: QueueTransfer refused (%u)", channel, result);
    if (Request != NULL) {
        CompleteUrb(Request, STATUS_UNSUCCESSFUL, 0);
    }
    return STATUS_UNSUCCESSFUL;
}

// The completion of a buffer lent with the notify flag; a record of another kind names no transfer.
VOID TransferComplete(PMHI_COMPLETION_RECORD Record, ULONG Kind) {
    if (Record == NULL || Record->Cookie == NULL || Record->Kind != MHI_COMPLETION_DATA) {
        return;
    }
    PPIPE_TRANSFER_CONTEXT transfer = (PPIPE_TRANSFER_CONTEXT)Record->Cookie;
    (void)CompletePendingTransfers(transfer->Pipe, Kind, transfer);
}

// The module's device state on a data-IN channel: a SERIAL_STATE notification for the function.
VOID ControlSignal(PMHI_COMPLETION_RECORD Record) {
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Record->Cookie;
    if (pipe->NotificationLock == NULL || pipe->InterruptInQueue == NULL) {
        return;
    }
    WdfSpinLockAcquire(pipe->NotificationLock);
    const NTSTATUS status = QueueSerialState(&pipe->NotificationList, pipe, Record->SignalValue);
    WdfSpinLockRelease(pipe->NotificationLock);
    if (!NT_SUCCESS(status)) {
        return;
    }
    UdeSignalFunctionWake(pipe);
    PumpInterruptIn(pipe);
}

VOID ResetComplete(PVOID Context, ULONG Kind) {
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Context;
    if (pipe == NULL || pipe->DeviceContext == NULL) {
        return;
    }
    // Whatever it was awaited for, a completed reset means the bus driver holds nothing of this channel
    // any more: memory kept for an earlier timed-out reset of it may go.
    const LONG awaited = UdeChannelResetSeen(pipe, Kind);
    if (awaited != 1) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "late reset callback of kind %u on pipe %u ignored", Kind,
                    (ULONG)(pipe - pipe->DeviceContext->Pipes));
        return;
    }
    UdeFlushChannelLocally(pipe, Kind, FALSE);
}

}  // namespace

VOID CtrlOutTransferComplete(PMHI_COMPLETION_RECORD Record) {
    TransferComplete(Record, UdeKindControlOut);
}
VOID CtrlRxTransferComplete(PMHI_COMPLETION_RECORD Record) {
    TransferComplete(Record, UdeKindControlIn);
}
VOID DataOutTransferComplete(PMHI_COMPLETION_RECORD Record) {
    TransferComplete(Record, UdeKindDataOut);
}
VOID DataRxTransferComplete(PMHI_COMPLETION_RECORD Record) {
    if (Record != NULL && Record->Cookie != NULL && Record->Kind == MHI_COMPLETION_CONTROL_SIGNAL) {
        ControlSignal(Record);
        return;
    }
    TransferComplete(Record, UdeKindDataIn);
}

NTSTATUS PostCtrlRxBuffer(PPIPE_CONTEXT Pipe, PMHI_BUFFER_ELEMENT Element) {
    return Submit(Pipe, UdeKindControlIn, Element, UdeElementDataSize(Pipe, UdeKindControlIn), NULL, NULL);
}

NTSTATUS PostDataRxBuffer(PPIPE_CONTEXT Pipe, PMHI_BUFFER_ELEMENT Element) {
    return Submit(Pipe, UdeKindDataIn, Element, UdeElementDataSize(Pipe, UdeKindDataIn), NULL, NULL);
}

NTSTATUS SendCtrlOut(PPIPE_CONTEXT Pipe, WDFREQUEST Request, const VOID* Data, ULONG Length,
                     PMHI_BUFFER_ELEMENT Element) {
    return Submit(Pipe, UdeKindControlOut, Element, Length, Request, Data);
}

NTSTATUS SendDataOut(PPIPE_CONTEXT Pipe, WDFREQUEST Request, const VOID* Data, ULONG Length,
                     PMHI_BUFFER_ELEMENT Element) {
    return Submit(Pipe, UdeKindDataOut, Element, Length, Request, Data);
}

ULONG UdeElementDataSize(PPIPE_CONTEXT Pipe, ULONG Kind) {
    switch (Kind) {
        case UdeKindDataIn:
            return Pipe->DataRxElementSize;
        case UdeKindDataOut:
            return Pipe->DataTxElementSize;
        default:
            return 16384;
    }
}

NTSTATUS CompletePendingTransfers(PPIPE_CONTEXT Pipe, ULONG Kind, PPIPE_TRANSFER_CONTEXT Last) {
    WDFSPINLOCK lock = Pipe->PendingLock[Kind];
    PLIST_ENTRY list = &Pipe->PendingList[Kind];
    PUDE_ELEMENT_POOL pool = PoolOf(Pipe, Kind);
    WdfSpinLockAcquire(lock);
    while (!IsListEmpty(list)) {
        PPIPE_TRANSFER_CONTEXT transfer =
            CONTAINING_RECORD(RemoveHeadList(list), PIPE_TRANSFER_CONTEXT, Link);
        WdfSpinLockRelease(lock);
        if (Last == NULL) {
            transfer->Descriptor.BytesTransferred = 0;
        }
        ULONG bytes = transfer->Descriptor.BytesTransferred;
        if (bytes > transfer->Descriptor.Length) {
            // More than was lent: only what the element holds counts.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u reports %u bytes for %u: clamped",
                        UdeChannelOf(Pipe, Kind), bytes, transfer->Descriptor.Length);
            bytes = transfer->Descriptor.Length;
        }
        PMHI_BUFFER_ELEMENT element = transfer->Element;
        element->ByteCount = bytes;
        const BOOLEAN done = transfer == Last;
        KIRQL irql;
        KeAcquireSpinLock(&pool->Lock, &irql);
        if (IsListEmpty(&pool->PostedList)) {
            KeReleaseSpinLock(&pool->Lock, irql);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u: completion without a posted buffer",
                        UdeChannelOf(Pipe, Kind));
            ExFreePoolWithTag(transfer, UDE_POOL_TAG);
            return STATUS_UNSUCCESSFUL;
        }
        (void)InterlockedDecrement(&Pipe->InFlight[Kind]);
        RemoveEntryList(&element->Link);
        InsertTailList(&pool->CompletedList, &element->Link);
        if (Kind == UdeKindDataIn) {
            pool->OutCount--;
        }
        KeReleaseSpinLock(&pool->Lock, irql);
        switch (Kind) {
            case UdeKindControlOut:
                (void)SignalPipeWorker(Pipe, UdeWorkerCtrlOut);
                break;
            case UdeKindControlIn:
                (void)SignalPipeWorker(Pipe, UdeWorkerCtrlRx);
                break;
            case UdeKindDataOut:
                (void)SignalPipeWorker(Pipe, UdeWorkerDataOut);
                break;
            default:
                MoveRxDataToBulkNodes(Pipe);
                break;
        }
        ExFreePoolWithTag(transfer, UDE_POOL_TAG);
        WdfSpinLockAcquire(lock);
        if (done) {
            break;
        }
    }
    WdfSpinLockRelease(lock);
    return STATUS_SUCCESS;
}

VOID UdeSignalFunctionWake(PPIPE_CONTEXT Pipe) {
    if (InterlockedCompareExchange(&Pipe->WakeArmed, 1, 1) != 1) {
        return;
    }
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    if (InterlockedCompareExchange(&context->Released, 1, 1) != 1 && context->UsbDevice != NULL) {
        (void)UdecxUsbDeviceSignalFunctionWake(context->UsbDevice, Pipe->InterfaceNumber);
    }
    (void)InterlockedCompareExchange(&Pipe->WakeArmed, 0, 1);
}

VOID FlushCtrlInChannelComplete(PVOID Context) {
    ResetComplete(Context, UdeKindControlIn);
}
VOID FlushCtrlOutChannelComplete(PVOID Context) {
    ResetComplete(Context, UdeKindControlOut);
}
VOID FlushDataInChannelComplete(PVOID Context) {
    ResetComplete(Context, UdeKindDataIn);
}
VOID FlushDataOutChannelComplete(PVOID Context) {
    ResetComplete(Context, UdeKindDataOut);
}

MHI_RESET_CALLBACK* UdeResetCallbackOf(ULONG Kind) {
    static MHI_RESET_CALLBACK callbacks[UdeKindCount] = {
        FlushDataOutChannelComplete,  // UdeKindDataOut
        FlushDataInChannelComplete,   // UdeKindDataIn
        FlushCtrlInChannelComplete,   // UdeKindControlIn
        FlushCtrlOutChannelComplete,  // UdeKindControlOut
    };
    return &callbacks[Kind];
}

VOID UdeFlushChannelLocally(PPIPE_CONTEXT Pipe, ULONG Kind, BOOLEAN Retain) {
    if (!Retain && Pipe->PendingLock[Kind] != NULL) {
        // The bus driver holds nothing of the channel: every listed transfer comes back with no data, to
        // its consumer, and submissions are refused meanwhile. A second flush running at once walks the
        // same list; each transfer is still taken by one of them.
        const BOOLEAN marked = InterlockedCompareExchange((volatile LONG*)&Pipe->Resetting[Kind], 1, 0) == 0;
        (void)CompletePendingTransfers(Pipe, Kind, NULL);
        if (marked) {
            (void)InterlockedCompareExchange((volatile LONG*)&Pipe->Resetting[Kind], 0, 1);
        }
        // The event is the last touch of the pipe: a teardown that waits for it may free the pipe as
        // soon as it is set.
        KeSetEvent(&Pipe->ResetDone[Kind], 0, FALSE);
        return;
    }
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    if (Pipe->PendingLock[Kind] != NULL) {
        WdfSpinLockAcquire(Pipe->PendingLock[Kind]);
        while (!IsListEmpty(&Pipe->PendingList[Kind])) {
            InsertTailList(&taken, RemoveHeadList(&Pipe->PendingList[Kind]));
        }
        (void)InterlockedExchange(&Pipe->InFlight[Kind], 0);
        WdfSpinLockRelease(Pipe->PendingLock[Kind]);
    }
    if (Retain) {
        // The bus driver never said the channel is reset: its transfers (and their buffers, kept with
        // the pools) stay with it.
        KIRQL irql;
        KeAcquireSpinLock(&Pipe->DeviceContext->RetainedLock, &irql);
        while (!IsListEmpty(&taken)) {
            PPIPE_TRANSFER_CONTEXT transfer =
                CONTAINING_RECORD(RemoveHeadList(&taken), PIPE_TRANSFER_CONTEXT, Link);
            if (transfer->Element != NULL) {
                // Off the pool's lists: it is neither reused nor waited for.
                PUDE_ELEMENT_POOL pool = PoolOf(Pipe, Kind);
                KIRQL poolIrql;
                KeAcquireSpinLock(&pool->Lock, &poolIrql);
                RemoveEntryList(&transfer->Element->Link);
                InitializeListHead(&transfer->Element->Link);
                KeReleaseSpinLock(&pool->Lock, poolIrql);
            }
            InsertTailList(&Pipe->RetainedTransfers, &transfer->Link);
        }
        KeReleaseSpinLock(&Pipe->DeviceContext->RetainedLock, irql);
    }
    KeSetEvent(&Pipe->ResetDone[Kind], 0, FALSE);
}

VOID UdeFlushChannel(PPIPE_CONTEXT Pipe, ULONG Kind, BOOLEAN ThroughBus) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    LARGE_INTEGER timeout;
    timeout.QuadPart = kResetWait;

    if (ThroughBus && context->InterfaceObtained) {
        KeClearEvent(&Pipe->ResetDone[Kind]);
        (void)InterlockedExchange(&Pipe->ResetAwaited[Kind], 1);
        (void)context->Interface.ResetChannelAsync(*UdeHandleOf(Pipe, Kind), *UdeResetCallbackOf(Kind), Pipe);
    } else {
        UdeFlushChannelLocally(Pipe, Kind, FALSE);
    }
    NTSTATUS status = KeWaitForSingleObject(&Pipe->ResetDone[Kind], Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_TIMEOUT) {
        // The reset callback did not come within 5 seconds: the transfers are taken back locally, but
        // the channel may still own their buffers until the callback comes after all.
        if (InterlockedCompareExchange(&Pipe->ResetAwaited[Kind], 2, 1) == 1) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u: no reset within 5 s, flushed locally",
                        UdeChannelOf(Pipe, Kind));
            UdeFlushChannelLocally(Pipe, Kind, TRUE);
        } else {
            // The callback came just now and is flushing: its end is awaited, so that nothing
            // touches the pools after the teardown goes on.
            (void)KeWaitForSingleObject(&Pipe->ResetDone[Kind], Executive, KernelMode, FALSE, NULL);
        }
    }
    KeClearEvent(&Pipe->ResetDone[Kind]);
}
