// Child devices of a bus driver: PDO initialisation, the static child list of an FDO and its hand-over
// to the PnP manager. A child added while the list is locked for iteration is pending until the unlock;
// the unlock (or an add or mark-missing outside the lock) asks the PnP manager to re-read the list,
// which removes the missing children that were reported and reports the pending ones. Up to
// DISPATCH_LEVEL for the list calls, PASSIVE_LEVEL for the init calls.
#include "fx_device.h"

namespace fx {

// Appends a child of this FDO as pending. It refuses a device that is not a PDO, one with another
// parent, and any child when this device is itself a PDO. A child already listed in any state,
// missing included, gives STATUS_OBJECT_NAME_EXISTS.
NTSTATUS Device::AddChild(Device* child) {
    if (!child->isPdoDevice() || child->parentDevice() != this || isPdo_) {
        return STATUS_INVALID_PARAMETER;
    }
    bool invalidate = false;
    {
        std::lock_guard<std::recursive_mutex> lock(childLock_);
        for (const Child& existing : children_) {
            if (existing.pdo == child) {
                return STATUS_OBJECT_NAME_EXISTS;
            }
        }
        children_.push_back({child, Child::State::Pending, nullptr});
        childrenChanged_ = true;
        // Outside an iteration the change is announced by this call, so the flag is cleared again.
        // During one it stays set, and the outermost unlock announces it.
        invalidate = childLockDepth_ == 0;
        if (invalidate) {
            childrenChanged_ = false;
        }
    }
    // childLock_ is no longer held during the call into the PnP manager. Without a devnode nothing
    // is announced, and the child waits in the list as pending.
    if (invalidate && devnode() != nullptr) {
        pnp::Manager::Get().InvalidateRelations(devnode());
    }
    return STATUS_SUCCESS;
}

// Only counts; the mutex is not kept between calls. Other threads can still add children or mark
// them missing, while TakeChildChanges and ChildGone wait until the depth is back to 0.
void Device::LockChildren() {
    std::lock_guard<std::recursive_mutex> lock(childLock_);
    childLockDepth_++;
}

void Device::UnlockChildren() {
    bool invalidate = false;
    {
        std::lock_guard<std::recursive_mutex> lock(childLock_);
        if (childLockDepth_ == 0) {
            DriverError("WdfFdoUnlockStaticChildListFromIteration without a lock");
            return;
        }
        childLockDepth_--;
        // Locks nest, and only the outermost unlock acts. After two locks and three adds, the
        // first unlock brings the depth to 1 and does nothing more; the second brings it to 0 and
        // asks for a single re-read.
        if (childLockDepth_ == 0) {
            invalidate = childrenChanged_;
            childrenChanged_ = false;
            // Wakes the waits in TakeChildChanges and ChildGone, which test for a depth of 0.
            childLockCv_.notify_all();
        }
    }
    if (invalidate && devnode() != nullptr) {
        pnp::Manager::Get().InvalidateRelations(devnode());
    }
}

// Stateless iteration: it scans from the start for `previous` and returns the first later child
// whose state is in `flags`. With A present, B missing and C pending, asking for present and
// pending after A gives C. Null means the end of the list, or that `previous` is no longer in it.
Device* Device::NextChild(Device* previous, ULONG flags) {
    std::lock_guard<std::recursive_mutex> lock(childLock_);
    if (childLockDepth_ == 0) {
        DriverError("WdfFdoRetrieveNextStaticChild outside a lock of the child list");
    }
    // A null `previous` starts at the first entry.
    bool after = previous == nullptr;
    for (const Child& child : children_) {
        if (!after) {
            // `previous` is matched by pointer whatever its state is now, so a child marked
            // missing since it was handed out still marks the place.
            after = child.pdo == previous;
            continue;
        }
        bool wanted = (child.state == Child::State::Present && (flags & WdfRetrievePresentChildren)) ||
                      (child.state == Child::State::Pending && (flags & WdfRetrievePendingChildren)) ||
                      (child.state == Child::State::Missing && (flags & WdfRetrieveMissingChildren));
        if (wanted) {
            return child.pdo;
        }
    }
    return nullptr;
}

// Takes one of two ways: a child the PnP manager was never told about is dropped and deleted here,
// while a reported one stays listed as missing until its removal ends in ChildGone. An unlisted or
// already missing child gives STATUS_NO_SUCH_DEVICE, so a second call has no effect.
NTSTATUS Device::MarkChildMissing(Device* child) {
    bool invalidate = false;
    Device* unreported = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(childLock_);
        auto it = std::find_if(children_.begin(), children_.end(),
                               [child](const Child& c) { return c.pdo == child; });
        if (it == children_.end() || it->state == Child::State::Missing) {
            return STATUS_NO_SUCH_DEVICE;
        }
        if (it->state == Child::State::Pending && it->node == nullptr) {
            // Never reported: it leaves the list now.
            unreported = it->pdo;
            children_.erase(it);
        } else {
            // The entry must stay, because TakeChildChanges hands its node over for removal.
            it->state = Child::State::Missing;
            childrenChanged_ = true;
            invalidate = childLockDepth_ == 0;
            if (invalidate) {
                childrenChanged_ = false;
            }
        }
    }
    // Deleted only after childLock_ is released. The entry is off the list by then, so a ChildGone
    // for it returns at once.
    if (unreported != nullptr) {
        unreported->Delete();
    }
    if (invalidate && devnode() != nullptr) {
        pnp::Manager::Get().InvalidateRelations(devnode());
    }
    return STATUS_SUCCESS;
}

