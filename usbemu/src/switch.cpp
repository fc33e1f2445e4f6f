// The execution-environment switch: the bus driver's status callback, the serialised switch between
// compositions, the teardown of a composition and the plug-in of a built device. The status callback
// runs at PASSIVE_LEVEL on a bus-driver thread that handles no further state event until it returns;
// device add and release hardware call the switch on framework threads at PASSIVE_LEVEL.
#include "wendrel.h"

namespace {

// The busy flag and the switch-done event change together under the switch lock: a caller that finds
// the switch busy finds the event already reset, so its wait ends only with the running switch.
BOOLEAN TryBeginSwitch(PWDFDEVICE_CONTEXT Context) {
    KIRQL irql;
    BOOLEAN begun = FALSE;
    KeAcquireSpinLock(&Context->SwitchLock, &irql);
    if (Context->SwitchBusy == 0) {
        KeClearEvent(&Context->SwitchDoneEvent);
        Context->SwitchBusy = 1;
        begun = TRUE;
    }
    KeReleaseSpinLock(&Context->SwitchLock, irql);
    return begun;
}

// Ends the switch unless a report dropped while it ran asks for another environment: then returns
// TRUE with the switch still held and that environment in *Next.
BOOLEAN EndSwitchOrContinue(PWDFDEVICE_CONTEXT Context, ULONG* Next) {
    KIRQL irql;
    BOOLEAN more = FALSE;
    KeAcquireSpinLock(&Context->SwitchLock, &irql);
    if (Context->Released == 0 && Context->WaitingAfterD3 == 0 &&
        Context->CurrentEnvironment != Context->SwitchedEnvironment) {
        *Next = Context->CurrentEnvironment;
        more = TRUE;
    } else {
        Context->SwitchBusy = 0;
        KeSetEvent(&Context->SwitchDoneEvent, 0, FALSE);
    }
    KeReleaseSpinLock(&Context->SwitchLock, irql);
    return more;
}

NTSTATUS Build(PWDFDEVICE_CONTEXT Context, ULONG Environment) {
    switch (Environment) {
        case MHI_EE_SBL:
            return BuildComposition1(Context);
        case MHI_EE_AMSS:
            return BuildComposition2(Context);
        case MHI_EE_FP:
            return BuildComposition7(Context);
        case 8:
            return BuildComposition8(Context);
        default:
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "environment %u has no composition", Environment);
            return STATUS_UNSUCCESSFUL;
    }
}

// One step of the switch: tear down (unless the old environment had nothing built) and build.
NTSTATUS SwitchOnce(PWDFDEVICE_CONTEXT Context, ULONG NewEnvironment, ULONG OldEnvironment,
                    BOOLEAN ThroughBus) {
    NTSTATUS status;
    Context->SwitchedEnvironment = NewEnvironment;
    if (NewEnvironment == MHI_EE_DEVICE_ERROR) {
        (void)TearDownComposition(Context, ThroughBus);
        return STATUS_SUCCESS;
    }
    if (OldEnvironment != MHI_EE_DEVICE_ERROR) {
        status = TearDownComposition(Context, ThroughBus);
        if (!NT_SUCCESS(status)) {
            // The old device is still on the port: building another would put a second one there.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "teardown failed %!STATUS!: environment %u not built",
                        status, NewEnvironment);
            return status;
        }
    }
    if (Context->Released != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return Build(Context, NewEnvironment);
}

}  // namespace

VOID OnModemStateChange(PVOID Context, ULONG Value) {
    PWDFDEVICE_CONTEXT context = (PWDFDEVICE_CONTEXT)Context;
    KIRQL irql;

    if (context == NULL) {
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "execution environment %u reported", Value);
    KeAcquireSpinLock(&context->SwitchLock, &irql);
    if (context->Released != 0) {
        // The hardware is released: nothing is built any more.
        KeReleaseSpinLock(&context->SwitchLock, irql);
        return;
    }
    context->ReportSeen = TRUE;
    if (context->CurrentEnvironment == Value && Value == MHI_EE_DEVICE_ERROR) {
        KeReleaseSpinLock(&context->SwitchLock, irql);
        return;
    }
    context->PreviousEnvironment = context->CurrentEnvironment;
    context->CurrentEnvironment = Value;
    const BOOLEAN waiting = context->WaitingAfterD3 == 1;
    const BOOLEAN changed = context->PreviousEnvironment != context->CurrentEnvironment;
    if (waiting) {
        KeSetEvent(&context->EeReportedEvent, 0, FALSE);
    }
    KeReleaseSpinLock(&context->SwitchLock, irql);
    if (!waiting && changed) {
        (void)SwitchUsbComposition(context, Value, FALSE);
    }
}

