// Driver entry and device add: the framework driver object, the FDO with its name, interface,
// capabilities, power policy, default queue and the two client query interfaces, and the clean-up of
// the driver and the device. PASSIVE_LEVEL on system threads.
#include "mhi.h"

// Number given to the next device. MhiCreateDevice stores it as DeviceIndex and raises it near its
// end, so the first device gets 0 and the next 1; an add that returns early leaves the number for
// the following one.
ULONG MhiDeviceCounter = 0;

// The loader needs an exported, unmangled name. Tracing starts first so that every later step can
// log, and MhiInitDeviceTable runs before return because the framework calls MhiEvtDeviceAdd only
// once DriverEntry has succeeded.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry");

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = MhiEvtDriverContextCleanup;
    WDF_DRIVER_CONFIG_INIT(&config, MhiEvtDeviceAdd);
    // No unload callback is registered: the final clean-up hangs on the driver object itself,
    // through MhiEvtDriverContextCleanup.
    config.EvtDriverUnload = NULL;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = 0;
    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "WdfDriverCreate failed %!STATUS!", status);
        // Without a driver object its cleanup callback cannot run, so tracing has to be ended here
        // by hand.
        WPP_CLEANUP(DriverObject);
        return status;
    }
    (void)MhiInitDeviceTable();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! exit %!STATUS!", status);
    return status;
}

NTSTATUS MhiEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry");
    NTSTATUS status = MhiCreateDevice(DeviceInit);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! exit %!STATUS!", status);
    return status;
}

