// The framework's PnP and power sequences of one device and the power policy of a stack's
// power-policy owner (S0 idle, wake from S0 and Sx). The sequences run on the device node's thread at
// PASSIVE_LEVEL, in the framework's order:
//   start:      EvtDevicePrepareHardware, then power-up
//   power-up:   EvtDeviceD0Entry(previous), interrupts connected (EvtInterruptEnable),
//               EvtDeviceD0EntryPostInterruptsEnabled(previous), wake disarmed, self-managed I/O init
//               (first time) or restart, power-managed queues started
//   power-down: wake armed, power-managed queues held (EvtIoStop for requests the driver owns),
//               self-managed I/O suspend, EvtDeviceD0ExitPreInterruptsDisabled(target), interrupts
//               disconnected (EvtInterruptDisable), EvtDeviceD0Exit(target)
//   stop:       power-down to D3Final, EvtDeviceReleaseHardware
//   removal:    stop (queues purged), self-managed I/O flush and clean-up, then the object's clean-up
// The policy calls (references, idle settings, wake) come from any thread.
#include <plat/clock.h>
#include <plat/trace.h>

#include "fx_device.h"
#include "fx_interrupt.h"
#include "fx_io.h"
#include "io_manager.h"

namespace fx {
namespace {

// Milliseconds, used by ArmIdleTimer when the assigned settings leave IdleTimeout at 0.
constexpr ULONG kDefaultIdleTimeoutMs = 5000;

// D0, D1 and D2 map one to one. Everything else, PowerDeviceUnspecified and PowerDeviceMaximum
// included, becomes WdfPowerDeviceD3. The function never yields WdfPowerDeviceD3Final, so callers
// that mean the final D3 have to name it themselves, as PowerUp and Stop do.
WDF_POWER_DEVICE_STATE WdfStateOf(DEVICE_POWER_STATE state) {
    switch (state) {
        case PowerDeviceD0:
            return WdfPowerDeviceD0;
        case PowerDeviceD1:
            return WdfPowerDeviceD1;
        case PowerDeviceD2:
            return WdfPowerDeviceD2;
        default:
            return WdfPowerDeviceD3;
    }
}

}  // namespace

//
// Start, power-up, power-down, stop, removal.
//
NTSTATUS Device::PrepareHardware(const pnp::ResourceList& raw, const pnp::ResourceList& translated) {
    raw_ = raw;
    translated_ = translated;
    auto* rawList = new ResList(raw);
    auto* translatedList = new ResList(translated);
    (void)rawList->Init(this, nullptr);
    (void)translatedList->Init(this, nullptr);
    rawList_ = static_cast<WDFCMRESLIST>(rawList->handle());
    translatedList_ = static_cast<WDFCMRESLIST>(translatedList->handle());
    // Both flags are true exactly while the driver's prepare callback can run, and they are
    // cleared whether it succeeds or fails.
    inPrepareOrAdd_ = true;
    preparing_ = true;
    NTSTATUS status = STATUS_SUCCESS;
    if (pnp_.EvtDevicePrepareHardware != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDevicePrepareHardware");
        status = pnp_.EvtDevicePrepareHardware(wdf(), rawList_, translatedList_);
    }
    preparing_ = false;
    inPrepareOrAdd_ = false;
    return status;
}

// Undoes PrepareHardware. It runs from Stop and from both failure paths of Start, and the order
// matters: the driver's callback still needs the translated list, so the lists are deleted after
// it.
void Device::ReleaseHardware() {
    // The exchange lets one caller through for each Start. A second call, such as a Stop after a
    // Start that already failed and released, finds false and does nothing, so the driver sees one
    // release per prepare.
    if (!prepared_.exchange(false)) {
        return;
    }
    if (pnp_.EvtDeviceReleaseHardware != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDeviceReleaseHardware");
        (void)pnp_.EvtDeviceReleaseHardware(wdf(), translatedList_);
    }
    for (WDFCMRESLIST* list : {&rawList_, &translatedList_}) {
        if (*list != nullptr) {
            Object::FromHandle(*list, "framework")->Delete();
            *list = nullptr;
        }
    }
    // Interrupts the driver created inside its prepare callback belong to that one set of
    // resources and go with it. Those created earlier stay for the next start.
    for (Interrupt* interrupt : Interrupts()) {
        if (interrupt->createdInPrepare) {
            interrupt->Delete();
        }
    }
}

// Brings the device from stopped to D0. The queues are revived first, before any driver callback
// runs, and work on a copy of the list so that mutex_ is free during Revive. A failure at either
// later stage releases the hardware and returns the failing status.
NTSTATUS Device::Start(const pnp::ResourceList& raw, const pnp::ResourceList& translated) {
    for (Queue* queue : [this] {
             std::lock_guard<std::mutex> lock(mutex_);
             return queues_;
         }()) {
        queue->Revive();
    }
    NTSTATUS status = PrepareHardware(raw, translated);
    // Set before the status is looked at, so that a failed prepare still gets its release callback
    // and its lists deleted; ReleaseHardware would return at once if this were false.
    prepared_.store(true);
    if (!NT_SUCCESS(status)) {
        ReleaseHardware();
        return status;
    }
    // Unspecified stands for "no earlier Dx state", which PowerUp reports to the driver as
    // D3Final.
    status = PowerUp(PowerDeviceUnspecified);
    if (!NT_SUCCESS(status)) {
        ReleaseHardware();
        return status;
    }
    // The exchange means the extension is told on the call that turns the flag on; a later start
    // that finds it already set does not tell it again.
    if (extension_ != nullptr && !extensionStarted_.exchange(true)) {
        extension_->Started();
    }
    return STATUS_SUCCESS;
}

// Runs the way into D0 and stops at the first failing step, returning its status. A device already
// in D0 returns success with no callbacks. For example, coming back from an idle D2 passes
// WdfPowerDeviceD2 to both entry callbacks, while a first start passes WdfPowerDeviceD3Final.
NTSTATUS Device::PowerUp(DEVICE_POWER_STATE from) {
    if (d0_.load()) {
        return STATUS_SUCCESS;
    }
    // From the final D3 (first start, after a stop) the framework reports WdfPowerDeviceD3Final.
    WDF_POWER_DEVICE_STATE previous =
        from == PowerDeviceUnspecified ? WdfPowerDeviceD3Final : WdfStateOf(from);
    DriverScope scope(driver_);
    NTSTATUS status = STATUS_SUCCESS;
    if (pnp_.EvtDeviceD0Entry != nullptr) {
        TraceCallback(this, "EvtDeviceD0Entry");
        status = pnp_.EvtDeviceD0Entry(wdf(), previous);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    status = ConnectInterrupts();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (pnp_.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
        TraceCallback(this, "EvtDeviceD0EntryPostInterruptsEnabled");
        status = pnp_.EvtDeviceD0EntryPostInterruptsEnabled(wdf(), previous);
        if (!NT_SUCCESS(status)) {
            // The interrupts were connected just above, and d0_ is still false, so PowerDown would
            // return early and not disconnect them. They have to be undone here.
            DisconnectInterrupts();
            return status;
        }
    }
    // From here on Reference sees the device as up. The flag is set after the entry callbacks and
    // the interrupts, but before self-managed I/O and the queues, so driver code called from those
    // steps already finds the device in D0.
    d0_.store(true, std::memory_order_release);
    // Wake armed for the way down is disarmed now (after a wake triggered, that is reported first).
    if (armed_ != Armed::None) {
        // armed_ remembers which kind of wake was armed on the way down, so the triggered and
        // disarm callbacks come from the same S0 or Sx pair as the arm callback did. Both fields
        // are then reset, so that a later power-up without arming calls neither.
        bool fromS0 = armed_ == Armed::S0;
        if (wakeTriggered_) {
            if (fromS0 && policy_.EvtDeviceWakeFromS0Triggered != nullptr) {
                policy_.EvtDeviceWakeFromS0Triggered(wdf());
            } else if (!fromS0 && policy_.EvtDeviceWakeFromSxTriggered != nullptr) {
                policy_.EvtDeviceWakeFromSxTriggered(wdf());
            }
        }
        if (fromS0 && policy_.EvtDeviceDisarmWakeFromS0 != nullptr) {
            policy_.EvtDeviceDisarmWakeFromS0(wdf());
        } else if (!fromS0 && policy_.EvtDeviceDisarmWakeFromSx != nullptr) {
            policy_.EvtDeviceDisarmWakeFromSx(wdf());
        }
        armed_ = Armed::None;
        wakeTriggered_ = false;
    }
    if (!selfManagedIoInitialized_) {
        // Set before the callback and even when the driver has none. From then on each power-up
        // takes the restart branch, and Removed runs flush and clean-up even if the init callback
        // failed.
        selfManagedIoInitialized_ = true;
        if (pnp_.EvtDeviceSelfManagedIoInit != nullptr) {
            TraceCallback(this, "EvtDeviceSelfManagedIoInit");
            status = pnp_.EvtDeviceSelfManagedIoInit(wdf());
        }
    } else if (pnp_.EvtDeviceSelfManagedIoRestart != nullptr) {
        TraceCallback(this, "EvtDeviceSelfManagedIoRestart");
        status = pnp_.EvtDeviceSelfManagedIoRestart(wdf());
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        // Interfaces are enabled once the device is in D0 and self-managed I/O has started, so a
        // client that opens one on arrival meets a working device. The queues start right after.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& link : interfaces_) {
            io::SetInterfaceEnabled(link, true);
        }
    }
    ResumeQueues();
    return STATUS_SUCCESS;
}

// Leaves D0 for a state the device can return from, so queues are held and not purged. A device
// that is not in D0 returns at once, which keeps the exit callbacks paired with one entry.
// Statuses of the exit callbacks are ignored: the way down is carried through to its end.
void Device::PowerDown(DEVICE_POWER_STATE to, SYSTEM_POWER_STATE system) {
    (void)system;
    if (!d0_.load()) {
        return;
    }
    WDF_POWER_DEVICE_STATE target = WdfStateOf(to);
    DriverScope scope(driver_);
    // First, while the hardware and its interrupts still work, so that the driver can finish or
    // give back the requests it owns.
    HoldQueues(false);
    if (selfManagedIoInitialized_ && pnp_.EvtDeviceSelfManagedIoSuspend != nullptr) {
        TraceCallback(this, "EvtDeviceSelfManagedIoSuspend");
        (void)pnp_.EvtDeviceSelfManagedIoSuspend(wdf());
    }
    if (pnp_.EvtDeviceD0ExitPreInterruptsDisabled != nullptr) {
        TraceCallback(this, "EvtDeviceD0ExitPreInterruptsDisabled");
        (void)pnp_.EvtDeviceD0ExitPreInterruptsDisabled(wdf(), target);
    }
    DisconnectInterrupts();
    // Cleared before the D0-exit callback: a Reference taken while that callback runs sees the
    // device as down and asks for a power-up.
    d0_.store(false, std::memory_order_release);
    if (pnp_.EvtDeviceD0Exit != nullptr) {
        TraceCallback(this, "EvtDeviceD0Exit");
        (void)pnp_.EvtDeviceD0Exit(wdf(), target);
    }
}

// With rebalance true the device is expected to start again, so its queues are held with their
// requests; otherwise they are purged. Interfaces are disabled before the queues are touched, and
// ReleaseHardware comes last because the exit callbacks may still use the resources.
void Device::Stop(bool rebalance) {
    ExtensionStopping();
    DriverScope scope(driver_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& link : interfaces_) {
            io::SetInterfaceEnabled(link, false);
        }
    }
    if (d0_.load()) {
        HoldQueues(!rebalance);
        if (selfManagedIoInitialized_ && pnp_.EvtDeviceSelfManagedIoSuspend != nullptr) {
            TraceCallback(this, "EvtDeviceSelfManagedIoSuspend");
            (void)pnp_.EvtDeviceSelfManagedIoSuspend(wdf());
        }
        if (pnp_.EvtDeviceD0ExitPreInterruptsDisabled != nullptr) {
            TraceCallback(this, "EvtDeviceD0ExitPreInterruptsDisabled");
            (void)pnp_.EvtDeviceD0ExitPreInterruptsDisabled(wdf(), WdfPowerDeviceD3Final);
        }
        DisconnectInterrupts();
        d0_.store(false, std::memory_order_release);
        if (pnp_.EvtDeviceD0Exit != nullptr) {
            TraceCallback(this, "EvtDeviceD0Exit");
            (void)pnp_.EvtDeviceD0Exit(wdf(), WdfPowerDeviceD3Final);
        }
    } else if (!rebalance) {
        HoldQueues(true);
    }
    ReleaseHardware();
}

