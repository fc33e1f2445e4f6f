// The USB device emulation class extension's exported calls: argument checks, IRQL rules and object
// lifetimes; the work is in udecx_controller.cpp and udecx_device.cpp.
#include <km/irql.h>

#include <new>

#include "udecx_internal.h"

namespace {

std::shared_ptr<udecx::Controller> ControllerOf(WDFDEVICE device, const char* call) {
    fx::Device* fxDevice = fx::DeviceOf(device, call);
    auto* controller = dynamic_cast<udecx::Controller*>(fxDevice->classExtension());
    if (controller == nullptr) {
        fx::Violation(call, "device %p has no USB device emulation (UdecxWdfDeviceAddUsbDeviceEmulation)",
                      static_cast<void*>(device));
    }
    return controller->shared_from_this();
}

UDECXUSBDEVICE_INIT* DeviceInitOf(PUDECXUSBDEVICE_INIT init, const char* call) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, call);
    if (init == nullptr || init->magic != UDECXUSBDEVICE_INIT::kMagic) {
        fx::Violation(call, "invalid USB device init %p", static_cast<void*>(init));
    }
    return init;
}

UDECXUSBENDPOINT_INIT* EndpointInitOf(PUDECXUSBENDPOINT_INIT init, const char* call) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, call);
    if (init == nullptr || init->magic != UDECXUSBENDPOINT_INIT::kMagic) {
        fx::Violation(call, "invalid endpoint init %p", static_cast<void*>(init));
    }
    return init;
}

bool AttributesForChild(PWDF_OBJECT_ATTRIBUTES attributes) {
    return fx::AttributesValid(attributes) && (attributes == nullptr || attributes->ParentObject == nullptr);
}

