// PoFx: device registration (version-3 records with at least one component), powered-on reports,
// directed power-down and power-up callbacks on the power manager's thread and their completion.
// PoFxCompleteDirectedPowerDown is one of the routines MmGetSystemRoutineAddress finds.
#include "pnp_pofx.h"

#include <km/kernel.h>
#include <plat/trace.h>

#include <map>
#include <memory>
#include <mutex>

#include "pnp_device.h"
#include "pnp_manager.h"

// Keeps one registration per PDO in a map guarded by g_lock and runs the drivers' directed power
// callbacks on one executor. PoFxRegisterDevice creates the record and hands out its address as
// the handle; the powered-on and completion reports find it by that address, while PoFxDirected
// and PoFxInfoOf find it by PDO. PoFxDirected counts a request and calls the driver, and the
// driver's later completion report only raises a counter.
struct _POHANDLE__ {
    PDEVICE_OBJECT pdo;
    PVOID context;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK powerDown;
    PPO_FX_DIRECTED_POWER_UP_CALLBACK powerUp;
    ULONG components;
    uint64_t poweredOn = 0;
    uint64_t downCompleted = 0;
    uint64_t downRequested = 0;
    uint64_t upRequested = 0;
};

namespace pnp {
namespace {

// Guards the map and the fields of its records. The mutex is not recursive and the report routines
// take it, so it must be free while a driver callback runs.
std::mutex g_lock;
// Built on first use and never destroyed, so it stays usable during static initialization and
// exit. The unique_ptr keeps each record at a fixed address, which the handles rely on.
std::map<PDEVICE_OBJECT, std::unique_ptr<_POHANDLE__>>& Registrations() {
    static auto* registrations = new std::map<PDEVICE_OBJECT, std::unique_ptr<_POHANDLE__>>;
    return *registrations;
}

Executor& PowerThread() {
    static auto* executor = new Executor("power manager");
    return *executor;
}

// The caller holds g_lock. Only addresses are compared, so a handle whose record is already freed
// is not dereferenced. The scan is linear because the map is keyed by PDO.
bool Live(POHANDLE handle) {
    for (auto& [pdo, registration] : Registrations()) {
        if (registration.get() == handle) {
            return true;
        }
    }
    return false;
}

struct RegisterRoutines {
    RegisterRoutines() {
        km::RegisterSystemRoutine("PoFxCompleteDirectedPowerDown",
                                  reinterpret_cast<void*>(&PoFxCompleteDirectedPowerDown));
        km::RegisterSystemRoutine("PoFxReportDevicePoweredOn",
                                  reinterpret_cast<void*>(&PoFxReportDevicePoweredOn));
    }
};
RegisterRoutines g_registerRoutines;

}  // namespace

void PoFxForget(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(g_lock);
    Registrations().erase(pdo);
}

km::pnp::PoFxInfo PoFxInfoOf(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(g_lock);
    km::pnp::PoFxInfo info;
    auto it = Registrations().find(pdo);
    if (it == Registrations().end()) {
        return info;
    }
    info.registered = true;
    info.components = it->second->components;
    info.poweredOnReports = it->second->poweredOn;
    info.directedPowerDownsCompleted = it->second->downCompleted;
    info.directedPowerDownsRequested = it->second->downRequested;
    info.directedPowerUpsRequested = it->second->upRequested;
    return info;
}

// The result is the callback's own status. Success does not mean that the power-down has finished;
// that is counted when the driver calls PoFxCompleteDirectedPowerDown.
NTSTATUS PoFxDirected(PDEVICE_OBJECT pdo, bool down) {
    PVOID context = nullptr;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK callback = nullptr;
    {
        // Context and callback are copied out and the lock is dropped before the call, since a
        // callback that completes at once takes g_lock again and would deadlock.
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Registrations().find(pdo);
        if (it == Registrations().end()) {
            return STATUS_NOT_FOUND;
        }
        context = it->second->context;
        callback = down ? it->second->powerDown : it->second->powerUp;
        (down ? it->second->downRequested : it->second->upRequested)++;
    }
    // The request is already counted here, so the requested counters also include calls for which
    // the driver gave no callback.
    if (callback == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The lambda writes to a local by reference, so this depends on Run returning only after the
    // callback has ended.
    PowerThread().Run([&] { status = callback(context, 0); });
    return status;
}

}  // namespace pnp

extern "C" {

NTSTATUS NTAPI PoFxRegisterDevice(PDEVICE_OBJECT Pdo, PPO_FX_DEVICE Device, POHANDLE* Handle) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "PoFxRegisterDevice");
    if (Handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Handle = nullptr;
    pnp::DeviceObject* layer = pnp::DeviceObject::FromWdm(Pdo);
    if (layer == nullptr || !layer->isPdo() || Device == nullptr || Device->Version != PO_FX_VERSION_V3 ||
        Device->ComponentCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before the map is touched, so a rejected device leaves no entry behind.
    for (ULONG i = 0; i < Device->ComponentCount; i++) {
        if (Device->Components[i].IdleStateCount == 0 || Device->Components[i].IdleStates == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::lock_guard<std::mutex> lock(pnp::g_lock);
    // The lookup inserts an empty slot for a new PDO and it is filled under the same lock. A slot
    // already filled means a second registration, which fails with *Handle left null.
    auto& slot = pnp::Registrations()[Pdo];
    if (slot) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    slot = std::make_unique<_POHANDLE__>();
    slot->pdo = Pdo;
    slot->context = Device->DeviceContext;
    slot->powerDown = Device->DirectedPowerDownCallback;
    slot->powerUp = Device->DirectedPowerUpCallback;
    slot->components = Device->ComponentCount;
    *Handle = slot.get();
    return STATUS_SUCCESS;
}

VOID NTAPI PoFxUnregisterDevice(POHANDLE Handle) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "PoFxUnregisterDevice");
    std::lock_guard<std::mutex> lock(pnp::g_lock);
    for (auto it = pnp::Registrations().begin(); it != pnp::Registrations().end(); ++it) {
        if (it->second.get() == Handle) {
            pnp::Registrations().erase(it);
            return;
        }
    }
}

VOID NTAPI PoFxStartDevicePowerManagement(POHANDLE Handle) {
    (void)Handle;
}

VOID NTAPI PoFxReportDevicePoweredOn(POHANDLE Handle) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "PoFxReportDevicePoweredOn");
    std::lock_guard<std::mutex> lock(pnp::g_lock);
    if (pnp::Live(Handle)) {
        Handle->poweredOn++;
    }
}

VOID NTAPI PoFxCompleteDirectedPowerDown(POHANDLE Handle) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "PoFxCompleteDirectedPowerDown");
    std::lock_guard<std::mutex> lock(pnp::g_lock);
    if (pnp::Live(Handle)) {
        Handle->downCompleted++;
    }
}

}  // extern "C"
