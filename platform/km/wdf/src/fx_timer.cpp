// WDFTIMER on the kernel's timer and DPC: the callback runs at DISPATCH_LEVEL on the DPC thread, or at
// PASSIVE_LEVEL on a framework worker thread for a timer whose execution level is passive. With
// automatic serialization it holds the parent's synchronization lock.
#include "fx_callback.h"
#include "fx_object.h"

#include <km/kernel.h>

namespace fx {
namespace {

class Timer : public QueuedCallbackObject<Timer> {
  public:
    explicit Timer(const WDF_TIMER_CONFIG& config) : QueuedCallbackObject(Type::Timer), config_(config) {
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, &Timer::DpcRoutine, this);
    }

    // Resolves the execution level and the serialization lock once the parent is known.
    NTSTATUS Configure() {
        passive_ = executionLevel() == WdfExecutionLevelPassive;
        if (config_.AutomaticSerialization) {
            lock_ = parent() != nullptr ? parent()->serializationLock() : nullptr;
            if (lock_ != nullptr && lock_->passive() && !passive_) {
                // A dispatch-level callback cannot take a passive-level lock.
                return STATUS_INVALID_DEVICE_REQUEST;
            }
        }
        return STATUS_SUCCESS;
    }

    BOOLEAN Start(LONGLONG dueTime) {
        if (deleting()) {
            return FALSE;
        }
        LARGE_INTEGER due;
        due.QuadPart = dueTime;
        return KeSetTimerEx(&timer_, due, static_cast<LONG>(config_.Period), &dpc_);
    }

    BOOLEAN Stop(BOOLEAN wait) {
        BOOLEAN wasQueued = KeCancelTimer(&timer_);
        if (wait) {
            if (OnOwnCallback()) {
                DriverError("WdfTimerStop(Wait TRUE) called from the timer's own callback");
            } else {
                WaitIdle();
            }
        }
        return wasQueued;
    }

  protected:
    bool needsPassiveDispose() const override { return true; }

    // Deletion waits until no callback is queued or running. Deleted from its own callback, the timer
    // cannot wait for itself: it then stays alive until the last pending callback is over, which
    // releases the extra reference taken here.
    void Dispose() override {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&dpc_);
        if (DeferDisposeToLastRun()) {
            return;
        }
        WaitIdle();
    }

  private:
    static void DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
        auto* timer = static_cast<Timer*>(context);
        {
            std::lock_guard<std::mutex> lock(timer->mutex_);
            timer->outstanding_++;
        }
        if (timer->passive_) {
            PostWork([timer] { timer->Run(); });
        } else {
            timer->Run();
        }
    }

    void Run() {
        RunQueued(lock_, [this] { config_.EvtTimerFunc(static_cast<WDFTIMER>(handle())); });
    }

    // Waits until no callback is queued on the DPC thread or a worker, or running.
    void WaitIdle() {
        if (!km::OnDpcThread()) {
            KeFlushQueuedDpcs();
        }
        WaitNoRuns();
    }

    WDF_TIMER_CONFIG config_;
    KTIMER timer_;
    KDPC dpc_;
    bool passive_ = false;
    SyncLock* lock_ = nullptr;
};

}  // namespace
}  // namespace fx

using fx::Object;
using fx::Type;

extern "C" {

NTSTATUS NTAPI WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfTimerCreate");
    if (Timer == nullptr || Config == nullptr || Config->EvtTimerFunc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Timer = nullptr;
    if (Config->Size != sizeof(WDF_TIMER_CONFIG) || !fx::AttributesValid(Attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Period > MAXLONG) {
        return STATUS_INVALID_PARAMETER;
    }
    Object* parent = Object::FromHandle(Attributes->ParentObject, "WdfTimerCreate");
    if (Attributes->ExecutionLevel == WdfExecutionLevelPassive) {
        km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfTimerCreate");
    }
    auto* timer = new fx::Timer(*Config);
    NTSTATUS status = timer->Init(parent, Attributes);
    if (NT_SUCCESS(status)) {
        status = timer->Configure();
    }
    if (!NT_SUCCESS(status)) {
        timer->Delete();
        return status;
    }
    *Timer = static_cast<WDFTIMER>(timer->handle());
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfTimerStart");
    return Object::From<fx::Timer>(Timer, Type::Timer, "WdfTimerStart")->Start(DueTime);
}

BOOLEAN NTAPI WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait) {
    km::RequireIrqlAtMost(Wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfTimerStop");
    return Object::From<fx::Timer>(Timer, Type::Timer, "WdfTimerStop")->Stop(Wait);
}

WDFOBJECT NTAPI WdfTimerGetParentObject(WDFTIMER Timer) {
    Object* parent = Object::From<fx::Timer>(Timer, Type::Timer, "WdfTimerGetParentObject")->parent();
    return parent != nullptr ? parent->handle() : nullptr;
}

}  // extern "C"
