// The worker threads of a pipe: one system thread per role (control out, data-receive posting, bulk-IN
// delivery, data out, control receive), each sleeping until it is told to stop or to work. Start and
// stop run at PASSIVE_LEVEL on the thread of the composition switch; signal, pause and resume at up to
// DISPATCH_LEVEL, from framework and bus-driver callbacks and from work passes.
#include "wendrel.h"

namespace {

// One pass of a role, repeated while it moved something.
VOID RunWorkPass(PPIPE_CONTEXT Pipe, ULONG Role) {
    switch (Role) {
        case UdeWorkerCtrlOut:
            do {
                (void)SendPendingCommands(Pipe);
            } while (RecycleCtrlTxBuffers(Pipe));
            break;
        case UdeWorkerDataRxPost:
            (void)PostFreeDataRxBuffers(Pipe);
            break;
        case UdeWorkerBulkIn:
            (void)DeliverBulkIn(Pipe);
            break;
        case UdeWorkerDataOut:
            do {
                (void)SendBulkOut(Pipe);
            } while (RecycleDataTxBuffers(Pipe));
            break;
        case UdeWorkerCtrlRx:
            do {
                (void)PostFreeCtrlRxBuffers(Pipe);
            } while (QueueCtrlResponses(Pipe));
            break;
        default:
            break;
    }
}

// The thread body of every role.
VOID WorkerBody(PPIPE_CONTEXT Pipe, ULONG Role) {
    PPIPE_WORKER worker = &Pipe->Workers[Role];

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        (void)ZwClose(worker->ThreadHandle);
        worker->ThreadHandle = NULL;
        KeSetEvent(&worker->StartedEvent, 0, FALSE);
        (void)PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
        return;
    }
    PKWAIT_BLOCK waitBlocks =
        (PKWAIT_BLOCK)ExAllocatePoolWithTag(UdePoolType, 3 * sizeof(KWAIT_BLOCK), UDE_POOL_TAG);
    if (waitBlocks == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "worker %u of pipe %p: no wait blocks", Role, Pipe);
        (void)ZwClose(worker->ThreadHandle);
        worker->ThreadHandle = NULL;
        KeSetEvent(&worker->StartedEvent, 0, FALSE);
        (void)PsTerminateSystemThread(STATUS_NO_MEMORY);
        return;
    }
    if (Role != UdeWorkerCtrlRx) {
        (void)KeSetPriorityThread(KeGetCurrentThread(), 31);
    }
    KeClearEvent(&worker->StopEvent);
    KeClearEvent(&worker->ExitedEvent);
    KeClearEvent(&worker->WorkEvent);
    (void)InterlockedExchange(&worker->Signalled, 0);
    KeSetEvent(&worker->StartedEvent, 0, FALSE);

    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(2, worker->WaitObjects, WaitAny, Executive, KernelMode,
                                                   FALSE, NULL, waitBlocks);
        if (status == STATUS_WAIT_0) {
            break;
        }
        if (status == STATUS_WAIT_1) {
            KeClearEvent(&worker->WorkEvent);
            // From here on a signal sets the event again; what it signals for is seen by this pass or
            // the next one.
            (void)InterlockedExchange(&worker->Signalled, 0);
            // Passing is raised before Paused is read: a pause that the restart sets and then waits
            // for either is seen here, or finds this pass under way and waits for its end.
            InterlockedExchange(&worker->Passing, 1);
            if (InterlockedCompareExchange((volatile LONG*)&worker->Paused, 0, 0) != 1) {
                RunWorkPass(Pipe, Role);
                InterlockedIncrement(&worker->Passes);
            }
            InterlockedExchange(&worker->Passing, 0);
            continue;
        }
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "worker %u of pipe %p: wait returned %!STATUS!", Role,
                    Pipe, status);
    }
    KeClearEvent(&worker->StopEvent);
    ExFreePoolWithTag(waitBlocks, UDE_POOL_TAG);
    KeSetEvent(&worker->ExitedEvent, 0, FALSE);
    (void)PsTerminateSystemThread(STATUS_SUCCESS);
}

PVOID LoadPointer(PVOID volatile* Field) {
    return InterlockedCompareExchangePointer(Field, NULL, NULL);
}

PKSTART_ROUTINE BodyOf(ULONG Role) {
    switch (Role) {
        case UdeWorkerCtrlRx:
            return CtrlRxWorker;
        case UdeWorkerDataRxPost:
            return DataRxPostWorker;
        case UdeWorkerBulkIn:
            return BulkInWorker;
        case UdeWorkerDataOut:
            return DataOutWorker;
        default:
            return CtrlOutWorker;
    }
}

}  // namespace

VOID CtrlOutWorker(PVOID StartContext) {
    WorkerBody((PPIPE_CONTEXT)StartContext, UdeWorkerCtrlOut);
}
VOID DataRxPostWorker(PVOID StartContext) {
    WorkerBody((PPIPE_CONTEXT)StartContext, UdeWorkerDataRxPost);
}
VOID BulkInWorker(PVOID StartContext) {
    WorkerBody((PPIPE_CONTEXT)StartContext, UdeWorkerBulkIn);
}
VOID DataOutWorker(PVOID StartContext) {
    WorkerBody((PPIPE_CONTEXT)StartContext, UdeWorkerDataOut);
}
VOID CtrlRxWorker(PVOID StartContext) {
    WorkerBody((PPIPE_CONTEXT)StartContext, UdeWorkerCtrlRx);
}

