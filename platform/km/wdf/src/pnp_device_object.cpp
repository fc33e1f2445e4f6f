// Device objects: the layers of a device stack, attached to one another bottom to top.
#include "pnp_manager.h"

#include "io_manager.h"

namespace pnp {

// Links the layers of a stack through lower and upper pointers, which Top and Bottom follow to the
// ends, and packs capabilities into registry bits. The DEVICE_OBJECT inside a layer points back to
// it through DeviceExtension, and FromWdm uses that to find the layer. The links take no lock
// here, so a stack must not change while it is walked.
ULONG Capabilities::RegistryBits() const {
    ULONG bits = 0;
    bits |= lockSupported ? 0x1 : 0;
    bits |= ejectSupported ? 0x2 : 0;
    bits |= removable ? 0x4 : 0;
    bits |= dockDevice ? 0x8 : 0;
    bits |= uniqueId ? 0x10 : 0;
    bits |= silentInstall ? 0x20 : 0;
    bits |= rawDeviceOk ? 0x40 : 0;
    bits |= surpriseRemovalOk ? 0x80 : 0;
    bits |= hardwareDisabled ? 0x100 : 0;
    bits |= noDisplayInUi ? 0x400 : 0;
    return bits;
}

//
// Layers.
//
DeviceObject::DeviceObject() {
    memset(&wdm_, 0, sizeof(wdm_));
    wdm_.Type = 3;
    wdm_.Size = sizeof(DEVICE_OBJECT);
    wdm_.DeviceExtension = this;
    wdm_.StackSize = 1;
}

DeviceObject::~DeviceObject() {
    wdm_.DeviceExtension = nullptr;
}

DeviceObject* DeviceObject::FromWdm(PDEVICE_OBJECT wdm) {
    if (wdm == nullptr || wdm->Type != 3 || wdm->DeviceExtension == nullptr) {
        return nullptr;
    }
    auto* layer = static_cast<DeviceObject*>(wdm->DeviceExtension);
    // The round trip must end at the same structure: a copy of a layer's DEVICE_OBJECT gives
    // nullptr.
    return &layer->wdm_ == wdm ? layer : nullptr;
}

void DeviceObject::AttachTo(DeviceObject* lower) {
    lower_ = lower;
    if (lower != nullptr) {
        lower->upper_ = this;
        // Attach from the bottom up: a PDO has size 1, so the layer on it gets 2.
        wdm_.StackSize = static_cast<CCHAR>(lower->wdm_.StackSize + 1);
    }
}

void DeviceObject::Detach() {
    // With A below B below C, detaching B joins A and C.
    if (lower_ != nullptr && lower_->upper_ == this) {
        lower_->upper_ = upper_;
    }
    if (upper_ != nullptr && upper_->lower_ == this) {
        upper_->lower_ = lower_;
    }
    lower_ = nullptr;
    upper_ = nullptr;
}

DeviceObject* DeviceObject::Top() {
    DeviceObject* top = this;
    while (top->upper_ != nullptr) {
        top = top->upper_;
    }
    return top;
}

DeviceObject* DeviceObject::Bottom() {
    DeviceObject* bottom = this;
    while (bottom->lower_ != nullptr) {
        bottom = bottom->lower_;
    }
    return bottom;
}

NTSTATUS DeviceObject::QueryInterface(const GUID&, PINTERFACE, USHORT, USHORT, PVOID) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DeviceObject::BusProperty(DEVICE_REGISTRY_PROPERTY, std::vector<uint8_t>*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

void PassDownOrFail(DeviceObject* device, const io::IrpPtr& irp) {
    // With no layer below, the IRP is completed here, so its sender is not left waiting.
    if (device->isPdo() || device->lower() == nullptr) {
        irp->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    io::CallDriver(device->lower(), irp);
}

}  // namespace pnp
