// The composition builders: for each environment with a composition, the USB device init with its
// descriptors, the USB device with its control endpoint, the pipes of its functions with their
// endpoints, and the plug-in. PASSIVE_LEVEL, inside the switch.
#include "wendrel.h"

namespace {

enum EndpointKind { Interrupt, BulkIn, BulkOut };

// One function of a composition: its table entry, interface, channels and endpoints in creation order.
struct FunctionRow {
    ULONG bit;  // USBConfigMode bit in mission mode; 0 for the fixed compositions
    ULONG function;
    UCHAR interfaceNumber;
    ULONG controlOut, controlIn, dataOut, dataIn;
    UCHAR endpointCount;
    EndpointKind kinds[3];
    UCHAR addresses[3];
};

constexpr ULONG N = UDE_NO_CHANNEL;

constexpr FunctionRow kMission[] = {
    {0x001, UdeFunctionMbim, 0, 12, 13, 100, 101, 3, {Interrupt, BulkIn, BulkOut}, {0x82, 0x81, 0x01}},
    {0x004, UdeFunctionControl2, 2, 14, 15, N, N, 1, {Interrupt}, {0x83}},
    {0x008, UdeFunctionData0, 3, N, N, 0, 1, 2, {BulkIn, BulkOut}, {0x84, 0x04}},
    {0x020, UdeFunctionData4, 5, N, N, 4, 5, 2, {BulkIn, BulkOut}, {0x86, 0x06}},
    {0x040, UdeFunctionData10, 6, N, N, 10, 11, 2, {BulkIn, BulkOut}, {0x87, 0x07}},
    {0x080, UdeFunctionTrace, 7, N, N, N, 9, 1, {BulkIn}, {0x88}},
    {0x100, UdeFunctionData36, 8, N, N, 36, 37, 2, {BulkIn, BulkOut}, {0x89, 0x09}},
    {0x200, UdeFunctionData32, 9, N, N, 32, 33, 3, {BulkIn, BulkOut, Interrupt}, {0x8A, 0x0A, 0x8B}},
    {0x800, UdeFunctionHwAux, 11, N, N, N, 102, 1, {BulkIn}, {0x8D}},
};
constexpr FunctionRow kSbl = {0, UdeFunctionSbl, 4, N, N, 2, 3, 2, {BulkIn, BulkOut}, {0x85, 0x05}};
constexpr FunctionRow kSblAux = {0x400, UdeFunctionSblAux, 10,          N, N, N, 25,
                                 2,     {BulkIn, BulkOut}, {0x8C, 0x0C}};
constexpr FunctionRow kFlash = {0, UdeFunctionFlash, 12, N, N, 34, 35, 2, {BulkIn, BulkOut}, {0x8E, 0x0E}};
constexpr FunctionRow kEnv8 = {0, UdeFunctionData36, 8, N, N, 36, 37, 2, {BulkIn, BulkOut}, {0x89, 0x09}};

// Sets up one function: its pipe and endpoints. The trace function tries channel 103 first when
// TraceHW is 1 and falls back to channel 9.
NTSTATUS SetUpFunction(PWDFDEVICE_CONTEXT Context, PMHI_DEVICE_ENTRY Entry, const FunctionRow& row) {
    WDFDEVICE device = Context->Device;
    ULONG dataIn = row.dataIn;
    NTSTATUS status;

    if (row.function == UdeFunctionTrace && Context->TraceHw == 1) {
        Context->FunctionPipe[row.function] = 103;
        Context->Pipes[103].InterfaceNumber = row.interfaceNumber;
        status = SetUpPipe(device, Entry, N, N, N, 103);
        if (NT_SUCCESS(status)) {
            dataIn = 103;
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "trace function on channel 9 (103 refused)");
            // Pipe 103 keeps no channel; the next teardown clears it.
            dataIn = 9;
        }
    }
    const ULONG index = UdePipeIndex(row.controlOut, row.dataOut, dataIn);
    PPIPE_CONTEXT pipe = &Context->Pipes[index];
    Context->FunctionPipe[row.function] = index;
    pipe->InterfaceNumber = row.interfaceNumber;
    if (dataIn != 103) {
        status = SetUpPipe(device, Entry, row.controlOut, row.controlIn, row.dataOut, dataIn);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "function of interface %u not set up %!STATUS!",
                        row.interfaceNumber, status);
            return status;
        }
    }
    for (UCHAR i = 0; i < row.endpointCount; i++) {
        switch (row.kinds[i]) {
            case Interrupt:
                pipe->InterruptInAddress = row.addresses[i];
                status = CreateInterruptEndpoint(device, index);
                break;
            case BulkIn:
                pipe->BulkInAddress = row.addresses[i];
                status = CreateBulkInEndpoint(device, index);
                break;
            default:
                pipe->BulkOutAddress = row.addresses[i];
                status = CreateBulkOutEndpoint(device, index);
                break;
        }
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "endpoint 0x%02x not created %!STATUS!",
                        row.addresses[i], status);
            return status;
        }
    }
    if (row.function == UdeFunctionData32) {
        // 2,097,152 baud, one stop bit, no parity, 8 data bits.
        pipe->LineCoding.dwDTERate = 0x200000;
        pipe->LineCoding.bCharFormat = 0;
        pipe->LineCoding.bParityType = 0;
        pipe->LineCoding.bDataBits = 8;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildComposition(PWDFDEVICE_CONTEXT Context, ULONG Environment) {
    PMHI_DEVICE_ENTRY entries = NULL;
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;

    (void)Context->Interface.EnumerateDevices(&entries, &count);
    if (count == 0 || entries == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "no MHI device: nothing built");
        return STATUS_SUCCESS;
    }
    if (Environment == MHI_EE_AMSS) {
        (void)UdeClientReadUsbConfigMode(Context->Device);
    }
    Context->DeviceCount = count;
    Context->DeviceEntries = entries;
    for (ULONG n = 0; n < count; n++) {
        PMHI_DEVICE_ENTRY entry = &entries[n];
        status = InitUsbDevice(Context->Device, Environment);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = CreateUsbDevice(Context->Device, Environment);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const ULONG mode = Context->UsbConfigMode;
        switch (Environment) {
            case MHI_EE_AMSS:
                for (const FunctionRow& row : kMission) {
                    if ((mode & row.bit) != 0) {
                        status = SetUpFunction(Context, entry, row);
                        if (!NT_SUCCESS(status)) {
                            return status;
                        }
                    }
                }
                break;
            case MHI_EE_SBL:
                status = SetUpFunction(Context, entry, kSbl);
                if (NT_SUCCESS(status) && (mode & 0x400) != 0) {
                    status = SetUpFunction(Context, entry, kSblAux);
                }
                break;
            case MHI_EE_FP:
                status = SetUpFunction(Context, entry, kFlash);
                break;
            default:
                status = SetUpFunction(Context, entry, kEnv8);
                break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        UdeSignalAllWorkers(Context);
        status = PlugInUsbDevice(Context);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE,
                    "composition of environment %u built (USBConfigMode 0x%x) %!STATUS!", Environment, mode,
                    status);
    }
    return status;
}

}  // namespace