// A driver without the callback agrees to the stop; with one, its status is the answer.
NTSTATUS Device::QueryStop() {
    if (pnp_.EvtDeviceQueryStop == nullptr) {
        return STATUS_SUCCESS;
    }
    DriverScope scope(driver_);
    TraceCallback(this, "EvtDeviceQueryStop");
    return pnp_.EvtDeviceQueryStop(wdf());
}

NTSTATUS Device::QueryRemove() {
    if (pnp_.EvtDeviceQueryRemove == nullptr) {
        return STATUS_SUCCESS;
    }
    DriverScope scope(driver_);
    TraceCallback(this, "EvtDeviceQueryRemove");
    return pnp_.EvtDeviceQueryRemove(wdf());
}

void Device::SurpriseRemoved() {
    ExtensionStopping();
    if (pnp_.EvtDeviceSurpriseRemoval != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDeviceSurpriseRemoval");
        pnp_.EvtDeviceSurpriseRemoval(wdf());
    }
}

void Device::ReportedMissing() {
    if (pdoCallbacks_.EvtDeviceReportedMissing != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDeviceReportedMissing");
        pdoCallbacks_.EvtDeviceReportedMissing(wdf());
    }
}

// Last step for the device. It frees threads that wait for D0, closes the I/O target, lets the
// driver flush and clean up self-managed I/O if that was ever initialized, and purges the queues.
void Device::Removed() {
    ExtensionStopping();
    removed_ = true;
    {
        // removed_ is set before this lock is taken. A waiter in Reference tests it under the same
        // mutex, so it either sees the flag or is already asleep when the notification comes;
        // without the lock it could miss both and wait forever.
        std::lock_guard<std::mutex> lock(mutex_);
        d0Cv_.notify_all();
    }
    if (ioTarget_ != nullptr) {
        ioTarget_->Close();
    }
    DriverScope scope(driver_);
    if (selfManagedIoInitialized_) {
        if (pnp_.EvtDeviceSelfManagedIoFlush != nullptr) {
            TraceCallback(this, "EvtDeviceSelfManagedIoFlush");
            pnp_.EvtDeviceSelfManagedIoFlush(wdf());
        }
        if (pnp_.EvtDeviceSelfManagedIoCleanup != nullptr) {
            TraceCallback(this, "EvtDeviceSelfManagedIoCleanup");
            pnp_.EvtDeviceSelfManagedIoCleanup(wdf());
        }
    }
    for (Queue* queue : [this] {
             std::lock_guard<std::mutex> lock(mutex_);
             return queues_;
         }()) {
        queue->PowerHold(true);
    }
}

