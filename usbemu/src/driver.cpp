// Driver entry and device add: the framework driver, the device with its name, link, security and
// host-controller interface, the class extension's USB device emulation, power policy, the binding to
// the bus driver's MHI client interface and the first composition; the forwarding of IOCTLs the class
// extension does not take, the USB capability query, and the clean-up of the driver and the device.
// PASSIVE_LEVEL on framework threads.
#include "wendrel.h"

// {146FED19-EB71-42A7-B3EB-3875DEA61D92} and the four capabilities answered with no data.
static const GUID kCapabilityWithData = {
    0x146FED19, 0xEB71, 0x42A7, {0xB3, 0xEB, 0x38, 0x75, 0xDE, 0xA6, 0x1D, 0x92}};
static const GUID kCapabilitiesWithoutData[4] = {
    {0xF4563183, 0xD66E, 0x42BD, {0xBD, 0x53, 0x1A, 0xC7, 0xB0, 0x4C, 0xD5, 0x9D}},
    {0x755C630D, 0xC8A0, 0x4765, {0x94, 0x6F, 0x90, 0xCC, 0x70, 0x38, 0x56, 0xA4}},
    {0x81A885A6, 0xF239, 0x42A2, {0x83, 0x97, 0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53}},
    {0x8A2F776C, 0x9BD0, 0x4F29, {0x97, 0x71, 0xC7, 0xA3, 0x88, 0x46, 0xD4, 0xC7}},
};

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath) {
    RTL_OSVERSIONINFOW version;
    WDF_DRIVER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFDRIVER driver = NULL;
    NTSTATUS status;

    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    UdePoolType = NonPagedPool;
    if (NT_SUCCESS(RtlGetVersion(&version)) &&
        (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
        UdePoolType = NonPagedPoolNx;
    }

    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! entry");

    WDF_DRIVER_CONFIG_INIT(&config, UdeClientEvtDeviceAdd);
    config.EvtDriverUnload = NULL;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = UDE_POOL_TAG;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDFDRIVER_UDECXMBIM_CONTEXT);
    attributes.EvtCleanupCallback = UdeClientEvtDriverContextCleanup;
    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "WdfDriverCreate failed %!STATUS!", status);
        WPP_CLEANUP(DriverObject);
        return status;
    }
    PWDFDRIVER_UDECXMBIM_CONTEXT driverContext = UdeGetDriverContext(driver);
    InitializeListHead(&driverContext->List);
    KeInitializeSpinLock(&driverContext->Lock);
    driverContext->Count = 0;
    return STATUS_SUCCESS;
}

VOID UdeClientEvtDriverContextCleanup(WDFOBJECT DriverObject) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");
    WPP_CLEANUP(WdfDriverWdmGetDriverObject((WDFDRIVER)DriverObject));
}

