// The framework queues behind the endpoints: the control queue (sequential, kept across compositions)
// and each pipe's manual interrupt-IN, bulk-IN and bulk-OUT queues with their locks and ready
// callbacks, which wake whatever serves the endpoint. Queues are created at PASSIVE_LEVEL inside the
// switch; ready callbacks run in the framework's context at up to DISPATCH_LEVEL.
#include "wendrel.h"

namespace {

NTSTATUS CreateManualQueue(WDFDEVICE Device, PPIPE_CONTEXT Pipe, WDFQUEUE* Slot, PFN_WDF_IO_QUEUE_STATE Ready,
                           BOOLEAN WithStop) {
    WDF_IO_QUEUE_CONFIG config;
    NTSTATUS status;
    if (*Slot != NULL) {
        return STATUS_SUCCESS;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    if (WithStop) {
        config.EvtIoStop = UdeClientEvtIoStop;
    }
    status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, Slot);
    if (!NT_SUCCESS(status)) {
        *Slot = NULL;
        return status;
    }
    return WdfIoQueueReadyNotify(*Slot, Ready, Pipe);
}

NTSTATUS CreateLock(WDFDEVICE Device, WDFSPINLOCK* Lock) {
    WDF_OBJECT_ATTRIBUTES attributes;
    if (*Lock != NULL) {
        return STATUS_SUCCESS;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfSpinLockCreate(&attributes, Lock);
}

// The device context of a ready callback; NULL while the module is in device error (the URBs stay).
PWDFDEVICE_CONTEXT ReadyContext(WDFQUEUE Queue, const char* which) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "%s queue ready, state 0x%x", which,
                (ULONG)WdfIoQueueGetState(Queue, NULL, NULL));
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(WdfIoQueueGetDevice(Queue));
    if (context->CurrentEnvironment == MHI_EE_DEVICE_ERROR) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%s queue ready in device error: left queued", which);
        return NULL;
    }
    return context;
}

}  // namespace

NTSTATUS CreateControlQueue(WDFDEVICE Device, WDFQUEUE* Queue) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    WDF_IO_QUEUE_CONFIG config;
    NTSTATUS status = STATUS_SUCCESS;
    *Queue = NULL;
    if (context->ControlQueue == NULL) {
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
        config.EvtIoInternalDeviceControl = UdeClientEvtControlUrb;
        config.EvtIoStop = UdeClientEvtIoStop;
        status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->ControlQueue);
        if (!NT_SUCCESS(status)) {
            context->ControlQueue = NULL;
            return status;
        }
    }
    if (context->ControlLineWork == NULL) {
        // The queue presents a request on the thread that makes it presentable, at up to DISPATCH_LEVEL;
        // control-line states presented above PASSIVE_LEVEL go on through this work item.
        WDF_WORKITEM_CONFIG work;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_WORKITEM_CONFIG_INIT(&work, UdeControlLineWork);
        work.AutomaticSerialization = FALSE;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        status = WdfWorkItemCreate(&work, &attributes, &context->ControlLineWork);
        if (!NT_SUCCESS(status)) {
            context->ControlLineWork = NULL;
            return status;
        }
    }
    *Queue = context->ControlQueue;
    return status;
}

NTSTATUS CreateInterruptInQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue) {
    PPIPE_CONTEXT pipe = &UdeGetDeviceContext(Device)->Pipes[PipeIndex];
    *Queue = NULL;
    NTSTATUS status =
        CreateManualQueue(Device, pipe, &pipe->InterruptInQueue, UdeClientEvtInterruptInQueueReady, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateLock(Device, &pipe->NotificationLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (pipe->ResponseList.Flink == NULL) {
        InitializeListHead(&pipe->NotificationList);
        InitializeListHead(&pipe->ResponseList);
        pipe->NotificationCount = 0;
        pipe->ResponseCount = 0;
    }
    *Queue = pipe->InterruptInQueue;
    return status;
}

NTSTATUS CreateBulkInQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue) {
    PPIPE_CONTEXT pipe = &UdeGetDeviceContext(Device)->Pipes[PipeIndex];
    *Queue = NULL;
    NTSTATUS status =
        CreateManualQueue(Device, pipe, &pipe->BulkInQueue, UdeClientEvtBulkInQueueReady, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateLock(Device, &pipe->BulkInLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Queue = pipe->BulkInQueue;
    return status;
}

NTSTATUS CreateBulkOutQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue) {
    PPIPE_CONTEXT pipe = &UdeGetDeviceContext(Device)->Pipes[PipeIndex];
    *Queue = NULL;
    NTSTATUS status =
        CreateManualQueue(Device, pipe, &pipe->BulkOutQueue, UdeClientEvtBulkOutQueueReady, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateLock(Device, &pipe->BulkOutLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Queue = pipe->BulkOutQueue;
    return status;
}

VOID UdeClientEvtInterruptInQueueReady(WDFQUEUE Queue, WDFCONTEXT Context) {
    if (ReadyContext(Queue, "interrupt-IN") == NULL) {
        return;
    }
    PumpInterruptIn((PPIPE_CONTEXT)Context);
}

VOID UdeClientEvtBulkOutQueueReady(WDFQUEUE Queue, WDFCONTEXT Context) {
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Context;
    if (ReadyContext(Queue, "bulk-OUT") == NULL) {
        return;
    }
    if (pipe->DataOutChannel != UDE_NO_CHANNEL) {
        (void)SignalPipeWorker(pipe, UdeWorkerDataOut);
    }
}

VOID UdeClientEvtBulkInQueueReady(WDFQUEUE Queue, WDFCONTEXT Context) {
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)Context;
    if (ReadyContext(Queue, "bulk-IN") == NULL || pipe->DataInChannel == UDE_NO_CHANNEL) {
        return;
    }
    (void)SignalPipeWorker(pipe, UdeWorkerBulkIn);
    // Nothing lent to the module: no completion is coming to move received data into the nodes, so
    // this request's arrival does it. Read without the pool lock, which the completion side holds
    // while it copies.
    if (InterlockedCompareExchange(&pipe->InFlight[UdeKindDataIn], 0, 0) == 0) {
        MoveRxDataToBulkNodes(pipe);
    }
    (void)SignalPipeWorker(pipe, UdeWorkerDataRxPost);
}

VOID UdeClientEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "stop on queue %p request %p flags 0x%x", Queue, Request,
                ActionFlags);
}

VOID UdeDeletePipeObjects(PPIPE_CONTEXT Pipe) {
    WDFQUEUE queues[3] = {Pipe->InterruptInQueue, Pipe->BulkInQueue, Pipe->BulkOutQueue};
    for (WDFQUEUE queue : queues) {
        if (queue != NULL) {
            WdfObjectDelete(queue);
        }
    }
    WDFSPINLOCK locks[3] = {Pipe->NotificationLock, Pipe->BulkInLock, Pipe->BulkOutLock};
    for (WDFSPINLOCK lock : locks) {
        if (lock != NULL) {
            WdfObjectDelete(lock);
        }
    }
    for (ULONG kind = 0; kind < UdeKindCount; kind++) {
        if (Pipe->PendingLock[kind] != NULL) {
            WdfObjectDelete(Pipe->PendingLock[kind]);
        }
    }
}
