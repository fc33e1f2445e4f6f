// Loaded drivers: their driver objects, registry paths and modules. PASSIVE_LEVEL, PnP thread or a
// test thread.
#include "pnp_drivers.h"

#include <km/pnp.h>
#include <plat/registry.h>
#include <plat/strings.h>

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "fx_driver.h"

namespace pnp {

// A loaded driver with the memory its DRIVER_OBJECT points into: DriverName refers to the buffer
// of driverName, so that string must not change or move while the driver is loaded.
// UnloadDriverImage frees it.
struct LoadedDriver {
    std::string service;
    std::u16string registryPath;
    std::u16string driverName;
    std::unique_ptr<DRIVER_OBJECT> wdm;
    void* module = nullptr;
};

namespace {

std::mutex g_lock;
std::map<std::string, LoadedDriver*>& Table() {
    // Allocated once and not freed, so the table remains usable while static objects are destroyed
    // at exit.
    static auto* table = new std::map<std::string, LoadedDriver*>;
    return *table;
}

// Makes a view, not a copy: text must outlive the result. Lengths are in bytes without a
// terminator, so 10 characters give 20, and text must stay below 32768 characters to fit a USHORT.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING s;
    s.Buffer = text.data();
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}

}  // namespace

LoadedDriver* LoadDriverImage(const std::string& service, PDRIVER_INITIALIZE entry, void* module,
                              NTSTATUS* status) {
    auto driver = std::make_unique<LoadedDriver>();
    driver->service = service;
    driver->registryPath =
        plat::Utf8ToUtf16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service);
    driver->driverName = plat::Utf8ToUtf16("\\Driver\\" + service);
    driver->wdm = std::make_unique<DRIVER_OBJECT>();
    memset(driver->wdm.get(), 0, sizeof(DRIVER_OBJECT));
    driver->wdm->Type = 4;
    driver->wdm->Size = sizeof(DRIVER_OBJECT);
    driver->wdm->DriverName = Counted(driver->driverName);
    driver->wdm->DriverInit = entry;
    driver->module = module;
    // DriverEntry receives the path of this key, so the key has to exist before the call.
    plat::reg::CreateKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service);

    UNICODE_STRING path = Counted(driver->registryPath);
    NTSTATUS result;
    {
        fx::DriverScope scope(nullptr);
        result = entry(driver->wdm.get(), &path);
    }
    if (status != nullptr) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        // The framework driver is deleted before dlclose, because its callbacks are code inside
        // the module.
        if (fx::Driver* fxDriver = fx::Driver::FromWdm(driver->wdm.get())) {
            fxDriver->Delete();
        }
        if (module != nullptr) {
            dlclose(module);
        }
        return nullptr;
    }
    LoadedDriver* raw = driver.release();
    // The driver enters the table after DriverEntry has succeeded, so lookups made during
    // DriverEntry do not find it.
    std::lock_guard<std::mutex> lock(g_lock);
    Table()[service] = raw;
    return raw;
}

void UnloadDriverImage(LoadedDriver* driver) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Table().find(driver->service);
        // The pointer comparison keeps a newer driver loaded under the same service name in the
        // table.
        if (it != Table().end() && it->second == driver) {
            Table().erase(it);
        }
    }
    if (fx::Driver* fxDriver = fx::Driver::FromWdm(driver->wdm.get())) {
        fxDriver->Unload();
    } else if (driver->wdm->DriverUnload != nullptr) {
        driver->wdm->DriverUnload(driver->wdm.get());
    }
    // The handle is saved because the driver record is deleted first. The module closes last,
    // after its unload code has run.
    void* module = driver->module;
    delete driver;
    if (module != nullptr) {
        dlclose(module);
    }
}

LoadedDriver* FindLoadedDriver(const std::string& service) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The map is ordered by exact spelling, so a lookup that ignores case has to scan it.
    for (auto& [name, driver] : Table()) {
        if (plat::EqualsIgnoreCase(name, service)) {
            return driver;
        }
    }
    return nullptr;
}

LoadedDriver* FindLoadedDriver(PDRIVER_OBJECT wdm) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto& [name, driver] : Table()) {
        if (driver->wdm.get() == wdm) {
            return driver;
        }
    }
    return nullptr;
}

PDRIVER_OBJECT WdmOf(LoadedDriver* driver) {
    return driver->wdm.get();
}

const std::string& ServiceOf(LoadedDriver* driver) {
    return driver->service;
}

}  // namespace pnp