// Works on a copy of the list because PowerHold can call into the driver, and a driver callback
// that calls WdfDeviceStopIdle needs mutex_, which is not recursive. Each queue is referenced for
// as long as the loop still has to use it.
void Device::HoldQueues(bool purge) {
    std::vector<Queue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues = queues_;
    }
    for (Queue* queue : queues) {
        queue->Reference();
    }
    for (Queue* queue : queues) {
        queue->PowerHold(purge);
        queue->Dereference();
    }
}

// Counterpart of HoldQueues, with the same copy and references: resuming can hand requests to the
// driver, so mutex_ must not be held.
void Device::ResumeQueues() {
    std::vector<Queue*> queues;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues = queues_;
    }
    for (Queue* queue : queues) {
        queue->Reference();
    }
    for (Queue* queue : queues) {
        queue->PowerResume();
        queue->Dereference();
    }
}

//
// Wait-wake at the bus (this device as a PDO).
//
NTSTATUS Device::EnableWake(SYSTEM_POWER_STATE system) {
    if (!isPdo_) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (pdoCallbacks_.EvtDeviceEnableWakeAtBus != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDeviceEnableWakeAtBus");
        status = pdoCallbacks_.EvtDeviceEnableWakeAtBus(wdf(), system);
    }
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> lock(mutex_);
        waitWakePending_ = true;
    }
    return status;
}

