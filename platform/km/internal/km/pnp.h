// Platform-internal interface of the framework and the PnP, power and I/O managers for tests, tools,
// the simulated machine and the user-mode layer. Not for driver code.
//
//   km::pnp   the device tree: drivers (INF files, driver modules, in-process DriverEntry), the root
//             (PCI) bus enumeration, the device list, removal, rebalance, system sleep, wake, PoFx
//   km::io    the caller API: open a device by name, link or interface as kernel, administrator or user
//             and send it device I/O control requests
//
// Every call that changes the tree runs on the PnP manager's thread and returns when it is done;
// changes that drivers start (a child plugged or marked missing, a device failed) are asynchronous:
// WaitIdle() returns once the manager has nothing left to do. PASSIVE_LEVEL.
#pragma once

#include <plat/pcibus.h>
#include <wdf.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace km::pnp {

//
// Drivers.
//
// Loads an in-process driver without a device: a driver object for `service` with the registry path
// \Registry\Machine\System\CurrentControlSet\Services\<service>, then its DriverEntry, called as that
// driver at PASSIVE_LEVEL. Returns the driver object, or nullptr when DriverEntry failed (its status in
// *status; a framework driver object it created is deleted, without EvtDriverUnload).
NTKERNELAPI PDRIVER_OBJECT LoadDriver(const std::string& service, PDRIVER_INITIALIZE entry,
                                      NTSTATUS* status = nullptr);
// Unloads a driver loaded with LoadDriver: EvtDriverUnload, then deletion of its framework driver
// object and everything parented to it, then the driver object itself.
NTKERNELAPI void UnloadDriver(PDRIVER_OBJECT driver);
// Runs `body` on the calling thread as the given driver, so that framework objects it creates without
// a parent belong to the driver.
NTKERNELAPI void RunAsDriver(PDRIVER_OBJECT driver, const std::function<void()>& body);
// Makes the PnP manager use `entry` for a service instead of loading its module.
NTKERNELAPI void RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry);
// Where INF files are read (default: the repository's inf/ folder, or PLATFORM_INF_DIR) and driver
// modules loaded ("<name>.so" or "lib<name>.so"; default: the build's lib folder, or
// PLATFORM_MODULE_DIR). AddInf adds one more file.
NTKERNELAPI void SetInfDirectory(const std::string& directory);
NTKERNELAPI void AddInf(const std::string& path);
NTKERNELAPI void SetModuleDirectory(const std::string& directory);
// Whether a driver of a service is loaded.
NTKERNELAPI bool DriverLoaded(const std::string& service);

//
// The tree.
//
// Enumerates the PCI slots: a new function gets a device node, is matched against the INF files, its
// driver loaded, added and started; a vanished or changed function is surprise-removed.
NTKERNELAPI void EnumerateRoot();
NTKERNELAPI void WaitIdle();
// Removes every device, unloads every driver and forgets registered drivers and extra INF files.
NTKERNELAPI void Reset();

enum class DeviceState { Enumerated, Started, Stopped, Removed, Failed };

struct DeviceInfo {
    std::string instancePath;
    std::string parent;  // instance path of the parent, empty for the root bus's devices
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;     // DeviceDesc of the device list (the INF's, else the bus's)
    std::string busDescription;  // the device text its bus reports (default locale)
    std::string location;
    std::string service;
    DeviceState state = DeviceState::Enumerated;
    ULONG problem = 0;  // CM_PROB_* code, 0 without a problem
    DEVICE_POWER_STATE power = PowerDeviceD3;
    ULONG capabilities = 0;  // CM_DEVCAP_* bits
    ULONG address = 0xFFFFFFFF;
    ULONG uiNumber = 0xFFFFFFFF;
    DEVICE_POWER_STATE deviceState[PowerSystemMaximum] = {};
    DEVICE_POWER_STATE deviceWake = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemWake = PowerSystemUnspecified;
    bool wakeFromD3 = false;
};

NTKERNELAPI std::vector<DeviceInfo> Devices();
NTKERNELAPI std::optional<DeviceInfo> FindDevice(const std::string& instancePath);
// The first present device with this ID among its hardware and compatible IDs.
NTKERNELAPI std::optional<DeviceInfo> FindByHardwareId(const std::string& hardwareId);