NTSTATUS UdeClientCreateDevice(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFDEVICE* Device) {
    WCHAR nameBuffer[UDE_DEVICE_NAME_BYTES / sizeof(WCHAR)];
    WCHAR linkBuffer[UDE_LINK_NAME_BYTES / sizeof(WCHAR)];
    UNICODE_STRING name;
    UNICODE_STRING link;
    NTSTATUS status;
    ULONG n = 0;

    *Device = NULL;
    for (;; n++) {
        if (n == 0xFFFFFFFF) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        status = RtlStringCbPrintfW(nameBuffer, sizeof(nameBuffer), (PCWSTR)u"%ws%d",
                                    (PCWSTR)UDE_DEVICE_NAME_PREFIX, (int)n);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        RtlInitUnicodeString(&name, nameBuffer);
        status = WdfDeviceInitAssignName(DeviceInit, &name);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = WdfDeviceCreate(&DeviceInit, Attributes, Device);
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%ws taken", nameBuffer);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        break;
    }
    status = RtlStringCbPrintfW(linkBuffer, sizeof(linkBuffer), (PCWSTR)u"%ws%d",
                                (PCWSTR)UDE_LINK_NAME_PREFIX, (int)n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitUnicodeString(&link, linkBuffer);
    status = WdfDeviceCreateSymbolicLink(*Device, &link);
    if (NT_SUCCESS(status)) {
        UdeGetDeviceContext(*Device)->NameNumber = n;
    }
    return status;
}

NTSTATUS UdeClientBindBus(PWDFDEVICE_CONTEXT Context) {
    NTSTATUS status;
    ULONG environment = 0;
    KIRQL irql;

    status = WdfFdoQueryForInterface(Context->Device, &GUID_MHI_CLIENT_INTERFACE_V2,
                                     (PINTERFACE)&Context->Interface, sizeof(MHI_CLIENT_INTERFACE_V2),
                                     MHI_CLIENT_INTERFACE_VERSION_2, NULL);
    if (!NT_SUCCESS(status)) {
        WDF_MEMORY_DESCRIPTOR output;
        ULONG_PTR returned = 0;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "no client query interface %!STATUS!: IOCTL", status);
        RtlZeroMemory(&Context->Interface, sizeof(Context->Interface));
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &Context->Interface, sizeof(MHI_CLIENT_INTERFACE_V2));
        status = WdfIoTargetSendIoctlSynchronously(Context->LowerTarget, NULL, IOCTL_MHI_GET_INTERFACE_V2,
                                                   NULL, &output, NULL, &returned);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE,
                        "no client interface %!STATUS!: the device runs unbound", status);
            RtlZeroMemory(&Context->Interface, sizeof(Context->Interface));
            return STATUS_SUCCESS;
        }
    }
    // A record that is not the version-2 interface, or lacks an operation this driver calls, is no
    // interface to run on.
    if (Context->Interface.Size != sizeof(MHI_CLIENT_INTERFACE_V2) ||
        Context->Interface.EnumerateDevices == NULL || Context->Interface.GetDataWindow == NULL ||
        Context->Interface.OpenChannel == NULL || Context->Interface.ResetChannelAsync == NULL ||
        Context->Interface.RegisterStatusCallback == NULL || Context->Interface.CloseChannel == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE,
                    "client interface of size %u incomplete: the device runs unbound",
                    Context->Interface.Size);
        RtlZeroMemory(&Context->Interface, sizeof(Context->Interface));
        return STATUS_SUCCESS;
    }
    Context->InterfaceObtained = TRUE;

    PMHI_DEVICE_ENTRY entries = NULL;
    ULONG count = 0;
    (void)Context->Interface.EnumerateDevices(&entries, &count);
    if (count != 1 || entries == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "%u MHI devices: exactly one is needed", count);
        return STATUS_UNSUCCESSFUL;
    }
    Context->DeviceCount = count;
    Context->DeviceEntries = entries;

    MHI_STATUS result =
        Context->Interface.RegisterStatusCallback(entries, 0, OnModemStateChange, &environment, Context);
    if (result != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "status callback not registered: %u", result);
        return STATUS_UNSUCCESSFUL;
    }
    // A report may have come on a bus-driver thread as soon as the callback was registered: it is
    // newer than the environment returned here, and its own switch builds it.
    KeAcquireSpinLock(&Context->SwitchLock, &irql);
    const BOOLEAN reported = Context->ReportSeen;
    if (!reported) {
        Context->CurrentEnvironment = environment;
    }
    const ULONG current = Context->CurrentEnvironment;
    KeReleaseSpinLock(&Context->SwitchLock, irql);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "bound: environment %u%s", current,
                reported ? " (reported meanwhile)" : "");
    if (!reported) {
        (void)SwitchUsbComposition(Context, current, FALSE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    UDECX_WDF_DEVICE_CONFIG udecxConfig;
    UNICODE_STRING sddl;
    UNICODE_STRING reference;
    WDFDEVICE device = NULL;
    NTSTATUS status;
    UNREFERENCED_PARAMETER(Driver);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! entry");
    WdfDeviceInitSetPowerPolicyOwnership(DeviceInit, TRUE);

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = UdeClientEvtDeviceD0Entry;
    pnpPower.EvtDeviceD0EntryPostInterruptsEnabled = UdeClientEvtDeviceD0EntryPostInterruptsEnabled;
    pnpPower.EvtDeviceD0Exit = UdeClientEvtDeviceD0Exit;
    pnpPower.EvtDeviceD0ExitPreInterruptsDisabled = UdeClientEvtDeviceD0ExitPreInterruptsDisabled;
    pnpPower.EvtDevicePrepareHardware = UdeClientEvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = UdeClientEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &attributes);

    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, WDF_NO_EVENT_CALLBACK, WDF_NO_EVENT_CALLBACK,
                               WDF_NO_EVENT_CALLBACK);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

    RtlInitUnicodeString(&sddl, (PCWSTR)UDE_DEVICE_SDDL);
    status = WdfDeviceInitAssignSDDLString(DeviceInit, &sddl);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "SDDL not assigned %!STATUS!", status);
        return status;
    }
    status = UdecxInitializeWdfDeviceInit(DeviceInit);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "UdecxInitializeWdfDeviceInit failed %!STATUS!", status);
        return status;
    }
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDFDEVICE_CONTEXT);
    attributes.EvtCleanupCallback = UdeClientEvtDeviceCleanup;
    status = UdeClientCreateDevice(DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "device not created %!STATUS!", status);
        return status;
    }
    RtlInitUnicodeString(&reference, (PCWSTR)UDE_HOST_CONTROLLER_REFERENCE);
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, &reference);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "host-controller interface failed %!STATUS!", status);
        return status;
    }

    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(device);
    context->Device = device;
    context->LowerTarget = WdfDeviceGetIoTarget(device);
    UdeClientSetDefaultParameters(context);
    context->Released = 0;
    context->WaitingAfterD3 = 0;
    KeInitializeEvent(&context->EeReportedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&context->SwitchDoneEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&context->SwitchLock);
    KeInitializeSpinLock(&context->RetainedLock);
    InitializeListHead(&context->RetainedList);
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        context->Pipes[index].DeviceContext = context;
        context->Pipes[index].DataInChannel = UDE_NO_CHANNEL;
        context->Pipes[index].DataOutChannel = UDE_NO_CHANNEL;
        context->Pipes[index].ControlInChannel = UDE_NO_CHANNEL;
        context->Pipes[index].ControlOutChannel = UDE_NO_CHANNEL;
    }
    context->DeviceCount = 0;
    context->DeviceEntries = NULL;
    context->CurrentEnvironment = 0;
    context->PreviousEnvironment = 0;

    UDECX_WDF_DEVICE_CONFIG_INIT(&udecxConfig, UdeClientEvtQueryUsbCapability);
    udecxConfig.NumberOfUsb20Ports = 1;
    udecxConfig.NumberOfUsb30Ports = 1;
    status = UdecxWdfDeviceAddUsbDeviceEmulation(device, &udecxConfig);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "USB device emulation not added %!STATUS!", status);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.PowerManaged = WdfFalse;
    queueConfig.EvtIoDeviceControl = UdeClientEvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &context->DefaultQueue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "default queue failed %!STATUS!", status);
        return status;
    }

    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    powerCaps.DeviceD2 = WdfTrue;
    powerCaps.WakeFromD2 = WdfTrue;
    powerCaps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    powerCaps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    powerCaps.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    powerCaps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    powerCaps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    powerCaps.DeviceWake = PowerDeviceD2;
    powerCaps.SystemWake = PowerSystemWorking;
    powerCaps.IdealDxStateForSx = PowerDeviceMaximum;
    WdfDeviceSetPowerCapabilities(device, &powerCaps);

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceD2;
    idle.Enabled = WdfTrue;
    idle.IdleTimeoutType = SystemManagedIdleTimeout;
    status = WdfDeviceAssignS0IdleSettings(device, &idle);
    if (status == STATUS_POWER_STATE_INVALID) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
        idle.IdleTimeoutType = DriverManagedIdleTimeout;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "idle settings failed %!STATUS!", status);
            return status;
        }
    }

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    pnpCaps.Removable = WdfFalse;
    pnpCaps.SurpriseRemovalOK = WdfFalse;
    WdfDeviceSetPnpCapabilities(device, &pnpCaps);

    (void)UdeClientReadParameters(device);
    (void)UdeClientReadUsbConfigMode(device);

    status = UdeClientBindBus(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! exit %!STATUS!", status);
    return status;
}

