// The USB device emulation class extension's exported calls. Placeholder bodies until the class
// extension is built: every call fails cleanly.
#include <km/irql.h>
#include <km/usb.h>
#include <udecx.h>

extern "C" {

NTSTATUS NTAPI UdecxInitializeWdfDeviceInit(PWDFDEVICE_INIT WdfDeviceInit) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxInitializeWdfDeviceInit");
    (void)WdfDeviceInit;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxWdfDeviceAddUsbDeviceEmulation(WDFDEVICE WdfDevice, PUDECX_WDF_DEVICE_CONFIG Config) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxWdfDeviceAddUsbDeviceEmulation");
    (void)WdfDevice;
    (void)Config;
    return STATUS_NOT_IMPLEMENTED;
}

BOOLEAN NTAPI UdecxWdfDeviceTryHandleUserIoctl(WDFDEVICE UdecxWdfDevice, WDFREQUEST Request) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxWdfDeviceTryHandleUserIoctl");
    (void)UdecxWdfDevice;
    (void)Request;
    return FALSE;
}

PUDECXUSBDEVICE_INIT NTAPI UdecxUsbDeviceInitAllocate(WDFDEVICE UdecxWdfDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitAllocate");
    (void)UdecxWdfDevice;
    return nullptr;
}

VOID NTAPI UdecxUsbDeviceInitFree(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitFree");
    (void)UdecxUsbDeviceInit;
}

VOID NTAPI UdecxUsbDeviceInitSetStateChangeCallbacks(
    PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, PUDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS StateChangeCallbacks) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitSetStateChangeCallbacks");
    (void)UdecxUsbDeviceInit;
    (void)StateChangeCallbacks;
}

VOID NTAPI UdecxUsbDeviceInitSetSpeed(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                      UDECX_USB_DEVICE_SPEED UsbDeviceSpeed) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitSetSpeed");
    (void)UdecxUsbDeviceInit;
    (void)UsbDeviceSpeed;
}

VOID NTAPI UdecxUsbDeviceInitSetEndpointsType(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                              UDECX_ENDPOINT_TYPE UdecxEndpointType) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitSetEndpointsType");
    (void)UdecxUsbDeviceInit;
    (void)UdecxEndpointType;
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptor(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, PUCHAR Descriptor,
                                               USHORT DescriptorLength) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitAddDescriptor");
    (void)UdecxUsbDeviceInit;
    (void)Descriptor;
    (void)DescriptorLength;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptorWithIndex(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                        PUCHAR Descriptor, USHORT DescriptorLength,
                                                        UCHAR DescriptorIndex) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitAddDescriptorWithIndex");
    (void)UdecxUsbDeviceInit;
    (void)Descriptor;
    (void)DescriptorLength;
    (void)DescriptorIndex;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddStringDescriptor(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                     PCUNICODE_STRING String, UCHAR DescriptorIndex,
                                                     USHORT LanguageID) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitAddStringDescriptor");
    (void)UdecxUsbDeviceInit;
    (void)String;
    (void)DescriptorIndex;
    (void)LanguageID;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDeviceCreate(PUDECXUSBDEVICE_INIT* UdecxUsbDeviceInit,
                                    PWDF_OBJECT_ATTRIBUTES Attributes, UDECXUSBDEVICE* UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceCreate");
    (void)UdecxUsbDeviceInit;
    (void)Attributes;
    if (UdecxUsbDevice != nullptr) {
        *UdecxUsbDevice = nullptr;
    }
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDevicePlugIn(UDECXUSBDEVICE UdecxUsbDevice,
                                    PUDECX_USB_DEVICE_PLUG_IN_OPTIONS PlugInOptions) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDevicePlugIn");
    (void)UdecxUsbDevice;
    (void)PlugInOptions;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDevicePlugOutAndDelete(UDECXUSBDEVICE UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDevicePlugOutAndDelete");
    (void)UdecxUsbDevice;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUsbDeviceSignalFunctionWake(UDECXUSBDEVICE UdecxUsbDevice, ULONG Interface) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceSignalFunctionWake");
    (void)UdecxUsbDevice;
    (void)Interface;
    return STATUS_NOT_IMPLEMENTED;
}

PUDECXUSBENDPOINT_INIT NTAPI UdecxUsbSimpleEndpointInitAllocate(UDECXUSBDEVICE UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbSimpleEndpointInitAllocate");
    (void)UdecxUsbDevice;
    return nullptr;
}

VOID NTAPI UdecxUsbEndpointInitFree(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbEndpointInitFree");
    (void)UdecxUsbEndpointInit;
}

VOID NTAPI UdecxUsbEndpointInitSetEndpointAddress(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit,
                                                  UCHAR EndpointAddress) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbEndpointInitSetEndpointAddress");
    (void)UdecxUsbEndpointInit;
    (void)EndpointAddress;
}

VOID NTAPI UdecxUsbEndpointInitSetCallbacks(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit,
                                            PUDECX_USB_ENDPOINT_CALLBACKS EndpointCallbacks) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbEndpointInitSetCallbacks");
    (void)UdecxUsbEndpointInit;
    (void)EndpointCallbacks;
}

NTSTATUS NTAPI UdecxUsbEndpointCreate(PUDECXUSBENDPOINT_INIT* UdecxUsbEndpointInit,
                                      PWDF_OBJECT_ATTRIBUTES Attributes, UDECXUSBENDPOINT* UdecxUsbEndpoint) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbEndpointCreate");
    (void)UdecxUsbEndpointInit;
    (void)Attributes;
    if (UdecxUsbEndpoint != nullptr) {
        *UdecxUsbEndpoint = nullptr;
    }
    return STATUS_NOT_IMPLEMENTED;
}

VOID NTAPI UdecxUsbEndpointSetWdfIoQueue(UDECXUSBENDPOINT UdecxUsbEndpoint, WDFQUEUE WdfQueue) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUsbEndpointSetWdfIoQueue");
    (void)UdecxUsbEndpoint;
    (void)WdfQueue;
}

NTSTATUS NTAPI UdecxUrbRetrieveControlSetupPacket(WDFREQUEST Request,
                                                  PWDF_USB_CONTROL_SETUP_PACKET SetupPacket) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbRetrieveControlSetupPacket");
    (void)Request;
    (void)SetupPacket;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI UdecxUrbRetrieveBuffer(WDFREQUEST Request, PUCHAR* TransferBuffer, PULONG Length) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbRetrieveBuffer");
    (void)Request;
    if (TransferBuffer != nullptr) {
        *TransferBuffer = nullptr;
    }
    if (Length != nullptr) {
        *Length = 0;
    }
    return STATUS_NOT_IMPLEMENTED;
}

VOID NTAPI UdecxUrbSetBytesCompleted(WDFREQUEST Request, ULONG BytesCompleted) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbSetBytesCompleted");
    (void)Request;
    (void)BytesCompleted;
}

VOID NTAPI UdecxUrbCompleteWithNtStatus(WDFREQUEST Request, NTSTATUS Status) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbCompleteWithNtStatus");
    WdfRequestComplete(Request, Status);
}

VOID NTAPI UdecxUrbComplete(WDFREQUEST Request, USBD_STATUS UsbdStatus) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbComplete");
    WdfRequestComplete(Request, USBD_SUCCESS(UsbdStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

}  // extern "C"

namespace km::usb {

uint64_t AddControllerWatcher(ControllerWatcher watcher) {
    (void)watcher;
    return 0;
}

void RemoveControllerWatcher(uint64_t cookie) {
    (void)cookie;
}

std::vector<ControllerPtr> Controllers() {
    return {};
}

}  // namespace km::usb