VOID UdeSignalAllWorkers(PWDFDEVICE_CONTEXT Context) {
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        if (pipe->ControlInChannel != UDE_NO_CHANNEL) {
            (void)SignalPipeWorker(pipe, UdeWorkerCtrlRx);
        }
        if (pipe->ControlOutChannel != UDE_NO_CHANNEL) {
            (void)SignalPipeWorker(pipe, UdeWorkerCtrlOut);
        }
        if (pipe->DataInChannel != UDE_NO_CHANNEL) {
            (void)SignalPipeWorker(pipe, UdeWorkerBulkIn);
            (void)SignalPipeWorker(pipe, UdeWorkerDataRxPost);
        }
        if (pipe->DataOutChannel != UDE_NO_CHANNEL) {
            (void)SignalPipeWorker(pipe, UdeWorkerDataOut);
        }
    }
}

NTSTATUS BuildComposition1(PWDFDEVICE_CONTEXT Context) {
    return BuildComposition(Context, MHI_EE_SBL);
}
NTSTATUS BuildComposition2(PWDFDEVICE_CONTEXT Context) {
    return BuildComposition(Context, MHI_EE_AMSS);
}
NTSTATUS BuildComposition7(PWDFDEVICE_CONTEXT Context) {
    return BuildComposition(Context, MHI_EE_FP);
}
NTSTATUS BuildComposition8(PWDFDEVICE_CONTEXT Context) {
    return BuildComposition(Context, 8);
}