void Device::DisableWake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waitWakePending_) {
            return;
        }
        // Tested and cleared under one lock, so of two racing callers one runs the disable
        // callback and the other returns. The callback itself runs after the lock is dropped.
        waitWakePending_ = false;
    }
    if (pdoCallbacks_.EvtDeviceDisableWakeAtBus != nullptr) {
        DriverScope scope(driver_);
        TraceCallback(this, "EvtDeviceDisableWakeAtBus");
        pdoCallbacks_.EvtDeviceDisableWakeAtBus(wdf());
    }
}

// The bus driver's report that its child signalled wake. It ends the pending wait-wake and hands
// the status to the stack's policy owner, whose WakeCompleted powers the stack or the system up.
// With no wait-wake pending it returns STATUS_INVALID_DEVICE_STATE, so a second report for the
// same arming is refused.
NTSTATUS Device::IndicateWake(NTSTATUS status) {
    if (!isPdo_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // PENDING would mean the wait has not ended, and CANCELLED is not an outcome the bus may
    // report here.
    if (status == STATUS_PENDING || status == STATUS_CANCELLED) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waitWakePending_) {
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // Called with mutex_ released, since DisableWake locks it itself.
    DisableWake();
    pnp::DevNode* node = devnode();
    if (node != nullptr && node->policy() != nullptr) {
        node->policy()->WakeCompleted(status);
    }
    return STATUS_SUCCESS;
}

//
// Power policy (this device owns its stack's policy).
//
void Device::ArmForWake(bool forIdle, SYSTEM_POWER_STATE system) {
    pnp::DevNode* node = devnode();
    if (node == nullptr) {
        return;
    }
    DriverScope scope(driver_);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    Armed armed = Armed::None;
    if (forIdle) {
        if (idle_ && (idle_->IdleCaps == IdleCanWakeFromS0 || idle_->IdleCaps == IdleUsbSelectiveSuspend)) {
            // Settings that allow wake are enough: a driver without an arm callback is armed all
            // the same.
            status = STATUS_SUCCESS;
            if (policy_.EvtDeviceArmWakeFromS0 != nullptr) {
                TraceCallback(this, "EvtDeviceArmWakeFromS0");
                status = policy_.EvtDeviceArmWakeFromS0(wdf());
            }
            armed = Armed::S0;
        }
    } else if (wake_ && wake_->Enabled != WdfFalse && node->capabilities().systemWake >= system) {
        status = STATUS_SUCCESS;
        if (policy_.EvtDeviceArmWakeFromSxWithReason != nullptr) {
            TraceCallback(this, "EvtDeviceArmWakeFromSxWithReason");
            // The variant with reasons takes precedence over the plain one. TRUE says wake is
            // enabled for the device itself, FALSE that no child is the cause.
            status = policy_.EvtDeviceArmWakeFromSxWithReason(wdf(), TRUE, FALSE);
        } else if (policy_.EvtDeviceArmWakeFromSx != nullptr) {
            TraceCallback(this, "EvtDeviceArmWakeFromSx");
            status = policy_.EvtDeviceArmWakeFromSx(wdf());
        }
        armed = Armed::Sx;
    }
    if (!NT_SUCCESS(status)) {
        return;
    }
    // The bus gets PowerSystemWorking for a wake out of idle and the target sleep state otherwise.
    pnp::DeviceObject* bottom = Bottom();
    NTSTATUS bus = bottom != nullptr ? bottom->EnableWake(armed == Armed::S0 ? PowerSystemWorking : system)
                                     : STATUS_NOT_SUPPORTED;
    (void)bus;
    armed_ = armed;
    wakeTriggered_ = false;
}

// Told when the stack has come up or is leaving D0. Coming up clears the request and
// on-the-way-down marks, wakes the StopIdle waiters and starts a new idle period. Going down makes
// any armed idle timer stale.
void Device::StackPowered(bool d0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (d0) {
        upRequested_ = false;
        leftD0_ = false;
        d0Cv_.notify_all();
        // ArmIdleTimer locks mutex_ itself, so the lock has to be dropped first.
        lock.unlock();
        ArmIdleTimer();
    } else {
        // Cancelling alone could miss a timer that has already fired and waits for mutex_; the new
        // number makes that one return without effect.
        idleGeneration_++;
        leftD0_ = true;
        lock.unlock();
        if (devnode() != nullptr) {
            devnode()->executor().CancelTimer();
        }
    }
}

// Takes a power reference, which keeps the device from idling, and asks for a power-up if the
// device is down or going down. The result is STATUS_SUCCESS in D0 and STATUS_PENDING while it is
// still on its way.
NTSTATUS Device::Reference(bool waitForD0) {
    std::unique_lock<std::mutex> lock(mutex_);
    powerReferences_++;
    // Invalidates a timer armed earlier. If it was armed as generation 7, the number is now 8, and
    // IdleTimerFired(7) returns.
    idleGeneration_++;
    pnp::DevNode* node = devnode();
    bool started = node != nullptr && node->started();
    // Before the start there is nothing to bring up. The reference still counts, so the device
    // will not idle once it has started.
    if (!started) {
        return d0_.load() ? STATUS_SUCCESS : STATUS_PENDING;
    }
    // A reference taken while the stack is on its way down (its D0-exit callbacks still running)
    // brings it back up once it is down, as it does after.
    if (!d0_.load() || leftD0_) {
        // Several references taken during one power-down share a single posted power-up;
        // StackPowered(true) clears the flag. The lock is dropped while the request is posted.
        if (!upRequested_) {
            upRequested_ = true;
            lock.unlock();
            RequestPowerUp();
            lock.lock();
        }
        if (waitForD0) {
            // The power-up was posted to this very executor. Waiting on its thread would block the
            // work that ends the wait.
            if (node->executor().IsCurrent()) {
                DriverError("WdfDeviceStopIdle(WaitForD0 TRUE) on the device's own PnP/power thread");
                return STATUS_INVALID_DEVICE_STATE;
            }
            // Removal ends the wait as well. In that case d0_ can still be false, and the caller
            // gets STATUS_PENDING.
            d0Cv_.wait(lock, [this] { return d0_.load() || removed_; });
        }
    }
    return d0_.load() ? STATUS_SUCCESS : STATUS_PENDING;
}

// Drops one reference; the last one starts the idle period. After two StopIdle calls the first
// release leaves a count of 1 and no timer, and the second reaches 0 and arms it. A release at 0
// is reported and leaves the count unchanged.
void Device::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (powerReferences_ <= 0) {
            DriverError("power reference of %s released more often than taken", label().c_str());
            return;
        }
        powerReferences_--;
        if (powerReferences_ > 0) {
            return;
        }
    }
    ArmIdleTimer();
}

