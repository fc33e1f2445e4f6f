// WDFDEVICE: a framework device, which is both an object of the framework and a layer of a device
// stack (a function device object, or a child PDO of a bus driver). It runs the framework's PnP and
// power sequences for its driver's callbacks, owns the device's queues, interrupts, links, interfaces
// and query interfaces, and for the stack's power-policy owner the S0-idle and wake policy.
//
// PnP and power entry points run on the device node's thread at PASSIVE_LEVEL; I/O entry points on
// the sender's thread.
#pragma once

#include <km/kernel.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fx_object.h"
#include "pnp_device.h"
#include "pnp_manager.h"
#include "pnp_security.h"

namespace fx {
class Device;
class Queue;
class Interrupt;
class IoTarget;

// A class extension that a device was initialised for (the USB device emulation class extension): it
// sees the IRPs that reach the device before its queues do, and the device's start and stop. Its
// calls come on the sender's thread (Dispatch) and the PnP thread (the others).
class ClassExtension {
  public:
    virtual ~ClassExtension() = default;
    // True when the extension took the IRP (it completes it).
    virtual bool Dispatch(const io::IrpPtr& irp) = 0;
    // The device has started (D0 entered, self-managed I/O initialised, queues running).
    virtual void Started() = 0;
    // The device stops, is surprise-removed or removed (the first of these after a start), or is deleted:
    // before its queues are held for good.
    virtual void Stopping() = 0;
};
}  // namespace fx

// The device initialisation record (EvtDriverDeviceAdd's, or a PDO's from WdfPdoInitAllocate).
struct WDFDEVICE_INIT {
    bool isPdo = false;
    pnp::DevNode* devnode = nullptr;  // an FDO's node
    fx::Device* parent = nullptr;     // a PDO's parent FDO
    fx::Driver* driver = nullptr;

    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    ULONG characteristics = 0;
    bool exclusive = false;
    WDF_TRI_STATE powerPolicyOwner = WdfUseDefault;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_POWER_POLICY_EVENT_CALLBACKS policy{};
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    std::optional<WDF_OBJECT_ATTRIBUTES> requestAttributes;
    std::optional<WDF_FILEOBJECT_CONFIG> fileConfig;
    std::optional<WDF_OBJECT_ATTRIBUTES> fileAttributes;
    std::u16string name;
    std::optional<pnp::Sddl> security;

    // Child identity.
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    struct Text {
        std::u16string description;
        std::u16string location;
    };
    std::map<LCID, Text> texts;
    LCID defaultLocale = 0x409;
    bool allowForwarding = false;
    WDF_PDO_EVENT_CALLBACKS pdoCallbacks{};

    // UdecxInitializeWdfDeviceInit was called: the device is to be an emulated USB host controller.
    bool udecx = false;
};

namespace fx {

class Device : public Object, public pnp::DeviceObject, public pnp::PowerPolicy {
  public:
    explicit Device(WDFDEVICE_INIT* init);
    ~Device() override;

    static Device* FromHandle(WDFDEVICE handle, const char* call) {
        return Object::From<Device>(handle, Type::Device, call);
    }
    WDFDEVICE wdf() { return static_cast<WDFDEVICE>(handle()); }

    // Construction after Init: sync lock, default I/O target, name, links.
    NTSTATUS Create(WDFDEVICE_INIT* init);

    // The object side.
    SyncLock* ownSyncLock() override { return syncLock_.get(); }
    Driver* owner() const { return driver_; }
    bool isPdoDevice() const { return isPdo_; }
    Device* parentDevice() const { return parent_; }
    bool powerPolicyOwner() const { return powerPolicyOwner_; }
    const WDF_PNPPOWER_EVENT_CALLBACKS& pnpCallbacks() const { return pnp_; }
    WDF_DEVICE_IO_TYPE ioType() const { return ioType_; }
    DEVICE_TYPE deviceType() const { return deviceType_; }
    bool allowsForwarding() const { return allowForwarding_; }
    const std::optional<WDF_OBJECT_ATTRIBUTES>& requestAttributes() const { return requestAttributes_; }

    // The class extension (set once, during device add).
    bool initializedForUdecx() const { return udecx_; }
    void SetClassExtension(std::shared_ptr<ClassExtension> extension);
    ClassExtension* classExtension() const { return extension_.get(); }

