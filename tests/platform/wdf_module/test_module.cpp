// A framework driver built as its own shared module, as the deliverables are, for the test of the PnP
// manager's module loading: it binds to PCI\VEN_1AB4&DEV_7002 (inf/test_wdf_module.inf), creates its
// device with a symbolic link and answers one IOCTL with the number of times its DriverEntry ran in
// this load of the module.
#include <wdf.h>

namespace {

ULONG g_driverEntries = 0;

// A driver's own system thread creates a memory object without a parent: it belongs to the driver
// and goes when the driver unloads.
KSTART_ROUTINE ModuleThread;
VOID ModuleThread(PVOID Context) {
    (void)Context;
    WDFMEMORY memory = nullptr;
    (void)WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x646F4D54 /* "TMod" */, 64, &memory,
                          nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void CreateMemoryOnOwnThread() {
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ModuleThread,
                                         nullptr))) {
        return;
    }
    PVOID thread = nullptr;
    if (NT_SUCCESS(
            ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(handle);
}

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ModuleIoDeviceControl;
VOID ModuleIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                           size_t InputBufferLength, ULONG IoControlCode) {
    (void)Queue;
    (void)OutputBufferLength;
    (void)InputBufferLength;
    (void)IoControlCode;
    PULONG out = nullptr;
    NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), reinterpret_cast<PVOID*>(&out), nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    CreateMemoryOnOwnThread();
    *out = g_driverEntries;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(ULONG));
}

EVT_WDF_DRIVER_DEVICE_ADD ModuleDeviceAdd;
NTSTATUS ModuleDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    (void)Driver;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\WdfTestModule");
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.EvtIoDeviceControl = ModuleIoDeviceControl;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    g_driverEntries++;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ModuleDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}