NTSTATUS InitUsbDevice(WDFDEVICE Device, ULONG Environment) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks;
    UCHAR deviceDescriptor[UDE_DEVICE_DESCRIPTOR_LENGTH];
    UNICODE_STRING text;
    NTSTATUS status;

    context->UsbDeviceInit = UdecxUsbDeviceInitAllocate(Device);
    if (context->UsbDeviceInit == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS_INIT(&callbacks);
    callbacks.EvtUsbDeviceLinkPowerEntry = UdeClientEvtUsbDeviceLinkPowerEntry;
    callbacks.EvtUsbDeviceLinkPowerExit = UdeClientEvtUsbDeviceLinkPowerExit;
    callbacks.EvtUsbDeviceSetFunctionSuspendAndWake = UdeClientEvtUsbDeviceSetFunctionSuspendAndWake;
    UdecxUsbDeviceInitSetStateChangeCallbacks(context->UsbDeviceInit, &callbacks);
    UdecxUsbDeviceInitSetSpeed(context->UsbDeviceInit, UdecxUsbSuperSpeed);
    UdecxUsbDeviceInitSetEndpointsType(context->UsbDeviceInit, UdecxEndpointTypeSimple);

    const ULONG deviceId = context->DeviceEntries != NULL ? context->DeviceEntries[0].DeviceId : 0;
    UdeBuildDeviceDescriptor(Environment, deviceId, deviceDescriptor);
    status =
        UdecxUsbDeviceInitAddDescriptor(context->UsbDeviceInit, deviceDescriptor, sizeof(deviceDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = UdecxUsbDeviceInitAddDescriptor(context->UsbDeviceInit, (PUCHAR)UdeBosDescriptor,
                                             sizeof(UdeBosDescriptor));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = UdecxUsbDeviceInitAddDescriptorWithIndex(context->UsbDeviceInit, (PUCHAR)UdeLanguageDescriptor,
                                                      sizeof(UdeLanguageDescriptor), 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (UCHAR index = 1; index <= 3; index++) {
        RtlInitUnicodeString(&text, (PCWSTR)UdeStrings[index - 1]);
        status = UdecxUsbDeviceInitAddStringDescriptor(context->UsbDeviceInit, &text, index, 0x0409);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateUsbDevice(WDFDEVICE Device, ULONG Environment) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    const ULONG length =
        UdeBuildConfigDescriptor(Environment, context->UsbConfigMode, context->EnableRemoteWakeup, NULL, 0);
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, length, UDE_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (void)UdeBuildConfigDescriptor(Environment, context->UsbConfigMode, context->EnableRemoteWakeup, buffer,
                                   length);
    status = UdecxUsbDeviceInitAddDescriptor(context->UsbDeviceInit, buffer, (USHORT)length);
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UDECX_USBDEVICE_CONTEXT);
        status = UdecxUsbDeviceCreate(&context->UsbDeviceInit, &attributes, &context->UsbDevice);
        if (NT_SUCCESS(status)) {
            context->UsbDeviceInit = NULL;
            UdeGetUsbDeviceContext(context->UsbDevice)->Device = Device;
            status = CreateControlEndpoint(Device);
        } else {
            context->UsbDevice = NULL;
        }
    }
    ExFreePoolWithTag(buffer, UDE_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "USB device not created %!STATUS!", status);
    }
    return status;
}
