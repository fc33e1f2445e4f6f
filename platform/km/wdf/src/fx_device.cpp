// WDFDEVICE and WDFDEVICE_INIT: device initialisation and creation, names, links, device interfaces,
// capabilities, registry keys, query interfaces, dispatch of arriving IRPs to the device's queues and
// the framework's handling of create, clean-up and close. PASSIVE_LEVEL unless noted.
#include "fx_device.h"

#include <plat/registry.h>
#include <plat/strings.h>
#include <plat/trace.h>

#include <cstring>

#include "fx_driver.h"
#include "fx_interrupt.h"
#include "fx_io.h"
#include "fx_registry.h"
#include "io_manager.h"

#ifndef STATUS_INVALID_PARAMETER_2
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#endif

namespace fx {

// The label is built only when tracing is on, so a callback costs no string work otherwise.
void TraceCallback(Device* device, const char* callback) {
    if (plat::trace::Enabled()) {
        plat::trace::Emit("wdf", 5, 0, device->label() + " " + callback);
    }
}

// Copies every setting the device needs out of init, since WdfDeviceCreate deletes a PDO's init
// once the device exists. An ownership of WdfUseDefault becomes true for an FDO and false for a
// PDO; an explicit WdfTrue or WdfFalse wins in both cases.
Device::Device(WDFDEVICE_INIT* init)
    : Object(Type::Device),
      driver_(init->driver),
      isPdo_(init->isPdo),
      parent_(init->parent),
      deviceType_(init->deviceType),
      characteristics_(init->characteristics),
      exclusive_(init->exclusive),
      powerPolicyOwner_(init->powerPolicyOwner == WdfUseDefault ? !init->isPdo
                                                                : init->powerPolicyOwner == WdfTrue),
      pnp_(init->pnp),
      policy_(init->policy),
      ioType_(init->ioType),
      requestAttributes_(init->requestAttributes),
      fileConfig_(init->fileConfig),
      fileAttributes_(init->fileAttributes),
      security_(init->security),
      texts_(init->texts),
      allowForwarding_(init->allowForwarding),
      pdoCallbacks_(init->pdoCallbacks),
      udecx_(init->udecx) {
    identity_.deviceId = init->deviceId;
    identity_.instanceId = init->instanceId;
    identity_.hardwareIds = init->hardwareIds;
    identity_.compatibleIds = init->compatibleIds;
    identity_.locale = init->defaultLocale;
    // The description and location come from the default locale. When that locale has no text, the
    // first entry of the map stands in for it; with no texts at all both fields stay as they were.
    auto text = texts_.find(init->defaultLocale);
    if (text == texts_.end() && !texts_.empty()) {
        text = texts_.begin();
    }
    if (text != texts_.end()) {
        identity_.description = text->second.description;
        identity_.location = text->second.location;
    }
    PDEVICE_OBJECT wdmDevice = wdm();
    wdmDevice->DriverObject = driver_ != nullptr ? driver_->wdm() : nullptr;
    wdmDevice->DeviceType = deviceType_;
    wdmDevice->Characteristics = characteristics_;
    wdmDevice->Flags =
        (ioType_ == WdfDeviceIoDirect ? DO_DIRECT_IO : DO_BUFFERED_IO) | (exclusive_ ? DO_EXCLUSIVE : 0);
    // DeviceExtension is an untyped pointer and Device has several bases, whose addresses can
    // differ. The cast fixes which one is stored, so code that reads it back must cast to
    // pnp::DeviceObject* and not to Device*.
    wdmDevice->DeviceExtension = static_cast<pnp::DeviceObject*>(this);
}

Device::~Device() = default;

// Second half of the construction, holding the steps that can fail. It does not roll back after a
// failure: WdfDeviceCreate deletes the device, and Dispose undoes the steps that were reached by
// testing each one separately.
NTSTATUS Device::Create(WDFDEVICE_INIT* init) {
    // syncLock_ exists only for device scope. In other scopes it stays null, and HandleCreate
    // hands that null to SyncGuard. The argument is true when callbacks are to run at passive
    // level.
    if (synchronizationScope() == WdfSynchronizationScopeDevice) {
        syncLock_ = std::make_unique<SyncLock>(executionLevel() == WdfExecutionLevelPassive);
    }
    if (!init->name.empty()) {
        NTSTATUS status = io::RegisterDeviceName(init->name, this);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The name is stored only after its registration succeeded, because Dispose unregisters
        // whatever name() holds. Stored earlier, a collision would end with this device
        // unregistering a name that belongs to another one.
        setName(init->name);
    } else if (isPdo_) {
        // An unnamed PDO gets a generated name. Failing to register it does not fail the creation,
        // unlike a name that the driver chose; the PDO then simply stays unnamed.
        std::u16string name = io::AutoDeviceName(nullptr);
        if (NT_SUCCESS(io::RegisterDeviceName(name, this))) {
            setName(name);
        }
    }
    // An FDO joins an existing stack: it attaches above the current top, then becomes the node's
    // function and, if it owns power policy, the node's policy. The capabilities are recomputed
    // last, when this layer is already in place. None of this applies to a PDO, whose init needs
    // no devnode.
    if (!isPdo_) {
        pnp::DevNode* node = init->devnode;
        AttachTo(node->top());
        setDevnode(node);
        node->AttachFunction(this);
        if (powerPolicyOwner_) {
            node->setPolicy(this);
        }
        node->RecomputeCapabilities();
    }
    // Built after AttachTo, because lower() has no device to name before that. A PDO has nothing
    // below it in its stack, so its target gets null.
    ioTarget_ = new IoTarget(this, isPdo_ ? nullptr : lower());
    NTSTATUS status = ioTarget_->Init(this, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return STATUS_SUCCESS;
}

std::string Device::label() const {
    std::string kind = isPdo_ ? "PDO" : "FDO";
    // Until the device has a devnode, the device ID serves in place of the instance path.
    std::string where =
        devnode() != nullptr ? devnode()->instancePath() : plat::Utf16ToUtf8(identity_.deviceId);
    return kind + " " + where;
}

// Once there is a devnode its answer counts, even when it is null or another layer. The device's
// own ownership flag decides only before that.
pnp::PowerPolicy* Device::StackPolicy() {
    if (devnode() != nullptr) {
        return devnode()->policy();
    }
    return powerPolicyOwner_ ? this : nullptr;
}

pnp::DeviceObject* Device::StackBottom() {
    return Bottom();
}

//
// Dispatch of IRPs that reach this layer.
//
void Device::Dispatch(const io::IrpPtr& irp) {
    switch (irp->major) {
        case IRP_MJ_CREATE:
            HandleCreate(irp);
            return;
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            HandleCloseOrCleanup(irp);
            return;
        default:
            break;
    }
    // Create, clean-up and close were handled above, so a handle that is still open can be closed
    // after removal with success. Other IRPs are refused from here on.
    if (removed_) {
        irp->Complete(STATUS_NO_SUCH_DEVICE, 0);
        return;
    }
    // The extension sees the IRP before the queues do. A result of true means it has taken the IRP
    // over, which must then not be touched again here.
    if (extension_ != nullptr && extension_->Dispatch(irp)) {
        return;
    }
    // Major codes without a case below keep WdfRequestTypeOther. ConfigureDispatching does not
    // accept that type, so such IRPs go to the default queue or, without one, down the stack.
    WDF_REQUEST_TYPE type = WdfRequestTypeOther;
    switch (irp->major) {
        case IRP_MJ_READ:
            type = WdfRequestTypeRead;
            break;
        case IRP_MJ_WRITE:
            type = WdfRequestTypeWrite;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            type = WdfRequestTypeDeviceControl;
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            type = WdfRequestTypeDeviceControlInternal;
            break;
        default:
            break;
    }
    Queue* queue = nullptr;
    {
        // A queue configured for the type wins over the default one: with reads mapped to queue A
        // and default queue B, a read goes to A and a write to B. The reference is taken under the
        // lock, so that the queue cannot be removed and freed between the lookup and Enqueue,
        // which runs unlocked.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dispatch_.find(type);
        queue = it != dispatch_.end() ? it->second : defaultQueue_;
        if (queue != nullptr) {
            queue->Reference();
        }
    }
    if (queue == nullptr) {
        pnp::PassDownOrFail(this, irp);
        return;
    }
    auto* request = new Request(this, irp);
    // The device is the request's parent. If Init fails, both the request and the queue reference
    // are given up before the IRP completes, and the sender sees STATUS_INSUFFICIENT_RESOURCES
    // whatever the actual status was.
    NTSTATUS status = request->Init(this, requestAttributes_ ? &*requestAttributes_ : nullptr);
    if (!NT_SUCCESS(status)) {
        request->Delete();
        queue->Dereference();
        irp->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    queue->Enqueue(request);
    queue->Dereference();
}

// Create requests skip the queues and go straight to EvtDeviceFileCreate. Without that callback
// the create succeeds at once.
void Device::HandleCreate(const io::IrpPtr& irp) {
    if (removed_) {
        irp->Complete(STATUS_NO_SUCH_DEVICE, 0);
        return;
    }
    if (!fileConfig_ || fileConfig_->EvtDeviceFileCreate == nullptr) {
        // A driver may configure clean-up or close callbacks without a create callback, and these
        // need a file object to be called with. If it cannot be set up, the create still succeeds;
        // fxFile is then not set and HandleCloseOrCleanup skips the callbacks.
        if (fileConfig_ && irp->file != nullptr) {
            auto* file = new FileObject(irp->file);
            if (NT_SUCCESS(file->Init(this, fileAttributes_ ? &*fileAttributes_ : nullptr))) {
                irp->file->fxFile = file->wdf();
            } else {
                file->Delete();
            }
        }
        irp->Complete(STATUS_SUCCESS, 0);
        return;
    }
    auto* file = new FileObject(irp->file);
    NTSTATUS status = file->Init(this, fileAttributes_ ? &*fileAttributes_ : nullptr);
    if (!NT_SUCCESS(status)) {
        file->Delete();
        irp->Complete(status, 0);
        return;
    }
    // The link is made before the callback runs, since the later clean-up and close find the
    // framework's file object only through fxFile.
    if (irp->file != nullptr) {
        irp->file->fxFile = file->wdf();
    }
    auto* request = new Request(this, irp);
    status = request->Init(this, requestAttributes_ ? &*requestAttributes_ : nullptr);
    if (!NT_SUCCESS(status)) {
        request->Delete();
        file->Delete();
        irp->Complete(status, 0);
        return;
    }
    // No queue hands this request out, so its state is set here to show that the driver owns it
    // and has to complete it.
    request->state = Request::State::Owned;
    // A failed create leaves no file object behind.
    irp->PushCompletion([file](io::Irp& completed) {
        // Runs when the IRP completes, whether inside the callback or much later. A successful
        // create keeps the file object until close; after a failed one fxFile is cleared before
        // the object goes, so nothing can reach it through the file.
        if (!NT_SUCCESS(completed.status)) {
            if (completed.file != nullptr) {
                completed.file->fxFile = nullptr;
            }
            file->Delete();
        }
        return true;
    });
    // The completion routine above must already be in place, because the driver may complete the
    // request inside the callback. The callback runs as this driver, under the identity of the
    // IRP's sender and, with device scope, under the device's lock.
    DriverScope scope(driver_);
    io::IdentityScope identity(irp->identity);
    SyncGuard guard(syncLock_.get());
    fileConfig_->EvtDeviceFileCreate(wdf(), request->wdf(), file->wdf());
}

// Both operations always complete with success; the conditions decide only whether the driver
// hears of them. Clean-up leaves the file object alone, while close reports it, unlinks it and
// deletes it, so the driver can still use it between the two.
void Device::HandleCloseOrCleanup(const io::IrpPtr& irp) {
    if (!removed_ && !deleting() && irp->file != nullptr && irp->file->fxFile != nullptr && fileConfig_) {
        auto* file = static_cast<FileObject*>(Object::FromHandle(irp->file->fxFile, "framework"));
        DriverScope scope(driver_);
        io::IdentityScope identity(irp->identity);
        if (irp->major == IRP_MJ_CLEANUP) {
            if (fileConfig_->EvtFileCleanup != nullptr) {
                fileConfig_->EvtFileCleanup(file->wdf());
            }
        } else {
            if (fileConfig_->EvtFileClose != nullptr) {
                fileConfig_->EvtFileClose(file->wdf());
            }
            irp->file->fxFile = nullptr;
            file->Delete();
        }
    }
    irp->Complete(STATUS_SUCCESS, 0);
}

//
// Query interfaces.
//
NTSTATUS Device::AddQueryInterface(const WDF_QUERY_INTERFACE_CONFIG& config) {
    if (config.Size != sizeof(WDF_QUERY_INTERFACE_CONFIG) || config.InterfaceType == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Forwarding goes to the parent's stack, which only a PDO has, so an FDO cannot ask for it.
    if (config.SendQueryToParentStack && !isPdo_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    QueryInterfaceEntry entry;
    entry.type = *config.InterfaceType;
    entry.config = config;
    if (!config.SendQueryToParentStack) {
        if (config.Interface == nullptr || config.Interface->Size < sizeof(INTERFACE)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Copies the whole record, Size bytes and not just the INTERFACE header, because the
        // caller's structure may be gone after this call. QueryInterface reads this copy and not
        // config.Interface.
        auto* bytes = reinterpret_cast<const uint8_t*>(config.Interface);
        entry.stored.assign(bytes, bytes + config.Interface->Size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const QueryInterfaceEntry& existing : queryInterfaces_) {
        if (existing.type == entry.type) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    queryInterfaces_.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

NTSTATUS Device::QueryInterface(const GUID& type, PINTERFACE iface, USHORT size, USHORT version, PVOID data) {
    // Works on a copy of the entry, so that mutex_ is free while driver callbacks run; one that
    // registers another interface would otherwise deadlock.
    QueryInterfaceEntry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(queryInterfaces_.begin(), queryInterfaces_.end(),
                               [&](const QueryInterfaceEntry& e) { return e.type == type; });
        if (it == queryInterfaces_.end()) {
            return STATUS_NOT_SUPPORTED;
        }
        entry = *it;
    }
    if (entry.config.SendQueryToParentStack) {
        // The parent's stack is asked from its top downwards. STATUS_NOT_SUPPORTED moves on to the
        // next layer, while any other status, including a failure, ends the search.
        pnp::DeviceObject* top = parent_ != nullptr ? parent_->Top() : nullptr;
        for (pnp::DeviceObject* layer = top; layer != nullptr; layer = layer->lower()) {
            NTSTATUS status = layer->QueryInterface(type, iface, size, version, data);
            if (status != STATUS_NOT_SUPPORTED) {
                return status;
            }
        }
        return STATUS_NOT_SUPPORTED;
    }
    auto* stored = reinterpret_cast<INTERFACE*>(entry.stored.data());
    // The provider offers one version in one size: a larger record or another version cannot be served.
    if (version != stored->Version) {
        return STATUS_NOT_SUPPORTED;
    }
    // A caller may ask for a shorter record than the stored one. On a 64-bit build INTERFACE takes
    // 32 bytes, so with 48 bytes stored a request for 40 gets the first 40 and a Size of 40, while
    // 24 or 56 is refused.
    if (size < sizeof(INTERFACE) || size > stored->Size) {
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(iface, entry.stored.data(), size);
    iface->Size = size;
    // The driver may adjust the caller's copy or refuse the request. On refusal no reference is
    // taken, although iface has already been written to. The GUID is copied because the callback
    // takes a pointer that is not const.
    if (entry.config.EvtDeviceProcessQueryInterfaceRequest != nullptr) {
        GUID copy = type;
        DriverScope scope(driver_);
        NTSTATUS status = entry.config.EvtDeviceProcessQueryInterfaceRequest(wdf(), &copy, iface, data);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The reference is taken last and through the caller's record, so it uses the function and
    // Context that the callback may have changed. Releasing it is up to the caller.
    if (iface->InterfaceReference != nullptr) {
        DriverScope scope(driver_);
        iface->InterfaceReference(iface->Context);
    }
    return STATUS_SUCCESS;
}

//
// Identity, capabilities, properties.
//
pnp::PdoIdentity Device::Identity() {
    return identity_;
}

// A PDO starts the capabilities afresh, with D0 for the working state and D3 for each sleeping
// state, hibernation and shutdown. An FDO changes what caps already holds. What the driver set is
// then laid over that, field by field.
void Device::QueryCapabilities(pnp::Capabilities* caps) {
    if (isPdo_) {
        *caps = pnp::Capabilities{};
        caps->deviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
            caps->deviceState[s] = PowerDeviceD3;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // WdfUseDefault leaves the field as it is, so a driver can clear a capability with WdfFalse as
    // well as set it.
    auto apply = [](WDF_TRI_STATE value, bool* field) {
        if (value != WdfUseDefault) {
            *field = value == WdfTrue;
        }
    };
    if (pnpCaps_) {
        const WDF_DEVICE_PNP_CAPABILITIES& p = *pnpCaps_;
        apply(p.LockSupported, &caps->lockSupported);
        apply(p.EjectSupported, &caps->ejectSupported);
        apply(p.Removable, &caps->removable);
        apply(p.DockDevice, &caps->dockDevice);
        apply(p.UniqueID, &caps->uniqueId);
        apply(p.SilentInstall, &caps->silentInstall);
        apply(p.SurpriseRemovalOK, &caps->surpriseRemovalOk);
        apply(p.HardwareDisabled, &caps->hardwareDisabled);
        apply(p.NoDisplayInUI, &caps->noDisplayInUi);
        // All bits set means that the driver gave no number. Zero is a valid address and does
        // replace the earlier value.
        if (p.Address != 0xFFFFFFFF) {
            caps->address = p.Address;
        }
        if (p.UINumber != 0xFFFFFFFF) {
            caps->uiNumber = p.UINumber;
        }
    }
    if (powerCaps_) {
        const WDF_DEVICE_POWER_CAPABILITIES& p = *powerCaps_;
        apply(p.DeviceD1, &caps->deviceD1);
        apply(p.DeviceD2, &caps->deviceD2);
        apply(p.WakeFromD0, &caps->wakeFromD0);
        apply(p.WakeFromD1, &caps->wakeFromD1);
        apply(p.WakeFromD2, &caps->wakeFromD2);
        apply(p.WakeFromD3, &caps->wakeFromD3);
        // PowerDeviceMaximum marks a state that the driver left alone. For a PDO that gives only
        // D2 for PowerSystemSleeping3, that entry becomes D2, while PowerSystemSleeping1 and the
        // others keep the D3 from above.
        for (int s = 0; s < PowerSystemMaximum; s++) {
            if (p.DeviceState[s] != PowerDeviceMaximum) {
                caps->deviceState[s] = p.DeviceState[s];
            }
        }
        if (p.DeviceWake != PowerDeviceMaximum) {
            caps->deviceWake = p.DeviceWake;
        }
        if (p.SystemWake != PowerSystemMaximum) {
            caps->systemWake = p.SystemWake;
        }
        if (p.D1Latency != 0xFFFFFFFF) {
            caps->d1Latency = p.D1Latency;
        }
        if (p.D2Latency != 0xFFFFFFFF) {
            caps->d2Latency = p.D2Latency;
        }
        if (p.D3Latency != 0xFFFFFFFF) {
            caps->d3Latency = p.D3Latency;
        }
    }
}

// Answers the properties that only the bus can know. Type, legacy type and number come from what
// the parent device set for its children; address and UI number come from the PDO's own
// capabilities. A value that was not set gives STATUS_INVALID_PARAMETER_2.
NTSTATUS Device::BusProperty(DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t>* value) {
    if (!isPdo_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto put = [value](const void* data, size_t size) {
        value->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return STATUS_SUCCESS;
    };
    std::optional<PNP_BUS_INFORMATION> bus = parent_ != nullptr ? parent_->busInformation() : std::nullopt;
    switch (property) {
        case DevicePropertyBusTypeGuid:
            return bus ? put(&bus->BusTypeGuid, sizeof(GUID)) : STATUS_INVALID_PARAMETER_2;
        case DevicePropertyLegacyBusType: {
            if (!bus) {
                return STATUS_INVALID_PARAMETER_2;
            }
            ULONG legacy = static_cast<ULONG>(bus->LegacyBusType);
            return put(&legacy, sizeof(legacy));
        }
        case DevicePropertyBusNumber:
            return bus ? put(&bus->BusNumber, sizeof(ULONG)) : STATUS_INVALID_PARAMETER_2;
        case DevicePropertyAddress:
        case DevicePropertyUINumber: {
            // QueryCapabilities fills the whole structure here, as this point is reached only for
            // a PDO. It locks mutex_ itself, so BusProperty must not be called with that lock
            // held.
            pnp::Capabilities caps;
            QueryCapabilities(&caps);
            ULONG number = property == DevicePropertyAddress ? caps.address : caps.uiNumber;
            return number == 0xFFFFFFFF ? STATUS_INVALID_PARAMETER_2 : put(&number, sizeof(number));
        }
        default:
            return STATUS_INVALID_PARAMETER_2;
    }
}

// The lock covers only the assignment. QueryCapabilities takes the same mutex, which is not
// recursive, so recomputing under the lock would deadlock as soon as it asked this device. Without
// a devnode the values just wait for a later query.
void Device::SetPnpCaps(const WDF_DEVICE_PNP_CAPABILITIES& caps) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pnpCaps_ = caps;
    }
    if (devnode() != nullptr) {
        devnode()->RecomputeCapabilities();
    }
}

void Device::SetPowerCaps(const WDF_DEVICE_POWER_CAPABILITIES& caps) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        powerCaps_ = caps;
    }
    if (devnode() != nullptr) {
        devnode()->RecomputeCapabilities();
    }
}

//
// Names, links and interfaces.
//
NTSTATUS Device::CreateLink(const std::u16string& link) {
    NTSTATUS status = io::CreateSymbolicLink(link, this);
    // Only a link that was really created is remembered, in its normalised form, so that Dispose
    // deletes this device's links and no others.
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> lock(mutex_);
        links_.push_back(io::NormalizeLink(link));
    }
    return status;
}

NTSTATUS Device::CreateInterface(const GUID& guid, const std::u16string& reference) {
    pnp::DevNode* node = devnode();
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::u16string link = io::RegisterInterface(guid, reference, this, node->instancePath());
    if (link.empty()) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // Remembered for Dispose to remove. An interface created while d0_ is already set is enabled
    // at once; otherwise it stays in the state in which it was registered.
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_.push_back(link);
    if (d0_.load()) {
        io::SetInterfaceEnabled(link, true);
    }
    return STATUS_SUCCESS;
}

void Device::SetFailed(WDF_DEVICE_FAILED_ACTION action) {
    pnp::DevNode* node = devnode();
    if (node == nullptr) {
        DriverError("WdfDeviceSetFailed on a device that is not in the device tree");
        return;
    }
    // Only WdfDeviceFailedAttemptRestart asks for a restart; any other action reports the failure
    // without one.
    pnp::Manager::Get().DeviceFailed(node, action == WdfDeviceFailedAttemptRestart);
}

//
// Queues and interrupts.
//
void Device::AddQueue(Queue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.push_back(queue);
}

// Clears every place that holds the queue's pointer: the list, the default slot and each request
// type mapped to it. Dispatch looks up under the same lock, so it cannot find the queue
// afterwards, and the freed default slot or type can be given to another queue.
void Device::RemoveQueue(Queue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
    if (defaultQueue_ == queue) {
        defaultQueue_ = nullptr;
    }
    for (auto it = dispatch_.begin(); it != dispatch_.end();) {
        it = it->second == queue ? dispatch_.erase(it) : std::next(it);
    }
}

// The first default queue stays until RemoveQueue takes it out; a second one is refused and does
// not replace it.
NTSTATUS Device::SetDefaultQueue(Queue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (defaultQueue_ != nullptr) {
        return STATUS_WDF_BUSY;
    }
    defaultQueue_ = queue;
    return STATUS_SUCCESS;
}

NTSTATUS Device::ConfigureDispatching(Queue* queue, WDF_REQUEST_TYPE type) {
    switch (type) {
        case WdfRequestTypeCreate:
        case WdfRequestTypeRead:
        case WdfRequestTypeWrite:
        case WdfRequestTypeDeviceControl:
        case WdfRequestTypeDeviceControlInternal:
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // One queue serves a request type. Mapping the type again is refused, even for the same queue.
    if (dispatch_.count(type) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    dispatch_[type] = queue;
    return STATUS_SUCCESS;
}

void Device::AddInterrupt(Interrupt* interrupt) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupts_.push_back(interrupt);
}

void Device::RemoveInterrupt(Interrupt* interrupt) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupts_.erase(std::remove(interrupts_.begin(), interrupts_.end(), interrupt), interrupts_.end());
}

// Returns a copy of the list, so the caller can walk it without the lock. The pointers in it do
// not keep the interrupts alive.
std::vector<Interrupt*> Device::Interrupts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupts_;
}

// Counts the interrupts already bound to the same raw resource, which gives the next zero-based
// message index: 0 for the first interrupt, 2 when two are there. An interrupt already in the list
// with that resource would count itself, so ask before adding it.
ULONG Device::NextMessageFor(const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG count = 0;
    for (Interrupt* interrupt : interrupts_) {
        if (interrupt->SameResource(raw)) {
            count++;
        }
    }
    return count;
}

//
// Registry keys of the device.
//
NTSTATUS Device::RegistryKeyPath(ULONG type, std::string* path) {
    pnp::DevNode* node = devnode();
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The hardware profile flag is masked out, so the current profile's key and the ordinary one
    // share a path: PLUGPLAY_REGKEY_DEVICE with the flag is 5 and is treated as 1. The key is
    // created when missing, so that a first open finds it.
    switch (type & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
        case PLUGPLAY_REGKEY_DEVICE:
            if (pnp::Manager::Get().DeviceKeyRefused(node->instancePath())) {
                return STATUS_ACCESS_DENIED;
            }
            *path = node->DeviceKey();
            plat::reg::CreateKey(*path);
            return STATUS_SUCCESS;
        case PLUGPLAY_REGKEY_DRIVER:
            *path = node->DriverKey();
            // An empty path means that the node has no driver key to offer.
            if (path->empty()) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            plat::reg::CreateKey(*path);
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

void Device::SetClassExtension(std::shared_ptr<ClassExtension> extension) {
    extension_ = std::move(extension);
}

void Device::ExtensionStopping() {
    // The exchange lets one caller through for each start, so Stopping is not repeated when
    // Dispose comes after an earlier call.
    if (extension_ != nullptr && extensionStarted_.exchange(false)) {
        extension_->Stopping();
    }
}

// Undoes what Create and the later calls set up. The extension stops first, while the device is
// still whole; then its links, interfaces and name go, so that nobody can open it any more; only
// then does it leave the stack.
void Device::Dispose() {
    ExtensionStopping();
    std::vector<std::u16string> links;
    std::vector<std::u16string> interfaces;
    {
        // The lists are emptied under the lock and worked through outside it, so the I/O manager
        // is not called with mutex_ held.
        std::lock_guard<std::mutex> lock(mutex_);
        links.swap(links_);
        interfaces.swap(interfaces_);
    }
    for (const auto& link : links) {
        io::DeleteSymbolicLink(link);
    }
    for (const auto& link : interfaces) {
        io::RemoveInterface(link);
    }
    if (!name().empty()) {
        io::UnregisterDeviceName(name());
    }
    io::ForgetDevice(this);
    // The I/O target, a child, is gone by now.
    ioTarget_ = nullptr;
    // The node is cleared only where it still points to this device. A creation that failed early,
    // or another layer that has taken the role, is therefore left undisturbed.
    if (devnode() != nullptr && devnode()->policy() == this) {
        devnode()->setPolicy(nullptr);
    }
    if (devnode() != nullptr && devnode()->function() == this) {
        devnode()->AttachFunction(nullptr);
    }
    Detach();
    // The parent is told last, when the PDO is already detached and its names are gone.
    if (parent_ != nullptr && isPdo_) {
        parent_->ChildGone(this);
    }
}

}  // namespace fx

using fx::Device;

namespace {

// Common entry check of the init calls. Callers dereference the result directly, so they rely on
// fx::Violation not returning.
WDFDEVICE_INIT* InitOf(PWDFDEVICE_INIT init, const char* call) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, call);
    if (init == nullptr) {
        fx::Violation(call, "NULL device init");
    }
    return init;
}

}  // namespace

extern "C" {

VOID NTAPI WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
    InitOf(DeviceInit, "WdfDeviceInitSetDeviceType")->deviceType = DeviceType;
}

VOID NTAPI WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics,
                                           BOOLEAN OrInValues) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitSetCharacteristics");
    // With OrInValues, bits are added: 0x1 followed by 0x100 gives 0x101. Without it the earlier
    // value is lost and 0x100 remains.
    init->characteristics =
        OrInValues ? (init->characteristics | DeviceCharacteristics) : DeviceCharacteristics;
}

VOID NTAPI WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    InitOf(DeviceInit, "WdfDeviceInitSetExclusive")->exclusive = IsExclusive != FALSE;
}

VOID NTAPI WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {
    // Either value replaces WdfUseDefault, so after this call the choice no longer depends on
    // whether the device is a PDO.
    InitOf(DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership")->powerPolicyOwner =
        IsPowerPolicyOwner ? WdfTrue : WdfFalse;
}

VOID NTAPI WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                  PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (PnpPowerEventCallbacks == nullptr ||
        PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        fx::Violation("WdfDeviceInitSetPnpPowerEventCallbacks", "callbacks of a wrong size");
    }
    init->pnp = *PnpPowerEventCallbacks;
}

VOID NTAPI WdfDeviceInitSetPowerPolicyEventCallbacks(
    PWDFDEVICE_INIT DeviceInit, PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitSetPowerPolicyEventCallbacks");
    if (PowerPolicyEventCallbacks == nullptr ||
        PowerPolicyEventCallbacks->Size != sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS)) {
        fx::Violation("WdfDeviceInitSetPowerPolicyEventCallbacks", "callbacks of a wrong size");
    }
    init->policy = *PowerPolicyEventCallbacks;
}

VOID NTAPI WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    InitOf(DeviceInit, "WdfDeviceInitSetIoType")->ioType = IoType;
}

