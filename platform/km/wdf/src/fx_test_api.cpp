// The driver part of km/pnp.h: loading in-process drivers without devices, running as a driver, and
// the framework's error count.
#include <km/pnp.h>

#include "fx_driver.h"
#include "pnp_drivers.h"

namespace km::pnp {

PDRIVER_OBJECT LoadDriver(const std::string& service, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::pnp::LoadDriver");
    if (::pnp::FindLoadedDriver(service) != nullptr) {
        if (status != nullptr) {
            *status = STATUS_OBJECT_NAME_COLLISION;
        }
        return nullptr;
    }
    ::pnp::LoadedDriver* driver = ::pnp::LoadDriverImage(service, entry, nullptr, status);
    return driver != nullptr ? ::pnp::WdmOf(driver) : nullptr;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::pnp::UnloadDriver");
    if (::pnp::LoadedDriver* loaded = ::pnp::FindLoadedDriver(driver)) {
        ::pnp::UnloadDriverImage(loaded);
    }
}

void RunAsDriver(PDRIVER_OBJECT driver, const std::function<void()>& body) {
    fx::DriverScope scope(fx::Driver::FromWdm(driver));
    body();
}

uint64_t DriverErrors() {
    return fx::DriverErrorCount();
}

}  // namespace km::pnp