// Posts the work and returns, so it can be called from any thread; the callbacks of the way up run
// later on the device node's executor.
void Device::RequestPowerUp() {
    pnp::DevNode* node = devnode();
    if (node == nullptr) {
        return;
    }
    node->executor().Post([node] { (void)node->StackUp(); });
}

// Starts a new idle period if the device may idle now: settings assigned and not disabled, no
// references, in D0 and not removed. Otherwise it does nothing, so callers need not check first.
void Device::ArmIdleTimer() {
    pnp::DevNode* node = devnode();
    uint64_t generation;
    int64_t timeout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node == nullptr || !idle_ || idle_->Enabled == WdfFalse || powerReferences_ > 0 || !d0_.load() ||
            removed_) {
            return;
        }
        generation = ++idleGeneration_;
        // Milliseconds become clock ticks: an IdleTimeout of 0 gives 5000 * kTicksPerMillisecond.
        // The cast to 64 bits comes before the multiplication, so large timeouts do not overflow
        // 32 bits.
        ULONG ms = idle_->IdleTimeout == 0 ? kDefaultIdleTimeoutMs : idle_->IdleTimeout;
        timeout = static_cast<int64_t>(ms) * plat::clock::kTicksPerMillisecond;
        // Set under the lock that numbered it: the executor keeps one timer, and of two arms racing
        // (a reference dropped while the settings change) the newer generation must be the one kept.
        node->executor().SetTimer(plat::clock::Now() + timeout,
                                  [this, generation] { IdleTimerFired(generation); });
    }
}

