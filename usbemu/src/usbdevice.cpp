// The emulated USB device's endpoints (default control, interrupt IN, bulk IN, bulk OUT, each bound to
// its framework queue) and its state-change callbacks: link power entry and exit, function suspend
// and wake arming, endpoint reset; and the free of a USB device init that was never used. Endpoints
// are created at PASSIVE_LEVEL inside the switch; the class extension calls the callbacks on its own
// threads.
#include "wendrel.h"

namespace {

NTSTATUS CreateEndpoint(PWDFDEVICE_CONTEXT Context, WDFQUEUE Queue, UCHAR Address,
                        UDECXUSBENDPOINT* Endpoint) {
    UDECX_USB_ENDPOINT_CALLBACKS callbacks;
    NTSTATUS status;

    PUDECXUSBENDPOINT_INIT init = UdecxUsbSimpleEndpointInitAllocate(Context->UsbDevice);
    if (init == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UdecxUsbEndpointInitSetEndpointAddress(init, Address);
    UDECX_USB_ENDPOINT_CALLBACKS_INIT(&callbacks, UdeClientEvtUsbEndpointReset);
    UdecxUsbEndpointInitSetCallbacks(init, &callbacks);
    status = UdecxUsbEndpointCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, Endpoint);
    if (NT_SUCCESS(status)) {
        UdecxUsbEndpointSetWdfIoQueue(*Endpoint, Queue);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "endpoint 0x%02x not created %!STATUS!", Address, status);
    }
    if (init != NULL) {
        UdecxUsbEndpointInitFree(init);
    }
    return status;
}

}  // namespace

NTSTATUS CreateControlEndpoint(WDFDEVICE Device) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    WDFQUEUE queue = NULL;
    NTSTATUS status = CreateControlQueue(Device, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateEndpoint(context, queue, 0, &context->ControlEndpoint);
}

NTSTATUS CreateInterruptEndpoint(WDFDEVICE Device, ULONG PipeIndex) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    PPIPE_CONTEXT pipe = &context->Pipes[PipeIndex];
    WDFQUEUE queue = NULL;
    NTSTATUS status = CreateInterruptInQueue(Device, PipeIndex, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateEndpoint(context, queue, pipe->InterruptInAddress, &pipe->InterruptInEndpoint);
}

NTSTATUS CreateBulkInEndpoint(WDFDEVICE Device, ULONG PipeIndex) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    PPIPE_CONTEXT pipe = &context->Pipes[PipeIndex];
    WDFQUEUE queue = NULL;
    NTSTATUS status = CreateBulkInQueue(Device, PipeIndex, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateEndpoint(context, queue, pipe->BulkInAddress, &pipe->BulkInEndpoint);
}

NTSTATUS CreateBulkOutEndpoint(WDFDEVICE Device, ULONG PipeIndex) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    PPIPE_CONTEXT pipe = &context->Pipes[PipeIndex];
    WDFQUEUE queue = NULL;
    NTSTATUS status = CreateBulkOutQueue(Device, PipeIndex, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CreateEndpoint(context, queue, pipe->BulkOutAddress, &pipe->BulkOutEndpoint);
}

VOID FreeUsbDeviceInit(WDFDEVICE Device) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    if (context->UsbDeviceInit != NULL) {
        UdecxUsbDeviceInitFree(context->UsbDeviceInit);
        context->UsbDeviceInit = NULL;
    }
}

NTSTATUS UdeClientEvtUsbDeviceLinkPowerEntry(WDFDEVICE UdecxWdfDevice, UDECXUSBDEVICE UdecxUsbDevice) {
    UNREFERENCED_PARAMETER(UdecxWdfDevice);
    UNREFERENCED_PARAMETER(UdecxUsbDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtUsbDeviceLinkPowerExit(WDFDEVICE UdecxWdfDevice, UDECXUSBDEVICE UdecxUsbDevice,
                                            UDECX_USB_DEVICE_WAKE_SETTING WakeSetting) {
    UNREFERENCED_PARAMETER(UdecxUsbDevice);
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(UdecxWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! wake setting %d", (int)WakeSetting);
    if (context->EnableRemoteWakeup == 0) {
        return STATUS_SUCCESS;
    }
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        if (WakeSetting == UdeUsbDeviceWakeEnabled || WakeSetting == UdeUsbDeviceWakeNotApplicable) {
            (void)InterlockedCompareExchange(&pipe->WakeArmed, 1, 0);
        } else if (WakeSetting == UdeUsbDeviceWakeDisabled) {
            (void)InterlockedCompareExchange(&pipe->WakeArmed, 0, 1);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtUsbDeviceSetFunctionSuspendAndWake(WDFDEVICE UdecxWdfDevice,
                                                        UDECXUSBDEVICE UdecxUsbDevice, ULONG Interface,
                                                        UDECX_USB_DEVICE_FUNCTION_POWER FunctionPower) {
    UNREFERENCED_PARAMETER(UdecxUsbDevice);
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(UdecxWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! interface %u power %d", Interface,
                (int)FunctionPower);
    if (context->EnableRemoteWakeup == 0) {
        return STATUS_SUCCESS;
    }
    PPIPE_CONTEXT pipe = NULL;
    if (Interface <= 1) {
        if (context->Pipes[12].Valid != 0) {
            pipe = &context->Pipes[12];
        }
    } else {
        for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
            if (context->Pipes[index].Valid != 0 && context->Pipes[index].InterfaceNumber == Interface) {
                pipe = &context->Pipes[index];
                break;
            }
        }
    }
    if (pipe == NULL) {
        return STATUS_SUCCESS;
    }
    if (FunctionPower == UdecxUsbDeviceFunctionSuspendedCanWake) {
        (void)InterlockedCompareExchange(&pipe->WakeArmed, 1, 0);
    } else {
        (void)InterlockedCompareExchange(&pipe->WakeArmed, 0, 1);
    }
    return STATUS_SUCCESS;
}

VOID UdeClientEvtUsbEndpointReset(UDECXUSBENDPOINT UdecxUsbEndpoint, WDFREQUEST Request) {
    UNREFERENCED_PARAMETER(UdecxUsbEndpoint);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}