VOID NTAPI WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit,
                                             PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitSetRequestAttributes");
    if (RequestAttributes == nullptr || !fx::AttributesValid(RequestAttributes)) {
        fx::Violation("WdfDeviceInitSetRequestAttributes", "attributes of a wrong size");
    }
    init->requestAttributes = *RequestAttributes;
    // The parent is fixed by the framework: each request is initialised with the device as its
    // parent, so one given in the attributes is dropped.
    init->requestAttributes->ParentObject = nullptr;
}

VOID NTAPI WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                            PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitSetFileObjectConfig");
    if (FileObjectConfig == nullptr || FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG) ||
        !fx::AttributesValid(FileObjectAttributes)) {
        fx::Violation("WdfDeviceInitSetFileObjectConfig", "configuration of a wrong size");
    }
    init->fileConfig = *FileObjectConfig;
    // Attributes are optional here. Leaving them out keeps those from an earlier call, while the
    // configuration itself is replaced.
    if (FileObjectAttributes != nullptr) {
        init->fileAttributes = *FileObjectAttributes;
        init->fileAttributes->ParentObject = nullptr;
    }
}

NTSTATUS NTAPI WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitAssignName");
    std::u16string name = fx::ToU16(DeviceName);
    // A name has to be a full object path: \Device\Foo passes, Foo does not. An empty name is
    // accepted and takes back an earlier one, after which Create treats the device as unnamed.
    if (!name.empty() && name[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    init->name = name;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitAssignSDDLString");
    // NULL removes an earlier descriptor. A string that cannot be parsed leaves the earlier one in
    // force.
    if (SDDLString == nullptr) {
        init->security.reset();
        return STATUS_SUCCESS;
    }
    auto sddl = pnp::Sddl::Parse(fx::ToU16(SDDLString));
    if (!sddl) {
        return STATUS_INVALID_PARAMETER;
    }
    init->security = *sddl;
    return STATUS_SUCCESS;
}

VOID NTAPI WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) {
    WDFDEVICE_INIT* init = InitOf(DeviceInit, "WdfDeviceInitFree");
    // WdfDeviceCreate follows the same ownership rule and deletes the init of a PDO only.
    if (!init->isPdo) {
        fx::Violation("WdfDeviceInitFree", "only a PDO's init can be freed by the driver");
    }
    delete init;
}