// Everything ArmIdleTimer checked is checked again, because a reference, new settings or a removal
// may have come between arming and firing. The generation catches changes that have since been
// undone, such as a reference taken and dropped again.
void Device::IdleTimerFired(uint64_t generation) {
    pnp::DevNode* node = devnode();
    DEVICE_POWER_STATE state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != idleGeneration_ || powerReferences_ > 0 || !d0_.load() || !idle_ ||
            idle_->Enabled == WdfFalse || removed_ || node == nullptr || !node->started()) {
            return;
        }
        state = IdleState();
        // From here the stack is on its way down: a reference taken before it gets there brings it
        // back up afterwards.
        leftD0_ = true;
    }
    if (pnp::Manager::Get().systemState() != PowerSystemWorking) {
        return;
    }
    // Called without mutex_, because the way down takes it again in HoldQueues.
    node->StackDown(state, PowerSystemWorking, true);
}

// Reads idle_, so the caller must hold mutex_ and have checked that settings exist. An explicit
// DxState is used as it is. PowerDeviceMaximum leaves the choice to the capabilities: with wake
// allowed and deviceWake at D2 the result is D2, without wake it is D3.
DEVICE_POWER_STATE Device::IdleState() {
    DEVICE_POWER_STATE state = idle_->DxState;
    if (state == PowerDeviceMaximum || state == PowerDeviceUnspecified) {
        bool wake = idle_->IdleCaps != IdleCannotWakeFromS0;
        DEVICE_POWER_STATE deviceWake =
            devnode() != nullptr ? devnode()->capabilities().deviceWake : PowerDeviceUnspecified;
        state = wake && deviceWake > PowerDeviceD0 && deviceWake < PowerDeviceMaximum ? deviceWake
                                                                                      : PowerDeviceD3;
    }
    return state;
}

