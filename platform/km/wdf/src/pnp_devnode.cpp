// Device nodes: one device stack each, its keys, capabilities, start, stop, power-down and power-up,
// and removal.
#include "pnp_manager.h"

#include <km/kernel.h>
#include <plat/registry.h>
#include <plat/strings.h>

#include <algorithm>
#include <cstdio>

#include "fx_device.h"
#include "io_manager.h"
#include "pnp_common.h"
#include "pnp_pci.h"
#include "pnp_pofx.h"

namespace pnp {
namespace {

// Runs a device stack through its life: names the node, starts the layers, powers them down and
// up, and removes them. Start and power-up go from the PDO to the top, while stop, power-down and
// removal go from the top to the PDO, so a layer works while those below it are up. mutex_ covers
// the recorded state and is not held during calls into layers or the power policy. holdsParent_
// records the one power reference a node keeps on its parent's policy, taken before its layers
// come up and dropped after they go down.
uint32_t Hash(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

}  // namespace

//
// Device nodes.
//
std::string DevNode::InstancePathFor(DevNode* parent, DeviceObject* pdo) {
    PdoIdentity identity = pdo->Identity();
    Capabilities caps;
    pdo->QueryCapabilities(&caps);
    std::string instance = Utf8(identity.instanceId);
    // An instance id that is unique only under its parent gets a prefix from the parent's depth
    // and path hash. With no parent, id "0001" becomes "3&", eight hex digits hashed from "ROOT",
    // then "&0&0001"; one level down the prefix begins with 4. The same parent path gives the same
    // result, so the node finds its keys again.
    if (!caps.uniqueId) {
        std::string parentPath = parent != nullptr ? parent->instancePath() : "ROOT";
        int depth = 0;
        for (DevNode* p = parent; p != nullptr; p = p->parent()) {
            depth++;
        }
        char prefix[64];
        std::snprintf(prefix, sizeof(prefix), "%d&%08x&0&", depth + 3, Hash(parentPath));
        instance = prefix + instance;
    }
    return Utf8(identity.deviceId) + "\\" + instance;
}

DevNode::DevNode(DevNode* parent, DeviceObject* pdo)
    : parent_(parent), pdo_(pdo), instancePath_(InstancePathFor(parent, pdo)) {
    executor_ = std::make_unique<Executor>(instancePath_);
    // Identity and QueryCapabilities have already run on this PDO by now, so they cannot rely on
    // devnode() being set.
    pdo->setDevnode(this);
}

DevNode::~DevNode() {
    executor_->Shutdown();
}

DeviceObject* DevNode::top() const {
    return pdo_ != nullptr ? pdo_->Top() : nullptr;
}

// A snapshot, bottom first. RemoveStack depends on that: it keeps iterating while the layers'
// links are taken apart.
std::vector<DeviceObject*> DevNode::Layers() const {
    std::vector<DeviceObject*> layers;
    for (DeviceObject* layer = pdo_; layer != nullptr; layer = layer->upper()) {
        layers.push_back(layer);
    }
    return layers;
}

NodeState DevNode::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

DEVICE_POWER_STATE DevNode::powerState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return power_;
}

bool DevNode::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == NodeState::Started;
}

std::string DevNode::EnumKey() const {
    return kEnumRoot + instancePath_;
}

std::string DevNode::DeviceKey() const {
    return EnumKey() + "\\Device Parameters";
}

std::string DevNode::DriverKey() const {
    return driverKey_;
}

void DevNode::RecomputeCapabilities() {
    Capabilities caps;
    // Bottom up, so each layer adjusts what those below it reported. The result is built locally
    // and stored under the lock in one step.
    for (DeviceObject* layer : Layers()) {
        layer->QueryCapabilities(&caps);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        caps_ = caps;
    }
    plat::reg::SetDword(EnumKey(), "Capabilities", caps.RegistryBits());
    if (caps.uiNumber != 0xFFFFFFFF) {
        plat::reg::SetDword(EnumKey(), "UINumber", caps.uiNumber);
    }
    if (caps.address != 0xFFFFFFFF) {
        plat::reg::SetDword(EnumKey(), "Address", caps.address);
    }
}