// One pass over the list for the PnP manager; results are appended to both vectors. With A
// present, B missing with a node and C pending, `removed` gains B, `added` gains C, and C becomes
// present. A missing entry is handed out again on later passes until ChildGone erases it.
void Device::TakeChildChanges(std::vector<Child>* removed, std::vector<Device*>* added) {
    std::unique_lock<std::recursive_mutex> lock(childLock_);
    // The thread that holds the iteration lock must not come here, as it would wait for itself.
    // Nor may the caller already hold childLock_: the wait gives up one level of the recursive
    // mutex, and UnlockChildren could then never get in.
    childLockCv_.wait(lock, [this] { return childLockDepth_ == 0; });
    for (Child& child : children_) {
        // A missing child without a node is in neither result: it was taken by an earlier pass and
        // its node is not recorded yet. Once ChildReported stores the node, the next pass removes
        // it.
        if (child.state == Child::State::Missing && child.node != nullptr) {
            removed->push_back(child);
        } else if (child.state == Child::State::Pending) {
            // Reported from now on: a mark-missing that comes before its node exists leaves it for the
            // next pass to remove.
            child.state = Child::State::Present;
            added->push_back(child.pdo);
        }
    }
    // Changes made up to this point were all seen by the pass, which held the mutex since the wait
    // ended.
    childrenChanged_ = false;
}

// Second half of reporting: records the node for a child that TakeChildChanges put in `added`. The
// state is left alone, so a mark-missing that came in between is kept.
void Device::ChildReported(Device* child, pnp::DevNode* node) {
    std::lock_guard<std::recursive_mutex> lock(childLock_);
    for (Child& entry : children_) {
        if (entry.pdo == child) {
            entry.node = node;
        }
    }
}

// Undoes the step to present for a child that got no node, so that a later pass offers it again. A
// child marked missing meanwhile stays missing. No re-read is requested here.
void Device::ChildDeferred(Device* child) {
    std::lock_guard<std::recursive_mutex> lock(childLock_);
    for (Child& entry : children_) {
        if (entry.pdo == child && entry.node == nullptr && entry.state == Child::State::Present) {
            entry.state = Child::State::Pending;
        }
    }
}

// Takes a child off the list for good, blocking while an iteration is in progress. Like
// TakeChildChanges, it must not be called by the iterating thread or with childLock_ already held.
void Device::ChildGone(Device* child) {
    std::unique_lock<std::recursive_mutex> lock(childLock_);
    auto listed = [&] {
        return std::any_of(children_.begin(), children_.end(),
                           [child](const Child& c) { return c.pdo == child; });
    };
    if (!listed()) {
        return;  // taken off the list already (a child never reported, deleted by its mark-missing)
    }
    // A driver iterating the list may be reading the child it was handed: the child leaves the list,
    // and is then freed, only once no iteration is in progress.
    childLockCv_.wait(lock, [this] { return childLockDepth_ == 0; });
    // Searched afresh, since the wait released the mutex and the list may have changed; a position
    // found before it could be stale.
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [child](const Child& c) { return c.pdo == child; }),
                    children_.end());
}

// Null both for a child not in the list and for one whose node has not been recorded.
pnp::DevNode* Device::NodeOfChild(Device* child) {
    std::lock_guard<std::recursive_mutex> lock(childLock_);
    for (const Child& entry : children_) {
        if (entry.pdo == child) {
            return entry.node;
        }
    }
    return nullptr;
}

}  // namespace fx

namespace {

// Common gate of the init calls: checks the IRQL, then that the init came from WdfPdoInitAllocate,
// which sets isPdo. `call` names the API in the report.
WDFDEVICE_INIT* PdoInit(PWDFDEVICE_INIT init, const char* call) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, call);
    if (init == nullptr || !init->isPdo) {
        fx::Violation(call, "not a PDO init");
    }
    return init;
}

// Length is in bytes and a UTF-16 unit takes two, so "AB" has length 4 and an odd length is
// malformed. Null and empty strings are refused too.
bool TextValid(PCUNICODE_STRING text) {
    return text != nullptr && text->Buffer != nullptr && text->Length > 0 && text->Length % 2 == 0;
}

}  // namespace

extern "C" {

// Returns null when the parent is itself a PDO, as AddChild would refuse such a child anyway, and
// when memory runs out.
PWDFDEVICE_INIT NTAPI WdfPdoInitAllocate(WDFDEVICE ParentDevice) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfPdoInitAllocate");
    fx::Device* parent = fx::DeviceOf(ParentDevice, "WdfPdoInitAllocate");
    if (parent->isPdoDevice()) {
        return nullptr;
    }
    auto* init = new (std::nothrow) WDFDEVICE_INIT;
    if (init == nullptr) {
        return nullptr;
    }
    init->isPdo = true;
    init->parent = parent;
    init->driver = parent->owner();
    return init;
}