// Ends the wait-wake for the policy owner. A failing status still powers up, but leaves
// wakeTriggered_ false, so PowerUp disarms without calling the triggered callback. If the system
// sleeps, the system is woken and the device is not powered up from here.
void Device::WakeCompleted(NTSTATUS status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeTriggered_ = NT_SUCCESS(status);
    }
    if (pnp::Manager::Get().systemState() != PowerSystemWorking) {
        pnp::Manager::Get().WakeSystem();
        return;
    }
    RequestPowerUp();
}

// Picks the Dx state for a system state. It starts from the capability table and lets the wake
// settings override it when wake is enabled and possible from that system state. With DxState
// PowerDeviceMaximum and deviceWake D2, a sleep to S3 that systemWake covers gives D2 even if the
// table says D3.
DEVICE_POWER_STATE Device::StateForSystem(SYSTEM_POWER_STATE system) {
    pnp::DevNode* node = devnode();
    DEVICE_POWER_STATE state = node != nullptr ? node->capabilities().deviceState[system] : PowerDeviceD3;
    if (wake_ && wake_->Enabled != WdfFalse && node != nullptr && node->capabilities().systemWake >= system) {
        DEVICE_POWER_STATE wakeState = wake_->DxState;
        if (wakeState == PowerDeviceMaximum) {
            wakeState = node->capabilities().deviceWake;
        }
        if (wakeState > PowerDeviceD0 && wakeState < PowerDeviceMaximum) {
            state = wakeState;
        }
    }
    // A sleeping system must not leave the device in D0, so D0, unspecified and out-of-range
    // values all become D3.
    if (state <= PowerDeviceD0 || state >= PowerDeviceMaximum) {
        state = PowerDeviceD3;
    }
    return state;
}

// Tells whether the device goes back to D0 when the system resumes. It may stay down just when it
// can idle, nobody holds a reference and PowerUpIdleDeviceOnSystemWake is not WdfTrue;
// WdfUseDefault therefore leaves it down.
bool Device::UpOnResume() {
    std::lock_guard<std::mutex> lock(mutex_);
    return powerReferences_ > 0 || !idle_ || idle_->Enabled == WdfFalse ||
           idle_->PowerUpIdleDeviceOnSystemWake == WdfTrue;
}

