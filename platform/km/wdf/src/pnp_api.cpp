// km/pnp.h: the tree, device list, PCI bus and PoFx parts of the platform-internal interface.
#include <km/pnp.h>
#include <plat/registry.h>
#include <plat/strings.h>

#include "io_manager.h"
#include "pnp_drivers.h"
#include "pnp_manager.h"
#include "pnp_pci.h"
#include "pnp_pofx.h"

namespace km::pnp {
namespace {

::pnp::Manager& M() {
    return ::pnp::Manager::Get();
}

// Builds a self-contained copy, so callers keep no pointer into the tree. Identity strings come
// from the device's Enum key in the registry, while state and power come from the node. state()
// and powerState() take the node's lock separately, so a snapshot taken during a transition can
// pair an old state with a new power value.
DeviceInfo InfoOf(::pnp::DevNode* node) {
    DeviceInfo info;
    info.instancePath = node->instancePath();
    info.parent = node->parent() != nullptr ? node->parent()->instancePath() : "";
    std::string key = node->EnumKey();
    auto multi = [&](const char* name) {
        std::vector<std::string> items;
        auto value = plat::reg::GetValue(key, name);
        if (!value) {
            return items;
        }
        std::u16string text;
        // The value is a sequence of NUL-ended UTF-16 strings, low byte first. Bytes 41 00 00 00
        // 00 00 give 'A', then a NUL that stores "A", then a NUL on empty text that ends the list.
        // The i + 1 bound skips an odd last byte.
        for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
            char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
            if (c == u'\0') {
                // An empty string marks the end of the list, so whatever follows it in the value
                // is ignored.
                if (text.empty()) {
                    break;
                }
                items.push_back(plat::Utf16ToUtf8(text));
                text.clear();
            } else {
                text.push_back(c);
            }
        }
        return items;
    };
    info.hardwareIds = multi("HardwareID");
    info.compatibleIds = multi("CompatibleIDs");
    info.description = plat::reg::GetString(key, "DeviceDesc").value_or("");
    info.busDescription = plat::reg::GetString(key, "BusReportedDeviceDesc").value_or("");
    info.location = plat::reg::GetString(key, "LocationInformation").value_or("");
    info.service = node->service();
    switch (node->state()) {
        case ::pnp::NodeState::Enumerated:
            info.state = DeviceState::Enumerated;
            break;
        case ::pnp::NodeState::Started:
            info.state = DeviceState::Started;
            break;
        case ::pnp::NodeState::Stopped:
            info.state = DeviceState::Stopped;
            break;
        case ::pnp::NodeState::Removed:
            info.state = DeviceState::Removed;
            break;
        case ::pnp::NodeState::Failed:
            info.state = DeviceState::Failed;
            break;
    }
    info.problem = node->problem();
    info.power = node->powerState();
    const ::pnp::Capabilities& caps = node->capabilities();
    info.capabilities = caps.RegistryBits();
    info.address = caps.address;
    info.uiNumber = caps.uiNumber;
    // The index is a SYSTEM_POWER_STATE, so both arrays need PowerSystemMaximum entries, including
    // the one for PowerSystemUnspecified.
    for (int s = 0; s < PowerSystemMaximum; s++) {
        info.deviceState[s] = caps.deviceState[s];
    }
    info.deviceWake = caps.deviceWake;
    info.systemWake = caps.systemWake;
    info.wakeFromD3 = caps.wakeFromD3;
    return info;
}

}  // namespace

void RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry) {
    M().RegisterDriver(service, entry);
}

void SetInfDirectory(const std::string& directory) {
    M().SetInfDirectory(directory);
}

void AddInf(const std::string& path) {
    M().AddInf(path);
}

void SetModuleDirectory(const std::string& directory) {
    M().SetModuleDirectory(directory);
}

// The lookup ignores case. A driver that was registered but has not been needed by a device yet
// counts as not loaded, and so does one that was unloaded after its last device went.
bool DriverLoaded(const std::string& service) {
    return ::pnp::FindLoadedDriver(service) != nullptr;
}

void EnumerateRoot() {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::pnp::EnumerateRoot");
    M().EnumerateRoot();
    // Starting drivers can queue more manager work, such as child enumeration through
    // InvalidateRelations. Waiting here lets callers see the tree with those children in it.
    M().WaitIdle();
}

void WaitIdle() {
    M().WaitIdle();
}

void Reset() {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::pnp::Reset");
    // Queued work items hold raw DevNode pointers, and the reset destroys the nodes, so the queue
    // is drained first.
    M().WaitIdle();
    M().Reset();
}

std::vector<DeviceInfo> Devices() {
    std::vector<DeviceInfo> devices;
    for (::pnp::DevNode* node : M().Nodes()) {
        devices.push_back(InfoOf(node));
    }
    return devices;
}

std::optional<DeviceInfo> FindDevice(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    if (node == nullptr) {
        return std::nullopt;
    }
    return InfoOf(node);
}

