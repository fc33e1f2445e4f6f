// One layer of a device stack as the PnP, power and I/O managers see it: a physical device object
// (the PCI bus's PDO of a function, or a framework driver's child PDO) at the bottom, a framework
// function device object above it. The PnP manager drives the layers through these calls, on the
// device node's own PnP/power thread at PASSIVE_LEVEL; the I/O manager hands them IRPs.
#pragma once

#include <wdf.h>

#include <string>
#include <vector>

#include "io_irp.h"

namespace plat::pci {
struct Address;
}

namespace pnp {

class DevNode;
class Sddl;

// What a bus reports about one of its children.
struct PdoIdentity {
    std::u16string deviceId;  // "<enumerator>\<device>"
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // in the default locale
    std::u16string location;
    LCID locale = 0x409;
};

// The device capabilities of a stack: the bus's values, adjusted by the drivers above.
struct Capabilities {
    bool lockSupported = false;
    bool ejectSupported = false;
    bool removable = false;
    bool dockDevice = false;
    bool uniqueId = false;
    bool silentInstall = false;
    bool rawDeviceOk = false;
    bool surpriseRemovalOk = false;
    bool hardwareDisabled = false;
    bool noDisplayInUi = false;
    ULONG address = 0xFFFFFFFF;
    ULONG uiNumber = 0xFFFFFFFF;
    bool deviceD1 = false;
    bool deviceD2 = false;
    bool wakeFromD0 = false;
    bool wakeFromD1 = false;
    bool wakeFromD2 = false;
    bool wakeFromD3 = false;
    DEVICE_POWER_STATE deviceState[PowerSystemMaximum] = {};
    DEVICE_POWER_STATE deviceWake = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemWake = PowerSystemUnspecified;
    ULONG d1Latency = 0;
    ULONG d2Latency = 0;
    ULONG d3Latency = 0;

    // The CM_DEVCAP_* bits as the device list records them.
    ULONG RegistryBits() const;
};

using ResourceList = std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>;

class DeviceObject {
  public:
    DeviceObject();
    virtual ~DeviceObject();
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    PDEVICE_OBJECT wdm() { return &wdm_; }
    // The layer behind a DEVICE_OBJECT; nullptr for one that is not a layer.
    static DeviceObject* FromWdm(PDEVICE_OBJECT wdm);

    DevNode* devnode() const { return devnode_; }
    void setDevnode(DevNode* devnode) { devnode_ = devnode; }
    DeviceObject* lower() const { return lower_; }
    DeviceObject* upper() const { return upper_; }
    // Puts this layer on top of `lower`.
    void AttachTo(DeviceObject* lower);
    void Detach();
    // The top of the stack this layer belongs to.
    DeviceObject* Top();
    DeviceObject* Bottom();

    virtual bool isPdo() const = 0;
    // A name for traces ("PCI 0:3.0", "FDO of ...").
    virtual std::string label() const = 0;

    // I/O: IRP_MJ_CREATE, CLOSE, CLEANUP, DEVICE_CONTROL, INTERNAL_DEVICE_CONTROL.
    virtual void Dispatch(const io::IrpPtr& irp) = 0;
    // IRP_MN_QUERY_INTERFACE: STATUS_NOT_SUPPORTED when this layer does not answer (the query then goes
    // to the layer below).
    virtual NTSTATUS QueryInterface(const GUID& type, PINTERFACE iface, USHORT size, USHORT version,
                                    PVOID data);

    // Object-manager view.
    const std::u16string& name() const { return name_; }
    void setName(std::u16string name) { name_ = std::move(name); }
    virtual const Sddl* security() const { return nullptr; }
    virtual bool exclusive() const { return false; }

    // PDO side: identity, capabilities, resources, properties.
    virtual PdoIdentity Identity() { return {}; }
    virtual void QueryCapabilities(Capabilities* caps) { (void)caps; }
    virtual void QueryResources(ResourceList* raw, ResourceList* translated) {
        (void)raw;
        (void)translated;
    }
    // Non-string properties the bus knows (bus number, address, bus type, legacy bus type).
    virtual NTSTATUS BusProperty(DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t>* value);

    // PnP and power, called by the device node on its own thread. Start = prepare hardware and power
    // up to D0 for the first time (or after a stop).
    virtual NTSTATUS Start(const ResourceList& raw, const ResourceList& translated) = 0;
    virtual NTSTATUS PowerUp(DEVICE_POWER_STATE from) = 0;
    virtual void PowerDown(DEVICE_POWER_STATE to, SYSTEM_POWER_STATE system) = 0;
    virtual NTSTATUS QueryStop() { return STATUS_SUCCESS; }
    virtual NTSTATUS QueryRemove() { return STATUS_SUCCESS; }
    // Power down (if up) with the final D3 and release the hardware; `rebalance` keeps queues for a
    // restart.
    virtual void Stop(bool rebalance) = 0;
    virtual void SurpriseRemoved() {}
    // The device is leaving: everything after Stop (flush, clean-up); the layer is then deleted.
    virtual void Removed() = 0;
    // Deletes the layer (after Removed); the memory stays until the last Retain is released.
    virtual void DestroyLayer() = 0;
    // Keeps the layer's memory alive while a file is open on it (requests to a destroyed layer fail).
    virtual void Retain() = 0;
    virtual void Unretain() = 0;
    // Wait-wake at the bus (PDOs): armed while the stack is down, completed by the device's wake.
    virtual NTSTATUS EnableWake(SYSTEM_POWER_STATE system) {
        (void)system;
        return STATUS_NOT_SUPPORTED;
    }
    virtual void DisableWake() {}
    // The PCI function behind a PCI bus PDO (message-signalled interrupts connect to it).
    virtual bool PciFunction(plat::pci::Address* address) {
        (void)address;
        return false;
    }

  private:
    DEVICE_OBJECT wdm_;
    DevNode* devnode_ = nullptr;
    DeviceObject* lower_ = nullptr;
    DeviceObject* upper_ = nullptr;
    std::u16string name_;
};

// Completes an IRP that this layer does not handle: STATUS_INVALID_DEVICE_REQUEST at a PDO, passed
// down unchanged from an FDO.
void PassDownOrFail(DeviceObject* device, const io::IrpPtr& irp);

}  // namespace pnp