NTSTATUS NTAPI WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitAssignDeviceID");
    if (!TextValid(DeviceID)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A single value: a second call replaces the first, as for the instance ID.
    init->deviceId = fx::ToU16(DeviceID);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitAssignInstanceID");
    if (!TextValid(InstanceID)) {
        return STATUS_INVALID_PARAMETER;
    }
    init->instanceId = fx::ToU16(InstanceID);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitAddHardwareID");
    if (!TextValid(HardwareID)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Hardware IDs accumulate in call order, and repeated ones are kept.
    init->hardwareIds.push_back(fx::ToU16(HardwareID));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitAddCompatibleID");
    if (!TextValid(CompatibleID)) {
        return STATUS_INVALID_PARAMETER;
    }
    init->compatibleIds.push_back(fx::ToU16(CompatibleID));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                       PCUNICODE_STRING DeviceLocation, LCID LocaleId) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitAddDeviceText");
    if (!TextValid(DeviceDescription) || !TextValid(DeviceLocation)) {
        return STATUS_INVALID_PARAMETER;
    }
    // One entry per locale: a second call for the same locale replaces both texts. Description and
    // location are both required, so an entry is never half filled.
    init->texts[LocaleId] = {fx::ToU16(DeviceDescription), fx::ToU16(DeviceLocation)};
    return STATUS_SUCCESS;
}

VOID NTAPI WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId) {
    PdoInit(DeviceInit, "WdfPdoInitSetDefaultLocale")->defaultLocale = LocaleId;
}

VOID NTAPI WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit) {
    PdoInit(DeviceInit, "WdfPdoInitAllowForwardingRequestToParent")->allowForwarding = true;
}

VOID NTAPI WdfPdoInitSetEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PDO_EVENT_CALLBACKS DispatchTable) {
    WDFDEVICE_INIT* init = PdoInit(DeviceInit, "WdfPdoInitSetEventCallbacks");
    // The size must match exactly; a table whose Size was left at zero is rejected.
    if (DispatchTable == nullptr || DispatchTable->Size != sizeof(WDF_PDO_EVENT_CALLBACKS)) {
        fx::Violation("WdfPdoInitSetEventCallbacks", "callbacks of a wrong size");
    }
    // Copied, so the driver's table may be a local variable.
    init->pdoCallbacks = *DispatchTable;
}

WDFDEVICE NTAPI WdfPdoGetParent(WDFDEVICE Device) {
    fx::Device* device = fx::DeviceOf(Device, "WdfPdoGetParent");
    // A device without a parent device yields a null handle.
    return device->parentDevice() != nullptr ? device->parentDevice()->wdf() : nullptr;
}

NTSTATUS NTAPI WdfPdoMarkMissing(WDFDEVICE Device) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfPdoMarkMissing");
    fx::Device* device = fx::DeviceOf(Device, "WdfPdoMarkMissing");
    // Called on the child, but the state lives in the parent's list, so a device without a parent
    // has nothing to mark.
    if (!device->isPdoDevice() || device->parentDevice() == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return device->parentDevice()->MarkChildMissing(device);
}

NTSTATUS NTAPI WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfFdoAddStaticChild");
    fx::Device* fdo = fx::DeviceOf(Fdo, "WdfFdoAddStaticChild");
    fx::Device* child = fx::DeviceOf(Child, "WdfFdoAddStaticChild");
    return fdo->AddChild(child);
}

VOID NTAPI WdfFdoLockStaticChildListForIteration(WDFDEVICE Fdo) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfFdoLockStaticChildListForIteration");
    fx::DeviceOf(Fdo, "WdfFdoLockStaticChildListForIteration")->LockChildren();
}

// Called in a loop between the lock and unlock calls: null as PreviousChild starts it, each result
// is passed to the next call, and a null result ends it. Flags is a mask, so several states can be
// asked for at once.
WDFDEVICE NTAPI WdfFdoRetrieveNextStaticChild(WDFDEVICE Fdo, WDFDEVICE PreviousChild, ULONG Flags) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfFdoRetrieveNextStaticChild");
    fx::Device* fdo = fx::DeviceOf(Fdo, "WdfFdoRetrieveNextStaticChild");
    fx::Device* previous =
        PreviousChild != nullptr ? fx::DeviceOf(PreviousChild, "WdfFdoRetrieveNextStaticChild") : nullptr;
    fx::Device* next = fdo->NextChild(previous, Flags);
    return next != nullptr ? next->wdf() : nullptr;
}

VOID NTAPI WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE Fdo) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfFdoUnlockStaticChildListFromIteration");
    fx::DeviceOf(Fdo, "WdfFdoUnlockStaticChildListFromIteration")->UnlockChildren();
}

}  // extern "C"