NTSTATUS NTAPI WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                               WDFDEVICE* Device) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreate");
    if (Device != nullptr) {
        *Device = nullptr;
    }
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!fx::AttributesValid(DeviceAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // The caller may not choose a parent, because it follows from the kind of device: a PDO hangs
    // below its parent device, any other device below its driver.
    if (DeviceAttributes != nullptr && DeviceAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WDFDEVICE_INIT* init = *DeviceInit;
    // Has to be settled before the constructor runs, which reads the driver from init and stores
    // its WDM object.
    if (init->driver == nullptr) {
        init->driver = fx::CurrentDriver();
    }
    if (!init->isPdo && init->devnode == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* device = new fx::Device(init);
    fx::Object* parent = init->isPdo ? static_cast<fx::Object*>(init->parent) : init->driver;
    // Init receives the attributes, and Create begins by reading the synchronisation scope and
    // execution level, so the order matters. Create is skipped when Init fails.
    NTSTATUS status = device->Init(parent, DeviceAttributes);
    if (NT_SUCCESS(status)) {
        status = device->Create(init);
    }
    if (!NT_SUCCESS(status)) {
        // The init stays the caller's: another name can be assigned and the creation retried.
        device->Delete();
        return status;
    }
    // From here on the init is used up. A PDO's is freed, any other is left to its owner, and in
    // both cases the caller's pointer is cleared so that it cannot be used for a second device.
    if (init->isPdo) {
        delete init;
    }
    *DeviceInit = nullptr;
    *Device = device->wdf();
    return STATUS_SUCCESS;
}

WDFDRIVER NTAPI WdfDeviceGetDriver(WDFDEVICE Device) {
    fx::Driver* driver = fx::DeviceOf(Device, "WdfDeviceGetDriver")->owner();
    return driver != nullptr ? static_cast<WDFDRIVER>(driver->handle()) : nullptr;
}

NTSTATUS NTAPI WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreateSymbolicLink");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceCreateSymbolicLink");
    std::u16string link = fx::ToU16(SymbolicLinkName);
    // A link that normalises to nothing is refused before anything is created. CreateLink gets the
    // text as given and normalises it again for its own list.
    if (io::NormalizeLink(link).empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return device->CreateLink(link);
}

NTSTATUS NTAPI WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                              PCUNICODE_STRING ReferenceString) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceCreateDeviceInterface");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceCreateDeviceInterface");
    if (InterfaceClassGUID == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->CreateInterface(*InterfaceClassGUID, fx::ToU16(ReferenceString));
}