// Checks the settings against the enums and the device's capabilities before storing anything, so
// a refused call leaves the earlier settings in force. It can be called again at run time, and the
// new settings take effect at once.
NTSTATUS Device::AssignS0Idle(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings) {
    if (!powerPolicyOwner_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (settings.Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (settings.IdleCaps < IdleCannotWakeFromS0 || settings.IdleCaps > IdleUsbSelectiveSuspend ||
        settings.UserControlOfIdleSettings < IdleDoNotAllowUserControl ||
        settings.UserControlOfIdleSettings > IdleAllowUserControl ||
        settings.IdleTimeoutType > SystemManagedIdleTimeoutWithHint || settings.Enabled > WdfUseDefault ||
        settings.ExcludeD3Cold > WdfUseDefault || settings.PowerUpIdleDeviceOnSystemWake > WdfUseDefault) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unspecified and D0 are refused. PowerDeviceMaximum is allowed and means that the framework
    // chooses the state.
    if (settings.DxState < PowerDeviceD1 || settings.DxState > PowerDeviceMaximum) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device must be able to enter the idle state, and to wake from it when it idles armed for wake.
    pnp::Capabilities caps = devnode() != nullptr ? devnode()->capabilities() : pnp::Capabilities{};
    bool wake = settings.IdleCaps != IdleCannotWakeFromS0;
    DEVICE_POWER_STATE state = settings.DxState;
    if (state == PowerDeviceMaximum) {
        state = wake ? caps.deviceWake : PowerDeviceD3;
    }
    // With deviceWake at D2, DxState D3 is too deep to wake from and is refused.
    // PowerDeviceMaximum resolves to D2, which passes if wakeFromD2 and, further down, deviceD2
    // are set.
    if (wake) {
        if (caps.deviceWake <= PowerDeviceD0 || caps.deviceWake >= PowerDeviceMaximum ||
            state > caps.deviceWake) {
            return STATUS_POWER_STATE_INVALID;
        }
        bool canWake = (state == PowerDeviceD1 && caps.wakeFromD1) ||
                       (state == PowerDeviceD2 && caps.wakeFromD2) ||
                       (state == PowerDeviceD3 && caps.wakeFromD3);
        if (!canWake) {
            return STATUS_POWER_STATE_INVALID;
        }
    }
    if ((state == PowerDeviceD1 && !caps.deviceD1) || (state == PowerDeviceD2 && !caps.deviceD2)) {
        return STATUS_POWER_STATE_INVALID;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = settings;
        // A timer armed under the old settings must not act on the new ones.
        idleGeneration_++;
    }
    if (settings.Enabled == WdfFalse) {
        // With idling disabled the device belongs in D0, so one that is idle now is brought back.
        if (devnode() != nullptr && devnode()->started() && !d0_.load()) {
            RequestPowerUp();
        }
        if (devnode() != nullptr) {
            devnode()->executor().CancelTimer();
        }
    } else {
        ArmIdleTimer();
    }
    return STATUS_SUCCESS;
}

// The settings are merely stored here; StateForSystem and ArmForWake read them at the next system
// sleep.
NTSTATUS Device::AssignSxWake(const WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS& settings) {
    if (!powerPolicyOwner_) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (settings.Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (settings.DxState < PowerDeviceD1 || settings.DxState > PowerDeviceMaximum ||
        settings.UserControlOfWakeSettings < WakeDoNotAllowUserControl ||
        settings.UserControlOfWakeSettings > WakeAllowUserControl || settings.Enabled > WdfUseDefault) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = settings;
    return STATUS_SUCCESS;
}

// The driver's entry to Reference. Each successful or pending call needs its own ResumeIdle,
// because references are counted.
NTSTATUS Device::StopIdle(bool waitForD0, PVOID tag) {
    (void)tag;
    if (!powerPolicyOwner_) {
        DriverError("WdfDeviceStopIdle on %s, which is not its stack's power-policy owner", label().c_str());
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return Reference(waitForD0);
}

void Device::ResumeIdle(PVOID tag) {
    (void)tag;
    if (!powerPolicyOwner_) {
        DriverError("WdfDeviceResumeIdle on %s, which is not its stack's power-policy owner",
                    label().c_str());
        return;
    }
    Release();
}

}  // namespace fx

extern "C" {

NTSTATUS NTAPI WdfDeviceAssignS0IdleSettings(WDFDEVICE Device,
                                             PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceAssignS0IdleSettings");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceAssignS0IdleSettings");
    // Checked before the dereference in the call below; the size and the values are checked by
    // AssignS0Idle.
    if (Settings == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->AssignS0Idle(*Settings);
}

NTSTATUS NTAPI WdfDeviceAssignSxWakeSettings(WDFDEVICE Device,
                                             PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceAssignSxWakeSettings");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceAssignSxWakeSettings");
    if (Settings == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->AssignSxWake(*Settings);
}

NTSTATUS NTAPI WdfDeviceStopIdleActual(WDFDEVICE Device, BOOLEAN WaitForD0, PVOID Tag, LONG Line,
                                       PCHAR File) {
    (void)Line;
    (void)File;
    // Waiting for D0 blocks the thread and so needs PASSIVE_LEVEL. Without the wait the call just
    // counts and posts, which is allowed up to DISPATCH_LEVEL.
    km::RequireIrqlAtMost(WaitForD0 ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfDeviceStopIdle");
    return fx::DeviceOf(Device, "WdfDeviceStopIdle")->StopIdle(WaitForD0 != FALSE, Tag);
}

VOID NTAPI WdfDeviceResumeIdleActual(WDFDEVICE Device, PVOID Tag, LONG Line, PCHAR File) {
    (void)Line;
    (void)File;
    // DISPATCH_LEVEL is enough because dropping the last reference arms a timer and does not power
    // the device down in this call.
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceResumeIdle");
    fx::DeviceOf(Device, "WdfDeviceResumeIdle")->ResumeIdle(Tag);
}

NTSTATUS NTAPI WdfDeviceIndicateWakeStatus(WDFDEVICE Device, NTSTATUS WaitWakeStatus) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceIndicateWakeStatus");
    return fx::DeviceOf(Device, "WdfDeviceIndicateWakeStatus")->IndicateWake(WaitWakeStatus);
}

}  // extern "C"
