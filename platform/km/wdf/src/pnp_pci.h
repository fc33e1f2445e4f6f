// The PCI bus driver's side of the machine: the PDO of each function in a PCI slot, with its
// identity from configuration space, its assigned resources (memory BARs and an MSI resource), the
// bus interface (configuration space access) and the D3cold support interface, and its power state in
// the function's power-management capability. Tests can shorten configuration reads, add or replace
// resources and signal wake.
#pragma once

#include <plat/pcibus.h>

#include "pnp_device.h"

namespace pnp {

DeviceObject* CreatePciPdo(const plat::pci::Address& address);
// False when the function in the PDO's slot is gone or is another device than the PDO was made for.
bool PciPdoMatchesFunction(DeviceObject* pdo);
// Completes a pending wait-wake of a PCI PDO (the function signalled PME). False when none is pending.
bool PciSignalWake(DeviceObject* pdo);
void ResetPciBus();

// Test settings per slot.
void SetPciConfigReadLimit(const plat::pci::Address& address, ULONG maxBytes);
void SetPciExtraResources(const plat::pci::Address& address, const ResourceList& raw,
                          const ResourceList& translated);
// Lists that replace the function's own at its next starts; nullptr goes back to the function's own.
void SetPciResourceOverride(const plat::pci::Address& address, const ResourceList* raw,
                            const ResourceList* translated);
struct PciSlotRecord {
    long interfaceReferences = 0;
    bool d3ColdSupport = false;
    bool d3ColdRequested = false;
    DEVICE_POWER_STATE power = PowerDeviceD3;
};
PciSlotRecord PciRecord(const plat::pci::Address& address);

}  // namespace pnp