VOID NTAPI WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceSetPnpCapabilities");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceSetPnpCapabilities");
    if (PnpCapabilities == nullptr || PnpCapabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES)) {
        fx::Violation("WdfDeviceSetPnpCapabilities", "capabilities of a wrong size");
    }
    device->SetPnpCaps(*PnpCapabilities);
}

VOID NTAPI WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceSetPowerCapabilities");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceSetPowerCapabilities");
    if (PowerCapabilities == nullptr || PowerCapabilities->Size != sizeof(WDF_DEVICE_POWER_CAPABILITIES)) {
        fx::Violation("WdfDeviceSetPowerCapabilities", "capabilities of a wrong size");
    }
    device->SetPowerCaps(*PowerCapabilities);
}

PDEVICE_OBJECT NTAPI WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    return fx::DeviceOf(Device, "WdfDeviceWdmGetDeviceObject")->wdm();
}

PDEVICE_OBJECT NTAPI WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device) {
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceWdmGetPhysicalDevice");
    if (device->isPdoDevice()) {
        return device->wdm();
    }
    // The bottom layer counts as the physical device only if it really is a PDO; otherwise the
    // caller gets NULL.
    pnp::DeviceObject* bottom = device->Bottom();
    return bottom != nullptr && bottom->isPdo() ? bottom->wdm() : nullptr;
}