NTSTATUS AddDescriptor(UDECXUSBDEVICE_INIT* init, PUCHAR descriptor, USHORT length, UCHAR index) {
    if (descriptor == nullptr || length < 2 || descriptor[0] > length) {
        return STATUS_INVALID_PARAMETER;
    }
    init->descriptors[{descriptor[1], index, udecx::kAnyLanguage}] =
        std::vector<uint8_t>(descriptor, descriptor + length);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

//
// Controller.
//
NTSTATUS NTAPI UdecxInitializeWdfDeviceInit(PWDFDEVICE_INIT WdfDeviceInit) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxInitializeWdfDeviceInit");
    if (WdfDeviceInit == nullptr) {
        fx::Violation("UdecxInitializeWdfDeviceInit", "NULL device init");
    }
    WdfDeviceInit->udecx = true;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UdecxWdfDeviceAddUsbDeviceEmulation(WDFDEVICE WdfDevice, PUDECX_WDF_DEVICE_CONFIG Config) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxWdfDeviceAddUsbDeviceEmulation");
    fx::Device* device = fx::DeviceOf(WdfDevice, "UdecxWdfDeviceAddUsbDeviceEmulation");
    if (!device->initializedForUdecx() || device->classExtension() != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Config == nullptr || Config->Size != sizeof(UDECX_WDF_DEVICE_CONFIG) ||
        Config->NumberOfUsb20Ports + Config->NumberOfUsb30Ports == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto controller = std::make_shared<udecx::Controller>(device, *Config);
    device->SetClassExtension(controller);
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI UdecxWdfDeviceTryHandleUserIoctl(WDFDEVICE UdecxWdfDevice, WDFREQUEST Request) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxWdfDeviceTryHandleUserIoctl");
    std::shared_ptr<udecx::Controller> controller =
        ControllerOf(UdecxWdfDevice, "UdecxWdfDeviceTryHandleUserIoctl");
    fx::Request* request = fx::Request::FromHandle(Request, "UdecxWdfDeviceTryHandleUserIoctl");
    return controller->HandleUserIoctl(request) ? TRUE : FALSE;
}

//
// USB device inits.
//
PUDECXUSBDEVICE_INIT NTAPI UdecxUsbDeviceInitAllocate(WDFDEVICE UdecxWdfDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceInitAllocate");
    std::shared_ptr<udecx::Controller> controller =
        ControllerOf(UdecxWdfDevice, "UdecxUsbDeviceInitAllocate");
    auto* init = new (std::nothrow) UDECXUSBDEVICE_INIT();
    if (init == nullptr) {
        return nullptr;
    }
    init->controller = controller;
    udecx::CountInit(1);
    return init;
}

VOID NTAPI UdecxUsbDeviceInitFree(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit) {
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitFree");
    init->magic = 0;
    delete init;
    udecx::CountInit(-1);
}

VOID NTAPI UdecxUsbDeviceInitSetStateChangeCallbacks(
    PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, PUDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS StateChangeCallbacks) {
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitSetStateChangeCallbacks");
    if (StateChangeCallbacks == nullptr ||
        StateChangeCallbacks->Size != sizeof(UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS)) {
        fx::Violation("UdecxUsbDeviceInitSetStateChangeCallbacks", "callbacks of a wrong size");
    }
    init->callbacks = *StateChangeCallbacks;
}

VOID NTAPI UdecxUsbDeviceInitSetSpeed(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                      UDECX_USB_DEVICE_SPEED UsbDeviceSpeed) {
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitSetSpeed");
    if (UsbDeviceSpeed < UdecxUsbLowSpeed || UsbDeviceSpeed > UdecxUsbSuperSpeed) {
        fx::Violation("UdecxUsbDeviceInitSetSpeed", "speed %d is not a UDECX_USB_DEVICE_SPEED",
                      UsbDeviceSpeed);
    }
    init->speed = UsbDeviceSpeed;
}

VOID NTAPI UdecxUsbDeviceInitSetEndpointsType(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                              UDECX_ENDPOINT_TYPE UdecxEndpointType) {
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitSetEndpointsType");
    if (UdecxEndpointType != UdecxEndpointTypeSimple && UdecxEndpointType != UdecxEndpointTypeDynamic) {
        fx::Violation("UdecxUsbDeviceInitSetEndpointsType", "type %d is not a UDECX_ENDPOINT_TYPE",
                      UdecxEndpointType);
    }
    init->endpointsType = UdecxEndpointType;
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptor(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, PUCHAR Descriptor,
                                               USHORT DescriptorLength) {
    return AddDescriptor(DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitAddDescriptor"), Descriptor,
                         DescriptorLength, 0);
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptorWithIndex(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                        PUCHAR Descriptor, USHORT DescriptorLength,
                                                        UCHAR DescriptorIndex) {
    return AddDescriptor(DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitAddDescriptorWithIndex"),
                         Descriptor, DescriptorLength, DescriptorIndex);
}

NTSTATUS NTAPI UdecxUsbDeviceInitAddStringDescriptor(PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                     PCUNICODE_STRING String, UCHAR DescriptorIndex,
                                                     USHORT LanguageID) {
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(UdecxUsbDeviceInit, "UdecxUsbDeviceInitAddStringDescriptor");
    if (String == nullptr || (String->Length & 1) != 0 || String->Length > 252 ||
        (String->Length != 0 && String->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(2 + String->Length));
    bytes.push_back(USB_STRING_DESCRIPTOR_TYPE);
    for (USHORT i = 0; i < String->Length / 2; i++) {
        bytes.push_back(static_cast<uint8_t>(String->Buffer[i] & 0xFF));
        bytes.push_back(static_cast<uint8_t>(String->Buffer[i] >> 8));
    }
    init->descriptors[{USB_STRING_DESCRIPTOR_TYPE, DescriptorIndex, LanguageID}] = std::move(bytes);
    return STATUS_SUCCESS;
}

//
// USB devices.
//
NTSTATUS NTAPI UdecxUsbDeviceCreate(PUDECXUSBDEVICE_INIT* UdecxUsbDeviceInit,
                                    PWDF_OBJECT_ATTRIBUTES Attributes, UDECXUSBDEVICE* UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceCreate");
    if (UdecxUsbDevice != nullptr) {
        *UdecxUsbDevice = nullptr;
    }
    if (UdecxUsbDeviceInit == nullptr || UdecxUsbDevice == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UDECXUSBDEVICE_INIT* init = DeviceInitOf(*UdecxUsbDeviceInit, "UdecxUsbDeviceCreate");
    if (!AttributesForChild(Attributes)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (init->endpointsType != UdecxEndpointTypeSimple) {
        return STATUS_NOT_SUPPORTED;
    }
    auto state = std::make_shared<udecx::DeviceState>(init->controller, *init);
    auto* object = new udecx::UsbDeviceObject(state);
    NTSTATUS status = object->Init(init->controller->device(), Attributes);
    if (!NT_SUCCESS(status)) {
        object->Delete();
        return status;
    }
    state->SetHandle(object->wdf());
    init->magic = 0;
    delete init;
    udecx::CountInit(-1);
    *UdecxUsbDeviceInit = nullptr;
    *UdecxUsbDevice = object->wdf();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UdecxUsbDevicePlugIn(UDECXUSBDEVICE UdecxUsbDevice,
                                    PUDECX_USB_DEVICE_PLUG_IN_OPTIONS PlugInOptions) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDevicePlugIn");
    auto* object = udecx::UsbDeviceObject::FromHandle(UdecxUsbDevice, "UdecxUsbDevicePlugIn");
    if (PlugInOptions == nullptr || PlugInOptions->Size != sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::shared_ptr<udecx::DeviceState>& state = object->state();
    std::shared_ptr<udecx::Controller> controller = state->controller();
    if (controller == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A SuperSpeed device takes a USB 3.0 port (numbered after the USB 2.0 ports), any other device a
    // USB 2.0 port; 0 takes the first port of that kind.
    unsigned first;
    unsigned count;
    ULONG asked;
    if (state->speed() == UdecxUsbSuperSpeed) {
        first = controller->usb20Ports() + 1;
        count = controller->usb30Ports();
        asked = PlugInOptions->Usb30PortNumber;
    } else {
        first = 1;
        count = controller->usb20Ports();
        asked = PlugInOptions->Usb20PortNumber;
    }
    if (count == 0 || (asked != 0 && (asked < first || asked >= first + count))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (asked != 0) {
        return state->PlugIn(asked);
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    for (unsigned port = first; port < first + count; port++) {
        status = state->PlugIn(port);
        if (NT_SUCCESS(status) || state->plug() != udecx::DeviceState::Plug::Unplugged) {
            break;
        }
    }
    return status;
}

NTSTATUS NTAPI UdecxUsbDevicePlugOutAndDelete(UDECXUSBDEVICE UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDevicePlugOutAndDelete");
    auto* object = udecx::UsbDeviceObject::FromHandle(UdecxUsbDevice, "UdecxUsbDevicePlugOutAndDelete");
    (void)object->state()->Detach(true);
    object->Delete();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UdecxUsbDeviceSignalFunctionWake(UDECXUSBDEVICE UdecxUsbDevice, ULONG Interface) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbDeviceSignalFunctionWake");
    auto* object = udecx::UsbDeviceObject::FromHandle(UdecxUsbDevice, "UdecxUsbDeviceSignalFunctionWake");
    return object->state()->SignalFunctionWake(Interface);
}

//
// Endpoints.
//
PUDECXUSBENDPOINT_INIT NTAPI UdecxUsbSimpleEndpointInitAllocate(UDECXUSBDEVICE UdecxUsbDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbSimpleEndpointInitAllocate");
    auto* object = udecx::UsbDeviceObject::FromHandle(UdecxUsbDevice, "UdecxUsbSimpleEndpointInitAllocate");
    auto* init = new (std::nothrow) UDECXUSBENDPOINT_INIT();
    if (init == nullptr) {
        return nullptr;
    }
    init->device = object->state();
    init->owner = object;
    object->Reference();  // the init keeps its device object
    udecx::CountInit(1);
    return init;
}

VOID NTAPI UdecxUsbEndpointInitFree(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit) {
    UDECXUSBENDPOINT_INIT* init = EndpointInitOf(UdecxUsbEndpointInit, "UdecxUsbEndpointInitFree");
    init->owner->Dereference();
    init->magic = 0;
    delete init;
    udecx::CountInit(-1);
}

VOID NTAPI UdecxUsbEndpointInitSetEndpointAddress(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit,
                                                  UCHAR EndpointAddress) {
    EndpointInitOf(UdecxUsbEndpointInit, "UdecxUsbEndpointInitSetEndpointAddress")->address = EndpointAddress;
}

VOID NTAPI UdecxUsbEndpointInitSetCallbacks(PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit,
                                            PUDECX_USB_ENDPOINT_CALLBACKS EndpointCallbacks) {
    UDECXUSBENDPOINT_INIT* init = EndpointInitOf(UdecxUsbEndpointInit, "UdecxUsbEndpointInitSetCallbacks");
    if (EndpointCallbacks == nullptr || EndpointCallbacks->Size != sizeof(UDECX_USB_ENDPOINT_CALLBACKS)) {
        fx::Violation("UdecxUsbEndpointInitSetCallbacks", "callbacks of a wrong size");
    }
    init->callbacks = *EndpointCallbacks;
}

NTSTATUS NTAPI UdecxUsbEndpointCreate(PUDECXUSBENDPOINT_INIT* UdecxUsbEndpointInit,
                                      PWDF_OBJECT_ATTRIBUTES Attributes, UDECXUSBENDPOINT* UdecxUsbEndpoint) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UdecxUsbEndpointCreate");
    if (UdecxUsbEndpoint != nullptr) {
        *UdecxUsbEndpoint = nullptr;
    }
    if (UdecxUsbEndpointInit == nullptr || UdecxUsbEndpoint == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UDECXUSBENDPOINT_INIT* init = EndpointInitOf(*UdecxUsbEndpointInit, "UdecxUsbEndpointCreate");
    if (!AttributesForChild(Attributes)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (init->device->plug() != udecx::DeviceState::Plug::Unplugged) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* endpoint = new udecx::EndpointObject(init->device, init->address, init->callbacks);
    NTSTATUS status = endpoint->Init(init->owner, Attributes);
    if (NT_SUCCESS(status)) {
        status = init->device->AddEndpoint(endpoint);
    }
    if (!NT_SUCCESS(status)) {
        endpoint->Delete();
        return status;
    }
    init->owner->Dereference();
    init->magic = 0;
    delete init;
    udecx::CountInit(-1);
    *UdecxUsbEndpointInit = nullptr;
    *UdecxUsbEndpoint = endpoint->wdf();
    return STATUS_SUCCESS;
}

VOID NTAPI UdecxUsbEndpointSetWdfIoQueue(UDECXUSBENDPOINT UdecxUsbEndpoint, WDFQUEUE WdfQueue) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUsbEndpointSetWdfIoQueue");
    auto* endpoint = udecx::EndpointObject::FromHandle(UdecxUsbEndpoint, "UdecxUsbEndpointSetWdfIoQueue");
    fx::Queue* queue = fx::Queue::FromHandle(WdfQueue, "UdecxUsbEndpointSetWdfIoQueue");
    std::shared_ptr<udecx::Controller> controller = endpoint->device()->controller();
    if (controller == nullptr || queue->device() != controller->device()) {
        fx::Violation("UdecxUsbEndpointSetWdfIoQueue", "queue %p is not a queue of the controller's device",
                      static_cast<void*>(WdfQueue));
    }
    endpoint->device()->SetEndpointQueue(endpoint, queue);
}

//
// URBs.
//
NTSTATUS NTAPI UdecxUrbRetrieveControlSetupPacket(WDFREQUEST Request,
                                                  PWDF_USB_CONTROL_SETUP_PACKET SetupPacket) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbRetrieveControlSetupPacket");
    udecx::UrbContext* context = udecx::UrbOf(Request, nullptr, "UdecxUrbRetrieveControlSetupPacket");
    if (SetupPacket == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const km::usb::Urb& urb = *context->urb;
    if (urb.type != km::usb::TransferType::Control) {
        return STATUS_INVALID_PARAMETER;
    }
    SetupPacket->Packet.bm.Byte = urb.setup.bmRequestType;
    SetupPacket->Packet.bRequest = urb.setup.bRequest;
    SetupPacket->Packet.wValue.Value = urb.setup.wValue;
    SetupPacket->Packet.wIndex.Value = urb.setup.wIndex;
    SetupPacket->Packet.wLength = urb.setup.wLength;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UdecxUrbRetrieveBuffer(WDFREQUEST Request, PUCHAR* TransferBuffer, PULONG Length) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbRetrieveBuffer");
    udecx::UrbContext* context = udecx::UrbOf(Request, nullptr, "UdecxUrbRetrieveBuffer");
    if (TransferBuffer == nullptr || Length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    km::usb::Urb& urb = *context->urb;
    if (urb.buffer.empty()) {
        *TransferBuffer = nullptr;
        *Length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    *TransferBuffer = urb.buffer.data();
    *Length = static_cast<ULONG>(urb.buffer.size());
    return STATUS_SUCCESS;
}

VOID NTAPI UdecxUrbSetBytesCompleted(WDFREQUEST Request, ULONG BytesCompleted) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbSetBytesCompleted");
    udecx::UrbContext* context = udecx::UrbOf(Request, nullptr, "UdecxUrbSetBytesCompleted");
    km::usb::Urb& urb = *context->urb;
    if (BytesCompleted > urb.buffer.size()) {
        fx::DriverError("UdecxUrbSetBytesCompleted: %u bytes for a transfer of %zu", BytesCompleted,
                        urb.buffer.size());
        BytesCompleted = static_cast<ULONG>(urb.buffer.size());
    }
    urb.actualLength = BytesCompleted;
}

VOID NTAPI UdecxUrbCompleteWithNtStatus(WDFREQUEST Request, NTSTATUS Status) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbCompleteWithNtStatus");
    udecx::UrbContext* context = udecx::UrbOf(Request, nullptr, "UdecxUrbCompleteWithNtStatus");
    context->urb->status = Status;
    context->urb->usbdStatus = udecx::UsbdStatusOf(Status);
    WdfRequestComplete(Request, Status);
}

VOID NTAPI UdecxUrbComplete(WDFREQUEST Request, USBD_STATUS UsbdStatus) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "UdecxUrbComplete");
    udecx::UrbContext* context = udecx::UrbOf(Request, nullptr, "UdecxUrbComplete");
    NTSTATUS status = udecx::NtStatusOf(UsbdStatus);
    context->urb->status = status;
    context->urb->usbdStatus = UsbdStatus;
    WdfRequestComplete(Request, status);
}

}  // extern "C"