// Devices are tried in the order they were created, and for each one its hardware IDs before its
// compatible IDs. A compatible ID of an earlier device therefore wins over a hardware ID of a
// later one.
std::optional<DeviceInfo> FindByHardwareId(const std::string& hardwareId) {
    for (const DeviceInfo& info : Devices()) {
        for (const auto* ids : {&info.hardwareIds, &info.compatibleIds}) {
            for (const std::string& id : *ids) {
                if (plat::EqualsIgnoreCase(id, hardwareId)) {
                    return info;
                }
            }
        }
    }
    return std::nullopt;
}

NTSTATUS RemoveDevice(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    // Orderly removal: the drivers of the whole subtree are asked first, and one veto gives
    // STATUS_UNSUCCESSFUL with the tree left in place.
    return node == nullptr ? STATUS_NO_SUCH_DEVICE : M().RemoveNode(node, false, true);
}

NTSTATUS SurpriseRemoveDevice(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    // No query is made here, because hardware that is already gone leaves drivers nothing to veto.
    return node == nullptr ? STATUS_NO_SUCH_DEVICE : M().RemoveNode(node, true, false);
}

NTSTATUS RebalanceDevice(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    // STATUS_INVALID_DEVICE_STATE comes back for a device that is not started, and
    // STATUS_UNSUCCESSFUL when a driver in the subtree refuses to stop.
    return node == nullptr ? STATUS_NO_SUCH_DEVICE : M().RebalanceNode(node);
}

NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::pnp::SetSystemPowerState");
    NTSTATUS status = M().SetSystemState(state);
    // Powering devices up or down can post further work, for instance DeviceFailed after a failed
    // power-up. The status was fixed before that work ran and does not reflect it.
    M().WaitIdle();
    return status;
}

bool SignalWake(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    // False covers an unknown path and a node without a PDO as well as a wake that PciSignalWake
    // turned down.
    return node != nullptr && node->pdo() != nullptr && ::pnp::PciSignalWake(node->pdo());
}

NTSTATUS QueryInterface(const std::string& instancePath, const GUID& type, PINTERFACE iface, USHORT size,
                        USHORT version) {
    ::pnp::DevNode* node = M().Find(instancePath);
    if (node == nullptr || node->top() == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The query goes down from the top of the stack. The first layer that returns something other
    // than STATUS_NOT_SUPPORTED ends the search, even if it returns an error, so an upper driver
    // can hide an interface of the bus.
    for (::pnp::DeviceObject* layer = node->top(); layer != nullptr; layer = layer->lower()) {
        NTSTATUS status = layer->QueryInterface(type, iface, size, version, nullptr);
        if (status != STATUS_NOT_SUPPORTED) {
            return status;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

void SetConfigReadLimit(const plat::pci::Address& address, ULONG maxBytes) {
    ::pnp::SetPciConfigReadLimit(address, maxBytes);
}

void SetExtraResources(const plat::pci::Address& address,
                       const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                       const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated) {
    ::pnp::SetPciExtraResources(address, raw, translated);
}

void SetResourceOverride(const plat::pci::Address& address,
                         const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                         const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated) {
    ::pnp::SetPciResourceOverride(address, &raw, &translated);
}

void ClearResourceOverride(const plat::pci::Address& address) {
    ::pnp::SetPciResourceOverride(address, nullptr, nullptr);
}

void SetDeviceKeyRefused(const std::string& instancePath, bool refused) {
    M().SetDeviceKeyRefused(instancePath, refused);
}

PciSlotInfo PciSlot(const plat::pci::Address& address) {
    ::pnp::PciSlotRecord record = ::pnp::PciRecord(address);
    PciSlotInfo info;
    info.interfaceReferences = record.interfaceReferences;
    info.d3ColdSupportSet = record.d3ColdRequested;
    info.d3ColdSupport = record.d3ColdSupport;
    info.power = record.power;
    return info;
}

PoFxInfo PoFx(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    // An unknown device gives a default PoFxInfo rather than an error. The lookup key is the
    // DEVICE_OBJECT of the PDO, not that of the function device on top.
    if (node == nullptr || node->pdo() == nullptr) {
        return {};
    }
    return ::pnp::PoFxInfoOf(node->pdo()->wdm());
}

NTSTATUS RequestDirectedPowerDown(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    if (node == nullptr || node->pdo() == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // The flag picks the direction: true here for power-down, false in RequestDirectedPowerUp.
    // Both return STATUS_NOT_FOUND for an unknown path, unlike the removal calls, which use
    // STATUS_NO_SUCH_DEVICE.
    return ::pnp::PoFxDirected(node->pdo()->wdm(), true);
}

NTSTATUS RequestDirectedPowerUp(const std::string& instancePath) {
    ::pnp::DevNode* node = M().Find(instancePath);
    if (node == nullptr || node->pdo() == nullptr) {
        return STATUS_NOT_FOUND;
    }
    return ::pnp::PoFxDirected(node->pdo()->wdm(), false);
}

}  // namespace km::pnp