NTSTATUS NTAPI WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType,
                                        ACCESS_MASK DesiredAccess, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                        WDFKEY* Key) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceOpenRegistryKey");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceOpenRegistryKey");
    if (Key != nullptr) {
        *Key = nullptr;
    }
    std::string path;
    NTSTATUS status = device->RegistryKeyPath(DeviceInstanceKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    // Without attributes the key becomes a child of the device and is deleted with it at the
    // latest. Attributes from the caller are passed on unchanged, including their parent.
    if (KeyAttributes == nullptr) {
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        KeyAttributes = &attributes;
    }
    return fx::OpenKeyObject(path, false, DesiredAccess, KeyAttributes, Key);
}

VOID NTAPI WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceSetBusInformationForChildren");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceSetBusInformationForChildren");
    if (BusInformation == nullptr) {
        fx::Violation("WdfDeviceSetBusInformationForChildren", "NULL bus information");
    }
    device->SetBusInformation(*BusInformation);
}

VOID NTAPI WdfDeviceSetFailed(WDFDEVICE Device, WDF_DEVICE_FAILED_ACTION FailedAction) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceSetFailed");
    fx::DeviceOf(Device, "WdfDeviceSetFailed")->SetFailed(FailedAction);
}

NTSTATUS NTAPI WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceAddQueryInterface");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceAddQueryInterface");
    if (InterfaceConfig == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->AddQueryInterface(*InterfaceConfig);
}

