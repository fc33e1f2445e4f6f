// The callbacks a channel is opened with: the four completion callbacks (the bus driver hands back a
// buffer lent with the notify flag, or a control-signal record) and the four reset callbacks, which
// complete every transfer still listed for the channel once its reset is done; and the flush of a
// channel through the bus driver with its bounded wait. Callbacks run on the bus driver's workers at
// PASSIVE_LEVEL, a reset callback also at once on the thread that asked for the reset (up to
// DISPATCH_LEVEL); the flush runs at PASSIVE_LEVEL on the teardown's thread.
#include "wendrel.h"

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

// The completion of a buffer lent with the notify flag. The transfer flows that lend buffers hook in
// here; a control-signal record (kind 1) carries the module's serial state and needs no buffer.
VOID TransferComplete(PMHI_COMPLETION_RECORD Record, ULONG Kind) {
    if (Record == NULL || Record->Cookie == NULL) {
        return;
    }
    if (Record->Kind != MHI_COMPLETION_DATA) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "control-signal record 0x%x on kind %u",
                    Record->SignalValue, Kind);
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "kind %u: %u bytes done", Kind, Record->BytesTransferred);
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
    TransferComplete(Record, UdeKindDataIn);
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
    } else {
        while (!IsListEmpty(&taken)) {
            PPIPE_TRANSFER_CONTEXT transfer =
                CONTAINING_RECORD(RemoveHeadList(&taken), PIPE_TRANSFER_CONTEXT, Link);
            if (transfer->Element != NULL) {
                PUDE_ELEMENT_POOL pool = PoolOf(Pipe, Kind);
                KIRQL poolIrql;
                KeAcquireSpinLock(&pool->Lock, &poolIrql);
                RemoveEntryList(&transfer->Element->Link);
                InsertTailList(&pool->FreeList, &transfer->Element->Link);
                KeReleaseSpinLock(&pool->Lock, poolIrql);
            }
            ExFreePoolWithTag(transfer, UDE_POOL_TAG);
        }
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
