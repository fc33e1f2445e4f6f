// The PnP manager's table of loaded drivers: one driver object per service, with the module it came
// from (dlopen of a driver module, or an in-process DriverEntry that a test registered).
#pragma once

#include <ntddk.h>

#include <string>

namespace pnp {

struct LoadedDriver;

// Creates the driver object for `service` and calls `entry` as that driver. nullptr (with the status)
// when DriverEntry fails; the module handle, if any, is then closed.
LoadedDriver* LoadDriverImage(const std::string& service, PDRIVER_INITIALIZE entry, void* module,
                              NTSTATUS* status);
// EvtDriverUnload, deletion of the framework driver, the driver object, then dlclose of the module.
void UnloadDriverImage(LoadedDriver* driver);
LoadedDriver* FindLoadedDriver(const std::string& service);
LoadedDriver* FindLoadedDriver(PDRIVER_OBJECT wdm);
PDRIVER_OBJECT WdmOf(LoadedDriver* driver);
const std::string& ServiceOf(LoadedDriver* driver);

}  // namespace pnp