    // The layer side.
    bool isPdo() const override { return isPdo_; }
    std::string label() const override;
    void Dispatch(const io::IrpPtr& irp) override;
    NTSTATUS QueryInterface(const GUID& type, PINTERFACE iface, USHORT size, USHORT version,
                            PVOID data) override;
    const pnp::Sddl* security() const override { return security_ ? &*security_ : nullptr; }
    bool exclusive() const override { return exclusive_; }
    pnp::PdoIdentity Identity() override;
    void QueryCapabilities(pnp::Capabilities* caps) override;
    NTSTATUS BusProperty(DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t>* value) override;
    NTSTATUS Start(const pnp::ResourceList& raw, const pnp::ResourceList& translated) override;
    NTSTATUS PowerUp(DEVICE_POWER_STATE from) override;
    void PowerDown(DEVICE_POWER_STATE to, SYSTEM_POWER_STATE system) override;
    NTSTATUS QueryStop() override;
    NTSTATUS QueryRemove() override;
    void Stop(bool rebalance) override;
    void SurpriseRemoved() override;
    void Removed() override;
    void DestroyLayer() override { Delete(); }
    void Retain() override { Object::Reference(); }
    void Unretain() override { Object::Dereference(); }
    NTSTATUS EnableWake(SYSTEM_POWER_STATE system) override;
    void DisableWake() override;

    // The policy side (meaningful on the stack's power-policy owner).
    void ArmForWake(bool forIdle, SYSTEM_POWER_STATE system) override;
    void StackPowered(bool d0) override;
    NTSTATUS Reference(bool waitForD0) override;
    void Release() override;
    void WakeCompleted(NTSTATUS status) override;
    DEVICE_POWER_STATE StateForSystem(SYSTEM_POWER_STATE system) override;
    bool UpOnResume() override;

    // The power-policy owner of this device's stack (this device, or the one above/below it).
    pnp::PowerPolicy* StackPolicy();
    bool inD0() const { return d0_.load(std::memory_order_acquire); }
    bool startedOnce() const { return prepared_.load(std::memory_order_acquire); }

    // Framework calls.
    NTSTATUS AssignS0Idle(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings);
    NTSTATUS AssignSxWake(const WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS& settings);
    NTSTATUS StopIdle(bool waitForD0, PVOID tag);
    void ResumeIdle(PVOID tag);
    NTSTATUS IndicateWake(NTSTATUS status);
    void SetPnpCaps(const WDF_DEVICE_PNP_CAPABILITIES& caps);
    void SetPowerCaps(const WDF_DEVICE_POWER_CAPABILITIES& caps);
    NTSTATUS CreateLink(const std::u16string& link);
    NTSTATUS CreateInterface(const GUID& guid, const std::u16string& reference);
    NTSTATUS AddQueryInterface(const WDF_QUERY_INTERFACE_CONFIG& config);
    void SetBusInformation(const PNP_BUS_INFORMATION& info) { busInfo_ = info; }
    std::optional<PNP_BUS_INFORMATION> busInformation() const { return busInfo_; }
    void SetFailed(WDF_DEVICE_FAILED_ACTION action);

    // Queues.
    void AddQueue(Queue* queue);
    void RemoveQueue(Queue* queue);
    NTSTATUS SetDefaultQueue(Queue* queue);
    Queue* defaultQueue() const { return defaultQueue_; }
    NTSTATUS ConfigureDispatching(Queue* queue, WDF_REQUEST_TYPE type);
    IoTarget* ioTarget() const { return ioTarget_; }

    // Interrupts.
    void AddInterrupt(Interrupt* interrupt);
    void RemoveInterrupt(Interrupt* interrupt);
    std::vector<Interrupt*> Interrupts();
    // Counts interrupt objects created with the same raw descriptor (their message numbers).
    ULONG NextMessageFor(const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw);
    bool inPrepareOrAdd() const { return inPrepareOrAdd_; }
    bool preparing() const { return preparing_; }

    // Child list (FDOs).
    struct Child {
        Device* pdo;
        enum class State { Pending, Present, Missing } state;
        pnp::DevNode* node = nullptr;
    };
    NTSTATUS AddChild(Device* child);
    void LockChildren();
    void UnlockChildren();
    Device* NextChild(Device* previous, ULONG flags);
    NTSTATUS MarkChildMissing(Device* child);
    // For the manager: the children to remove (missing and reported) and to report (pending).
    void TakeChildChanges(std::vector<Child>* removed, std::vector<Device*>* added);
    void ChildReported(Device* child, pnp::DevNode* node);
    // A child that could not be reported yet (another device with its instance path still exists).
    void ChildDeferred(Device* child);
    // EvtDeviceReportedMissing of a child PDO, before the PnP manager removes it.
    void ReportedMissing();
    void ChildGone(Device* child);
    pnp::DevNode* NodeOfChild(Device* child);

