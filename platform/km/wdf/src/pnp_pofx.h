// The power framework (PoFx) of the machine: registrations of devices by their PDO and the directed
// power calls that the power manager makes on its own thread.
#pragma once

#include <km/pnp.h>

namespace pnp {

// Drops the registrations of a PDO whose function device is gone (registrations are not withdrawn by
// every driver; a callback into a removed device must never come).
void PoFxForget(PDEVICE_OBJECT pdo);
km::pnp::PoFxInfo PoFxInfoOf(PDEVICE_OBJECT pdo);
NTSTATUS PoFxDirected(PDEVICE_OBJECT pdo, bool down);

}  // namespace pnp