NTSTATUS DevNode::StartStack() {
    RecomputeCapabilities();
    pdo_->QueryResources(&raw_, &translated_);
    // The flag keeps this to one reference: if StackDown has already released it, a later
    // StopStack finds false and does not release again.
    if (parent_ != nullptr && parent_->policy() != nullptr && !holdsParent_) {
        (void)parent_->policy()->Reference(true);
        holdsParent_ = true;
    }
    std::vector<DeviceObject*> layers = Layers();
    for (size_t i = 0; i < layers.size(); i++) {
        NTSTATUS status = layers[i]->Start(raw_, translated_);
        if (!NT_SUCCESS(status)) {
            Trace("%s: start failed at %s with 0x%08X", instancePath_.c_str(), layers[i]->label().c_str(),
                  static_cast<ULONG>(status));
            // Only layers below the failed one are stopped, top first: if layer 2 fails, 1 and
            // then 0 are stopped.
            for (size_t j = i; j-- > 0;) {
                layers[j]->Stop(false);
            }
            if (holdsParent_) {
                holdsParent_ = false;
                parent_->policy()->Release();
            }
            // Whether the function answered is read as the start fails, with the state recorded.
            plat::pci::Address address;
            bool unanswered = pdo_->PciFunction(&address) && !PciPdoMatchesFunction(pdo_);
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = NodeState::Failed;
            problem_ = kProblemFailedStart;
            power_ = PowerDeviceD3;
            failedUnanswered_ = unanswered;
            return status;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = NodeState::Started;
        problem_ = 0;
        power_ = PowerDeviceD0;
        failedUnanswered_ = false;
    }
    // Called after the lock is released, because state() and powerState() take the same
    // non-recursive mutex.
    if (policy_ != nullptr) {
        policy_->StackPowered(true);
    }
    Trace("%s: started", instancePath_.c_str());
    return STATUS_SUCCESS;
}

void DevNode::StopStack(bool rebalance) {
    std::vector<DeviceObject*> layers = Layers();
    if (policy_ != nullptr) {
        policy_->StackPowered(false);
    }
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        (*it)->Stop(rebalance);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        power_ = PowerDeviceD3;
        // Only a started node becomes Stopped; a Failed one keeps that state.
        if (state_ == NodeState::Started) {
            state_ = NodeState::Stopped;
        }
    }
    if (holdsParent_) {
        holdsParent_ = false;
        parent_->policy()->Release();
    }
}

void DevNode::StackDown(DEVICE_POWER_STATE state, SYSTEM_POWER_STATE system, bool forIdle) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != NodeState::Started || power_ != PowerDeviceD0) {
            return;
        }
    }
    // PowerDeviceD0 has the value 1, so subtracting one prints PowerDeviceD3, which is 4, as D3.
    Trace("%s: to D%d (%s)", instancePath_.c_str(), state - 1, forIdle ? "idle" : "system");
    if (policy_ != nullptr) {
        policy_->StackPowered(false);
        // Wake is armed before any layer's PowerDown runs, while the stack is still in D0.
        policy_->ArmForWake(forIdle, system);
    }
    std::vector<DeviceObject*> layers = Layers();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        (*it)->PowerDown(state, system);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        power_ = state;
    }
    if (holdsParent_) {
        holdsParent_ = false;
        parent_->policy()->Release();
    }
}

NTSTATUS DevNode::StackUp() {
    DEVICE_POWER_STATE from;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != NodeState::Started) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        from = power_;
    }
    if (from == PowerDeviceD0) {
        if (policy_ != nullptr) {
            policy_->StackPowered(true);
        }
        return STATUS_SUCCESS;
    }
    if (Manager::Get().systemState() != PowerSystemWorking) {
        // Nothing has changed at this point. STATUS_PENDING passes NT_SUCCESS, so a caller that
        // needs the device in D0 must check for it separately.
        return STATUS_PENDING;  // the system's resume brings it up
    }
    Trace("%s: to D0 from D%d", instancePath_.c_str(), from - 1);
    if (parent_ != nullptr && parent_->policy() != nullptr && !holdsParent_) {
        (void)parent_->policy()->Reference(true);
        holdsParent_ = true;
    }
    pdo_->DisableWake();
    for (DeviceObject* layer : Layers()) {
        NTSTATUS status = layer->PowerUp(from);
        if (!NT_SUCCESS(status)) {
            Trace("%s: power-up failed at %s with 0x%08X", instancePath_.c_str(), layer->label().c_str(),
                  static_cast<ULONG>(status));
            // Layers already powered up are not taken down here, and power_ keeps its old value.
            Manager::Get().DeviceFailed(this, false);
            return status;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        power_ = PowerDeviceD0;
    }
    if (policy_ != nullptr) {
        policy_->StackPowered(true);
    }
    return STATUS_SUCCESS;
}

void DevNode::RemoveStack(bool surprise) {
    std::vector<DeviceObject*> layers = Layers();
    if (pdo_ != nullptr) {
        // Must come before DestroyLayer, since it needs the PDO's DEVICE_OBJECT.
        PoFxForget(pdo_->wdm());
    }
    if (surprise) {
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            (*it)->SurpriseRemoved();
        }
    }
    StopStack(false);
    // An idle timer armed by a layer names that layer: it must not fire once the layers are gone.
    executor().CancelTimer();
    // Each layer is removed and destroyed before the one below, so its lower neighbour still
    // exists during its clean-up.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        (*it)->Removed();
        (*it)->DestroyLayer();
    }
    // From here top() returns nullptr and Layers() is empty.
    pdo_ = nullptr;
    fdo_ = nullptr;
    policy_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = NodeState::Removed;
}

}  // namespace pnp