VOID UdeInitPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    PPIPE_WORKER worker = &Pipe->Workers[Role];
    KeInitializeEvent(&worker->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->ExitedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->WorkEvent, NotificationEvent, FALSE);
    worker->WaitObjects[0] = &worker->StopEvent;
    worker->WaitObjects[1] = &worker->WorkEvent;
    worker->Signalled = 0;
}

BOOLEAN UdeWorkerRoleExists(PPIPE_CONTEXT Pipe, ULONG Role) {
    switch (Role) {
        case UdeWorkerCtrlRx:
            return Pipe->ControlInChannel != UDE_NO_CHANNEL;
        case UdeWorkerCtrlOut:
            return Pipe->ControlOutChannel != UDE_NO_CHANNEL;
        case UdeWorkerDataRxPost:
        case UdeWorkerBulkIn:
            return Pipe->DataInChannel != UDE_NO_CHANNEL;
        case UdeWorkerDataOut:
            return Pipe->DataOutChannel != UDE_NO_CHANNEL;
        default:
            return FALSE;
    }
}

NTSTATUS StartPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    PPIPE_WORKER worker = &Pipe->Workers[Role];
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (worker->ThreadObject != NULL || worker->ThreadHandle != NULL) {
        return STATUS_SUCCESS;
    }
    KeClearEvent(&worker->StartedEvent);
    worker->Passes = 0;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&worker->ThreadHandle, THREAD_ALL_ACCESS, &attributes, NULL, NULL,
                                  BodyOf(Role), Pipe);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "worker %u of pipe %p not created %!STATUS!", Role, Pipe,
                    status);
        worker->ThreadHandle = NULL;
        worker->ThreadObject = NULL;
        return status;
    }
    // The handle is stored before the thread runs, and the thread itself clears it when it gives up
    // during its own set-up: it is read here only once the thread has set StartedEvent.
    (void)KeWaitForSingleObject(&worker->StartedEvent, Executive, KernelMode, FALSE, NULL);
    PVOID object = NULL;
    status =
        ObReferenceObjectByHandle(worker->ThreadHandle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "worker %u of pipe %p not referenced %!STATUS!", Role, Pipe,
                    status);
        worker->ThreadObject = NULL;
        return status;
    }
    worker->ThreadObject = (PKTHREAD)object;
    status = ZwClose(worker->ThreadHandle);
    if (NT_SUCCESS(status)) {
        worker->ThreadHandle = NULL;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "worker %u handle not closed %!STATUS!", Role, status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StopPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    PPIPE_WORKER worker = &Pipe->Workers[Role];
    NTSTATUS status = STATUS_SUCCESS;

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedIncrement(&worker->StopCallers) > 1) {
        KEVENT never;
        LARGE_INTEGER interval;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        interval.QuadPart = -3000000LL;
        while (LoadPointer((PVOID volatile*)&worker->ThreadHandle) != NULL ||
               LoadPointer((PVOID volatile*)&worker->ThreadObject) != NULL) {
            (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &interval);
        }
        InterlockedDecrement(&worker->StopCallers);
        return STATUS_SUCCESS;
    }
    // A later stopper polls these two fields: they are read and cleared atomically here.
    PKTHREAD object = (PKTHREAD)LoadPointer((PVOID volatile*)&worker->ThreadObject);
    HANDLE handle = (HANDLE)LoadPointer((PVOID volatile*)&worker->ThreadHandle);
    if (handle != NULL || object != NULL) {
        KeClearEvent(&worker->ExitedEvent);
        KeSetEvent(&worker->StopEvent, 0, FALSE);
        if (object != NULL) {
            status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
            (void)ObfDereferenceObject(object);
            KeClearEvent(&worker->ExitedEvent);
            if (handle != NULL) {
                (void)ZwClose(handle);
            }
            (void)InterlockedExchangePointer((PVOID volatile*)&worker->ThreadObject, NULL);
        } else {
            status = KeWaitForSingleObject(&worker->ExitedEvent, Executive, KernelMode, FALSE, NULL);
            KeClearEvent(&worker->ExitedEvent);
            (void)ZwClose(handle);
        }
        (void)InterlockedExchangePointer((PVOID volatile*)&worker->ThreadHandle, NULL);
    }
    InterlockedDecrement(&worker->StopCallers);
    return status;
}

BOOLEAN SignalPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    // The data path signals once per buffer: an event already set for a worker that has not woken yet
    // is left alone.
    if (InterlockedExchange(&Pipe->Workers[Role].Signalled, 1) == 0) {
        KeSetEvent(&Pipe->Workers[Role].WorkEvent, 0, FALSE);
    }
    return TRUE;
}

BOOLEAN PausePipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    InterlockedExchange((volatile LONG*)&Pipe->Workers[Role].Paused, 1);
    return TRUE;
}

BOOLEAN ResumePipeWorker(PPIPE_CONTEXT Pipe, ULONG Role) {
    InterlockedExchange((volatile LONG*)&Pipe->Workers[Role].Paused, 0);
    return TRUE;
}

VOID UdeWaitWorkerIdle(PPIPE_CONTEXT Pipe, ULONG Role) {
    PPIPE_WORKER worker = &Pipe->Workers[Role];
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL;  // 1 ms
    while (InterlockedCompareExchange(&worker->Passing, 0, 0) != 0) {
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}