NTSTATUS NTAPI WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface,
                                       USHORT Size, USHORT Version, PVOID InterfaceSpecificData) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfFdoQueryForInterface");
    fx::Device* device = fx::DeviceOf(Fdo, "WdfFdoQueryForInterface");
    if (device->isPdoDevice()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (InterfaceType == nullptr || Interface == nullptr || Size < sizeof(INTERFACE)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The search starts below the caller's own layer, so a driver does not get back an interface
    // that it registered itself. The first layer that answers with anything but
    // STATUS_NOT_SUPPORTED decides the result, even if that is a failure.
    for (pnp::DeviceObject* layer = device->lower(); layer != nullptr; layer = layer->lower()) {
        NTSTATUS status =
            layer->QueryInterface(*InterfaceType, Interface, Size, Version, InterfaceSpecificData);
        if (status != STATUS_NOT_SUPPORTED) {
            return status;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

WDFIOTARGET NTAPI WdfDeviceGetIoTarget(WDFDEVICE Device) {
    // There is no target before Create has made it or after Dispose has cleared it, and the caller
    // then gets NULL.
    fx::IoTarget* target = fx::DeviceOf(Device, "WdfDeviceGetIoTarget")->ioTarget();
    return target != nullptr ? target->wdf() : nullptr;
}

}  // extern "C"