NTSTATUS SwitchUsbComposition(PWDFDEVICE_CONTEXT Context, ULONG NewEnvironment, BOOLEAN ThroughBus) {
    if (!TryBeginSwitch(Context)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "switch to %u dropped: another switch runs",
                    NewEnvironment);
        return STATUS_UDE_SWITCH_BUSY;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "switch to %u (previous %u)", NewEnvironment,
                Context->PreviousEnvironment);
    NTSTATUS status = SwitchOnce(Context, NewEnvironment, Context->PreviousEnvironment, ThroughBus);
    ULONG next = 0;
    while (EndSwitchOrContinue(Context, &next)) {
        // A report came while this switch ran and was dropped: its environment is built now, so that
        // the composition that stands is always the latest reported one.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "switch to %u reported during the last one", next);
        const ULONG old = Context->SwitchedEnvironment;
        status = SwitchOnce(Context, next, old, ThroughBus);
    }
    return status;
}

VOID UdeFreeControlQueues(PWDFDEVICE_CONTEXT Context) {
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0 || pipe->InterruptInQueue == NULL || pipe->NotificationLock == NULL) {
            continue;
        }
        WdfSpinLockAcquire(pipe->NotificationLock);
        FreeControlQueue(pipe, &pipe->NotificationList);
        FreeControlQueue(pipe, &pipe->ResponseList);
        WdfSpinLockRelease(pipe->NotificationLock);
    }
}

NTSTATUS TearDownComposition(PWDFDEVICE_CONTEXT Context, BOOLEAN ThroughBus) {
    static const ULONG stopOrder[UdeWorkerCount] = {UdeWorkerCtrlRx, UdeWorkerDataOut, UdeWorkerDataRxPost,
                                                    UdeWorkerBulkIn, UdeWorkerCtrlOut};
    static const ULONG flushOrder[UdeKindCount] = {UdeKindControlIn, UdeKindControlOut, UdeKindDataIn,
                                                   UdeKindDataOut};
    NTSTATUS status;

    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        for (ULONG role : stopOrder) {
            (void)StopPipeWorker(pipe, role);
        }
        for (ULONG kind : flushOrder) {
            if (UdeChannelOf(pipe, kind) != UDE_NO_CHANNEL) {
                UdeFlushChannel(pipe, kind, ThroughBus);
            }
        }
        ClosePipeChannels(pipe);
        ResetPipeBuffers(pipe);
        UdeFreePipePools(pipe);
    }
    UdeFreeControlQueues(Context);

    if (Context->UsbDevice != NULL) {
        status = UdecxUsbDevicePlugOutAndDelete(Context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "plug-out failed %!STATUS!", status);
            return status;
        }
        Context->UsbDevice = NULL;
        Context->ControlEndpoint = NULL;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "USB device plug-out done");
    }
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        // The endpoints are gone with the device: their queues and the pipe's locks go too, so that a
        // switch does not leave them to the device's end.
        UdeDeletePipeObjects(pipe);
        RtlZeroMemory(pipe, sizeof(*pipe));
        pipe->DeviceContext = Context;
        pipe->DataInChannel = UDE_NO_CHANNEL;
        pipe->DataOutChannel = UDE_NO_CHANNEL;
        pipe->ControlInChannel = UDE_NO_CHANNEL;
        pipe->ControlOutChannel = UDE_NO_CHANNEL;
    }
    FreeUsbDeviceInit(Context->Device);
    return STATUS_SUCCESS;
}

NTSTATUS PlugInUsbDevice(PWDFDEVICE_CONTEXT Context) {
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS options;
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(&options);
    options.Usb20PortNumber = 0;
    options.Usb30PortNumber = 2;
    NTSTATUS status = UdecxUsbDevicePlugIn(Context->UsbDevice, &options);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "plug-in on port 2 %!STATUS!", status);
    return status;
}
