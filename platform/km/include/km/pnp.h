// Platform-internal interface of the framework and the PnP, power and I/O managers for tests, tools,
// the simulated machine and the user-mode layer. Not for driver code.
#pragma once

#include <wdf.h>

#include <cstdint>
#include <functional>
#include <string>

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

// Misuses of the framework that Windows' verifier would report (also traced as "driver error" lines
// of component "wdf").
NTKERNELAPI uint64_t DriverErrors();

}  // namespace km::pnp