    // The device key, driver key and Parameters paths.
    NTSTATUS RegistryKeyPath(ULONG type, std::string* path);

  protected:
    void Dispose() override;
    bool needsPassiveDispose() const override { return true; }

  private:
    struct QueryInterfaceEntry {
        GUID type;
        std::vector<uint8_t> stored;
        WDF_QUERY_INTERFACE_CONFIG config;
    };

    NTSTATUS PrepareHardware(const pnp::ResourceList& raw, const pnp::ResourceList& translated);
    void ReleaseHardware();
    void HoldQueues(bool purge);
    void ResumeQueues();
    NTSTATUS ConnectInterrupts();
    void DisconnectInterrupts();
    void HandleCreate(const io::IrpPtr& irp);
    void HandleCloseOrCleanup(const io::IrpPtr& irp);
    void ArmIdleTimer();
    void IdleTimerFired(uint64_t generation);
    void RequestPowerUp();
    DEVICE_POWER_STATE IdleState();
    pnp::DeviceObject* StackBottom();

    Driver* driver_;
    bool isPdo_;
    Device* parent_;
    DEVICE_TYPE deviceType_;
    ULONG characteristics_;
    bool exclusive_;
    bool powerPolicyOwner_;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp_;
    WDF_POWER_POLICY_EVENT_CALLBACKS policy_;
    WDF_DEVICE_IO_TYPE ioType_;
    std::optional<WDF_OBJECT_ATTRIBUTES> requestAttributes_;
    std::optional<WDF_FILEOBJECT_CONFIG> fileConfig_;
    std::optional<WDF_OBJECT_ATTRIBUTES> fileAttributes_;
    std::optional<pnp::Sddl> security_;
    pnp::PdoIdentity identity_;
    std::map<LCID, WDFDEVICE_INIT::Text> texts_;
    bool allowForwarding_;
    WDF_PDO_EVENT_CALLBACKS pdoCallbacks_;
    bool udecx_;
    std::shared_ptr<ClassExtension> extension_;
    std::atomic<bool> extensionStarted_{false};  // Started() told and Stopping() not yet
    void ExtensionStopping();

    std::unique_ptr<SyncLock> syncLock_;
    IoTarget* ioTarget_ = nullptr;
    std::vector<std::u16string> links_;
    std::vector<std::u16string> interfaces_;

    std::mutex mutex_;  // queues, interrupts, query interfaces, children, power counters
    std::vector<Queue*> queues_;
    Queue* defaultQueue_ = nullptr;
    std::map<WDF_REQUEST_TYPE, Queue*> dispatch_;
    std::vector<Interrupt*> interrupts_;
    std::unique_ptr<km::InterruptThread> interruptThread_;
    bool msiConnected_ = false;
    std::vector<QueryInterfaceEntry> queryInterfaces_;
    std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnpCaps_;
    std::optional<WDF_DEVICE_POWER_CAPABILITIES> powerCaps_;
    std::optional<PNP_BUS_INFORMATION> busInfo_;

    std::vector<Child> children_;
    int childLockDepth_ = 0;
    bool childrenChanged_ = false;
    std::condition_variable_any childLockCv_;
    std::recursive_mutex childLock_;

    // PnP and power state.
    std::atomic<bool> d0_{false};
    std::atomic<bool> prepared_{false};
    bool selfManagedIoInitialized_ = false;
    bool inPrepareOrAdd_ = true;
    bool preparing_ = false;
    std::atomic<bool> removed_{false};  // read by I/O dispatch while PnP removes the device
    pnp::ResourceList raw_;
    pnp::ResourceList translated_;
    WDFCMRESLIST rawList_ = nullptr;
    WDFCMRESLIST translatedList_ = nullptr;

    // Power policy (power-policy owner).
    std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idle_;
    std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wake_;
    long powerReferences_ = 0;
    uint64_t idleGeneration_ = 0;
    bool upRequested_ = false;
    bool leftD0_ = false;  // the stack has begun to leave D0 (d0_ may still be set) and is not up again
    std::condition_variable_any d0Cv_;
    enum class Armed { None, S0, Sx } armed_ = Armed::None;
    bool wakeTriggered_ = false;

    // Wait-wake at the bus (PDOs).
    bool waitWakePending_ = false;
};

// The device whose handle drivers pass; bug check for a handle of another type.
inline Device* DeviceOf(WDFDEVICE device, const char* call) {
    return Device::FromHandle(device, call);
}

// Traces "EvtName" calls of a device for tests that record callback order.
void TraceCallback(Device* device, const char* callback);

}  // namespace fx