NTSTATUS MhiCreateDevice(PWDFDEVICE_INIT DeviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_QUERY_INTERFACE_CONFIG queryConfig;
    MHI_CLIENT_INTERFACE interfaceV1;
    MHI_CLIENT_INTERFACE_V2 interfaceV2;
    UNICODE_STRING linkName;
    UCHAR config[64];
    WDFDEVICE device;
    PDEVICE_CONTEXT context;
    NTSTATUS status;

    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
    WdfDeviceInitSetExclusive(DeviceInit, FALSE);
    WdfDeviceInitSetPowerPolicyOwnership(DeviceInit, TRUE);

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = MhiEvtDeviceD0Entry;
    pnpPower.EvtDeviceD0EntryPostInterruptsEnabled = MhiEvtDeviceD0EntryPostInterruptsEnabled;
    pnpPower.EvtDeviceD0Exit = MhiEvtDeviceD0Exit;
    pnpPower.EvtDeviceD0ExitPreInterruptsDisabled = MhiEvtDeviceD0ExitPreInterruptsDisabled;
    pnpPower.EvtDevicePrepareHardware = MhiEvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = MhiEvtDeviceReleaseHardware;
    pnpPower.EvtDeviceSelfManagedIoCleanup = MhiEvtDeviceSelfManagedIoCleanup;
    pnpPower.EvtDeviceSelfManagedIoFlush = MhiEvtDeviceSelfManagedIoFlush;
    pnpPower.EvtDeviceSelfManagedIoInit = MhiEvtDeviceSelfManagedIoInit;
    pnpPower.EvtDeviceSelfManagedIoSuspend = MhiEvtDeviceSelfManagedIoSuspend;
    pnpPower.EvtDeviceSelfManagedIoRestart = MhiEvtDeviceSelfManagedIoRestart;
    pnpPower.EvtDeviceSurpriseRemoval = MhiEvtDeviceSurpriseRemoval;
    pnpPower.EvtDeviceQueryStop = MhiEvtDeviceQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);

    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = MhiEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = MhiEvtDeviceDisarmWakeFromS0;
    policy.EvtDeviceWakeFromS0Triggered = MhiEvtDeviceWakeFromS0Triggered;
    policy.EvtDeviceArmWakeFromSx = MhiEvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromSx = MhiEvtDeviceDisarmWakeFromSx;
    policy.EvtDeviceWakeFromSxTriggered = MhiEvtDeviceWakeFromSxTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &policy);

    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = MhiEvtDeviceCleanup;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "WdfDeviceCreate failed %!STATUS!", status);
        return status;
    }
    context = MhiGetDeviceContext(device);
    RtlZeroMemory(context, sizeof(*context));
    MhiOsInitSpinLock(&context->PowerLock.Lock);
    MhiOsInitSpinLock(&context->Bhi.RegisterLock.Lock);

    RtlInitUnicodeString(&linkName, (PCWSTR)MHI_SYMBOLIC_LINK_NAME);
    status = WdfDeviceCreateSymbolicLink(device, &linkName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "symbolic link failed %!STATUS!", status);
        return status;
    }

    status = WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&context->BusInterface,
                                     sizeof(BUS_INTERFACE_STANDARD), 1, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "bus interface query failed %!STATUS!", status);
        return status;
    }
    RtlZeroMemory(config, sizeof(config));
    if (context->BusInterface.GetBusData == NULL ||
        context->BusInterface.GetBusData(context->BusInterface.Context, PCI_WHICHSPACE_CONFIG, config, 0,
                                         sizeof(config)) < sizeof(config)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "PCI configuration space read came back short");
        return STATUS_DEVICE_DATA_ERROR;
    }
    context->Device = device;
    context->VendorId = (ULONG)config[0] | ((ULONG)config[1] << 8);
    context->DeviceId = (ULONG)config[2] | ((ULONG)config[3] << 8);
    context->DeviceIndex = MhiDeviceCounter;

    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_MHI_CONTROL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "device interface failed %!STATUS!", status);
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    pnpCaps.EjectSupported = WdfFalse;
    pnpCaps.Removable = WdfFalse;
    pnpCaps.SurpriseRemovalOK = WdfTrue;
    pnpCaps.Address = 0xFFFFFFFF;
    pnpCaps.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &pnpCaps);

    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    powerCaps.WakeFromD0 = WdfTrue;
    powerCaps.WakeFromD3 = WdfTrue;
    for (ULONG s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
        powerCaps.DeviceState[s] = PowerDeviceD3;
    }
    powerCaps.DeviceWake = PowerDeviceD3;
    powerCaps.SystemWake = PowerSystemWorking;
    WdfDeviceSetPowerCapabilities(device, &powerCaps);

    (void)MhiSetPowerPolicy(device, context);

    status = MhiCreateDefaultQueue(device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "default queue failed %!STATUS!", status);
    }

    RtlZeroMemory(&interfaceV1, sizeof(interfaceV1));
    interfaceV1.Context = device;
    (void)MhiFillClientInterface(&interfaceV1);
    WDF_QUERY_INTERFACE_CONFIG_INIT(&queryConfig, (PINTERFACE)&interfaceV1, &GUID_MHI_CLIENT_INTERFACE, NULL);
    status = WdfDeviceAddQueryInterface(device, &queryConfig);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "version 1 interface failed %!STATUS!", status);
    }

    RtlZeroMemory(&interfaceV2, sizeof(interfaceV2));
    interfaceV2.Context = device;
    (void)MhiFillClientInterfaceV2(&interfaceV2);
    WDF_QUERY_INTERFACE_CONFIG_INIT(&queryConfig, (PINTERFACE)&interfaceV2, &GUID_MHI_CLIENT_INTERFACE_V2,
                                    NULL);
    status = WdfDeviceAddQueryInterface(device, &queryConfig);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "version 2 interface failed %!STATUS!", status);
    }
    MhiDeviceCounter += 1;

    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, (PCWSTR)u"PoFxCompleteDirectedPowerDown");
    context->CompleteDirectedPowerDown =
        (MHI_COMPLETE_DIRECTED_POWER_DOWN_PTR)MmGetSystemRoutineAddress(&routine);
    context->DirectedPowerEnabled = context->CompleteDirectedPowerDown != NULL ? 1 : 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "directed power %s",
                context->DirectedPowerEnabled ? "available" : "not available");
    return status;
}

VOID MhiEvtDeviceCleanup(WDFOBJECT Object) {
    WDFDEVICE device = (WDFDEVICE)Object;
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry");
    // No directed-power callback may arrive for a deleted device.
    MhiPoFxUnregister(context);
    // The engine's record outlives the FDO: it must forget the FDO's handles now.
    MhiDetachDevice(device, FALSE);
    // Cleared only after the detach; this drops the FDO's pointer and frees nothing.
    context->Controller = NULL;
    BhiReleaseImages(context);
    // The name strings are the FDO's children: the framework deletes them with it, before this call.
    context->BusPdoGuid = NULL;
    context->UdePdo = NULL;
    context->AuxPdo = NULL;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! exit");
}

// Runs when the framework deletes the driver object, after its devices are gone. Tracing ends
// last, since the steps before it may still log; WPP wants the WDM driver object, hence the
// conversion.
VOID MhiEvtDriverContextCleanup(WDFOBJECT Object) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry");
    (void)MhiFreeAllDevices();
    WPP_CLEANUP(WdfDriverWdmGetDriverObject((WDFDRIVER)Object));
}