VOID UdeClientEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                 size_t InputBufferLength, ULONG IoControlCode) {
    WDF_REQUEST_SEND_OPTIONS options;
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    if (UdecxWdfDeviceTryHandleUserIoctl(device, Request)) {
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "IOCTL 0x%x to the bus driver", IoControlCode);
    WdfRequestFormatRequestUsingCurrentType(Request);
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(device), &options)) {
        NTSTATUS status = WdfRequestGetStatus(Request);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "IOCTL 0x%x not sent %!STATUS!", IoControlCode, status);
        WdfRequestComplete(Request, status);
    }
}

NTSTATUS UdeClientAnswerUsbCapability(const GUID* Capability, ULONG OutputLength, PVOID Output,
                                      PULONG ResultLength) {
    if (Capability == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (RtlCompareMemory(Capability, &kCapabilityWithData, sizeof(GUID)) == sizeof(GUID)) {
        static const UCHAR answer[10] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
        if (OutputLength < sizeof(answer) || Output == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(Output, answer, sizeof(answer));
        if (ResultLength != NULL) {
            *ResultLength = sizeof(answer);
        }
        return STATUS_SUCCESS;
    }
    for (const GUID& known : kCapabilitiesWithoutData) {
        if (RtlCompareMemory(Capability, &known, sizeof(GUID)) == sizeof(GUID)) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS UdeClientEvtQueryUsbCapability(WDFDEVICE UdecxWdfDevice, PGUID CapabilityType,
                                        ULONG OutputBufferLength, PVOID OutputBuffer, PULONG ResultLength) {
    UNREFERENCED_PARAMETER(UdecxWdfDevice);
    return UdeClientAnswerUsbCapability(CapabilityType, OutputBufferLength, OutputBuffer, ResultLength);
}

VOID UdeClientEvtDeviceCleanup(WDFOBJECT Device) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext((WDFDEVICE)Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");
    UdeFreeControlQueues(context);
    FreeUsbDeviceInit((WDFDEVICE)Device);
    if (context->RetainedList.Flink != NULL) {
        UdeReleaseAllRetained(context);
    }
}
