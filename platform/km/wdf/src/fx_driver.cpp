// WDFDRIVER: WdfDriverCreate and the driver object's lifetime. PASSIVE_LEVEL.
#include "fx_driver.h"

#include <plat/strings.h>

#include <dlfcn.h>

#include <map>

#include "fx_registry.h"

namespace fx {
namespace {

// Guards the map behind Drivers(), which the constructor, the destructor and Unload change and the
// two lookups read. The mutex is not recursive, so code that holds it must not call any of them.
std::mutex g_driversLock;
std::map<PDRIVER_OBJECT, Driver*>& Drivers() {
    // Allocated on first use and never freed, so a Driver destroyed late in process exit still
    // finds a live map.
    static auto* drivers = new std::map<PDRIVER_OBJECT, Driver*>;
    return *drivers;
}

// The framework's default pool tag for a driver: the first four characters of its service name.
ULONG DefaultTag(std::string service) {
    // The spaces pad a short name: "ab" gives the tag characters 'a', 'b', ' ', ' '.
    char text[4] = {' ', ' ', ' ', ' '};
    if (service.empty()) {
        service = "FxDr";
    }
    for (size_t i = 0; i < 4 && i < service.size(); i++) {
        text[i] = service[i];
    }
    // The first character lands in the lowest byte, so "FxDr" becomes 0x72447846. The UCHAR casts
    // keep a negative char from sign-extending over the other bytes.
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

}  // namespace

Driver::Driver(PDRIVER_OBJECT wdm, PCUNICODE_STRING registryPath, const WDF_DRIVER_CONFIG& config)
    : Object(Type::Driver), wdm_(wdm), registryPath_(ToU16(registryPath)), config_(config) {
    std::string path = plat::Utf16ToUtf8(registryPath_);
    size_t slash = path.find_last_of('\\');
    // The text after the last backslash is the service name; a path without one is taken whole.
    service_ = slash == std::string::npos ? path : path.substr(slash + 1);
    poolTag_ = config.DriverPoolTag != 0 ? config.DriverPoolTag : DefaultTag(service_);
    // Appended after the service name is cut out, because the name would otherwise end in a NUL.
    registryPath_.push_back(u'\0');
    Dl_info info;
    // If no module is found, moduleBase_ stays null and OfAddress never matches this driver, since
    // it rejects a null base.
    if (wdm->DriverInit != nullptr && dladdr(reinterpret_cast<void*>(wdm->DriverInit), &info) != 0) {
        moduleBase_ = info.dli_fbase;
    }
    // Registration comes last, because other threads can look the object up as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(g_driversLock);
    Drivers()[wdm] = this;
}

Driver::~Driver() {
    std::lock_guard<std::mutex> lock(g_driversLock);
    auto it = Drivers().find(wdm_);
    // After Unload has erased the entry, a newer Driver may be registered under the same
    // DRIVER_OBJECT, so only an entry that still points here is removed.
    if (it != Drivers().end() && it->second == this) {
        Drivers().erase(it);
    }
}

Driver* Driver::FromWdm(PDRIVER_OBJECT wdm) {
    std::lock_guard<std::mutex> lock(g_driversLock);
    auto it = Drivers().find(wdm);
    return it == Drivers().end() ? nullptr : it->second;
}

Driver* Driver::OfAddress(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_driversLock);
    // The walk goes on after the first match, since a second one makes the answer ambiguous.
    Driver* found = nullptr;
    for (auto& [wdm, driver] : Drivers()) {
        if (driver->moduleBase_ == info.dli_fbase) {
            if (found != nullptr) {
                return nullptr;  // several drivers in one module (in-process test drivers)
            }
            found = driver;
        }
    }
    return found;
}

std::string Driver::serviceKeyPath() const {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service_;
}

void Driver::Unload() {
    {
        // The inner block ends the scope before Delete(), so the scope does not outlast the driver
        // it names.
        DriverScope scope(this);
        if (config_.EvtDriverUnload != nullptr) {
            config_.EvtDriverUnload(static_cast<WDFDRIVER>(handle()));
        }
    }
    {
        // The lock is dropped before Delete(), because the destructor takes it again.
        std::lock_guard<std::mutex> lock(g_driversLock);
        Drivers().erase(wdm_);
    }
    Delete();
}

}  // namespace fx

using fx::Driver;

extern "C" {

NTSTATUS NTAPI WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                               PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                               WDFDRIVER* Driver) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDriverCreate");
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG) || !fx::AttributesValid(DriverAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // A driver has no parent; Init gets a null one below.
    if (DriverAttributes != nullptr && DriverAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One DRIVER_OBJECT carries at most one Driver, and the constructor would overwrite an
    // existing map entry.
    if (fx::Driver::FromWdm(DriverObject) != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* driver = new fx::Driver(DriverObject, RegistryPath, *DriverConfig);
    NTSTATUS status = driver->Init(nullptr, DriverAttributes);
    if (!NT_SUCCESS(status)) {
        // The constructor has already registered the object; deleting it lets the destructor take
        // the entry out again.
        driver->Delete();
        return status;
    }
    // A current driver that is already set stays in place.
    if (fx::CurrentDriver() == nullptr) {
        fx::SetCurrentDriver(driver);
    }
    if (Driver != nullptr) {
        *Driver = static_cast<WDFDRIVER>(driver->handle());
    }
    return STATUS_SUCCESS;
}

WDFDRIVER NTAPI WdfGetDriver(VOID) {
    FX_CALLER_SCOPE();
    return static_cast<WDFDRIVER>(fx::CurrentDriver() != nullptr ? fx::CurrentDriver()->handle() : nullptr);
}

PDRIVER_OBJECT NTAPI WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    return fx::Object::From<fx::Driver>(Driver, fx::Type::Driver, "WdfDriverWdmGetDriverObject")->wdm();
}

PWSTR NTAPI WdfDriverGetRegistryPath(WDFDRIVER Driver) {
    // The pointer refers to the Driver's own string and is valid only as long as that object.
    return fx::Object::From<fx::Driver>(Driver, fx::Type::Driver, "WdfDriverGetRegistryPath")->registryPath();
}

NTSTATUS NTAPI WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDriverOpenParametersRegistryKey");
    auto* driver =
        fx::Object::From<fx::Driver>(Driver, fx::Type::Driver, "WdfDriverOpenParametersRegistryKey");
    return fx::OpenKeyObject(driver->serviceKeyPath() + "\\Parameters", true, DesiredAccess, KeyAttributes,
                             Key);
}

}  // extern "C"