// Orderly removal (query-remove first: a veto gives STATUS_UNSUCCESSFUL and changes nothing), surprise
// removal, and the stop-and-restart of resource rebalancing (a query-stop veto gives
// STATUS_UNSUCCESSFUL).
NTKERNELAPI NTSTATUS RemoveDevice(const std::string& instancePath);
NTKERNELAPI NTSTATUS SurpriseRemoveDevice(const std::string& instancePath);
NTKERNELAPI NTSTATUS RebalanceDevice(const std::string& instancePath);
// System sleep (PowerSystemSleeping1 .. PowerSystemShutdown) and resume (PowerSystemWorking).
NTKERNELAPI NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
// The PCI function of a device signals wake (PME): completes the wait-wake its stack armed. False when
// none is pending.
NTKERNELAPI bool SignalWake(const std::string& instancePath);
// Makes WdfDeviceOpenRegistryKey fail with STATUS_ACCESS_DENIED for a device's device key
// (PLUGPLAY_REGKEY_DEVICE), as when the key cannot be opened, until cleared or Reset().
NTKERNELAPI void SetDeviceKeyRefused(const std::string& instancePath, bool refused);
// Sends IRP_MN_QUERY_INTERFACE to the top of a device's stack (as a driver above it would).
NTKERNELAPI NTSTATUS QueryInterface(const std::string& instancePath, const GUID& type, PINTERFACE iface,
                                    USHORT size, USHORT version);

//
// The PCI bus.
//
// Makes configuration-space reads through the bus interface return at most `maxBytes` bytes
// (0xFFFFFFFF: no limit).
NTKERNELAPI void SetConfigReadLimit(const plat::pci::Address& address, ULONG maxBytes);
// Descriptors added to the function's raw and translated resource lists at its next start.
NTKERNELAPI void SetExtraResources(const plat::pci::Address& address,
                                   const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                                   const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated);
// Lists that stand in place of the function's own raw and translated resources at its next starts (a
// bad or unusual assignment), until ClearResourceOverride or Reset().
NTKERNELAPI void SetResourceOverride(const plat::pci::Address& address,
                                     const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                                     const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated);
NTKERNELAPI void ClearResourceOverride(const plat::pci::Address& address);
struct PciSlotInfo {
    long interfaceReferences = 0;  // references taken and not dropped on its bus and D3cold interfaces
    bool d3ColdSupportSet = false;
    bool d3ColdSupport = false;
    DEVICE_POWER_STATE power = PowerDeviceD3;
};
NTKERNELAPI PciSlotInfo PciSlot(const plat::pci::Address& address);

//
// Power framework.
//
struct PoFxInfo {
    bool registered = false;
    ULONG components = 0;
    uint64_t poweredOnReports = 0;
    uint64_t directedPowerDownsCompleted = 0;
    uint64_t directedPowerDownsRequested = 0;
    uint64_t directedPowerUpsRequested = 0;
};
NTKERNELAPI PoFxInfo PoFx(const std::string& instancePath);
// Calls the device's directed power-down or power-up callback on the power manager's thread and
// waits for the call to return. STATUS_NOT_FOUND when the device is not registered.
NTKERNELAPI NTSTATUS RequestDirectedPowerDown(const std::string& instancePath);
NTKERNELAPI NTSTATUS RequestDirectedPowerUp(const std::string& instancePath);

// Misuses of the framework that Windows' verifier would report (also traced as "driver error" lines
// of component "wdf").
NTKERNELAPI uint64_t DriverErrors();

}  // namespace km::pnp

namespace km::io {

enum class Caller { Kernel, Administrator, User };

struct Handle;
struct Pending;

struct Result {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // the bytes returned (METHOD_BUFFERED: Information bytes)
};

// Opens a device by name ("\Device\X"), link ("\\.\X", "\??\X", "\DosDevices\X") or interface link
// ("\\?\..."). A user-mode caller (administrator or user) is checked against the device's security
// descriptor; an exclusive device admits one open.
NTKERNELAPI NTSTATUS Open(const std::u16string& path, Caller caller, Handle** handle,
                          ACCESS_MASK desired = GENERIC_READ | GENERIC_WRITE);
// Opens the index-th enabled interface of a class.
NTKERNELAPI NTSTATUS OpenInterface(const GUID& guid, unsigned index, Caller caller, Handle** handle,
                                   ACCESS_MASK desired = GENERIC_READ | GENERIC_WRITE);
NTKERNELAPI std::vector<std::u16string> InterfaceLinks(const GUID& guid);
NTKERNELAPI void Close(Handle* handle);

// Sends a device I/O control request (internal: IRP_MJ_INTERNAL_DEVICE_CONTROL, kernel callers only)
// and waits for it.
NTKERNELAPI Result DeviceIoControl(Handle* handle, ULONG code, const void* input, size_t inputLength,
                                   size_t outputLength, bool internal = false);
// The same without waiting: Wait (timeout in platform ticks, negative: no limit) returns false while it
// is pending; Cancel cancels it as its sender; Release frees it (cancelling it first when pending).
NTKERNELAPI Pending* SendIoControl(Handle* handle, ULONG code, const void* input, size_t inputLength,
                                   size_t outputLength, bool internal = false);
NTKERNELAPI bool Wait(Pending* pending, int64_t timeout, Result* result);
NTKERNELAPI void Cancel(Pending* pending);
NTKERNELAPI void Release(Pending* pending);

}  // namespace km::io
