// WDFWORKITEM: a callback at PASSIVE_LEVEL on a framework worker thread, queued at most once until it
// starts; with automatic serialization it holds the parent's (passive-level) synchronization lock.
#include "fx_callback.h"
#include "fx_object.h"

namespace fx {
namespace {

class WorkItem : public QueuedCallbackObject<WorkItem> {
  public:
    explicit WorkItem(const WDF_WORKITEM_CONFIG& config)
        : QueuedCallbackObject(Type::WorkItem), config_(config) {}

    NTSTATUS Configure() {
        if (config_.AutomaticSerialization) {
            lock_ = parent() != nullptr ? parent()->serializationLock() : nullptr;
            if (lock_ != nullptr && !lock_->passive()) {
                // A passive-level callback cannot be serialized with dispatch-level callbacks.
                return STATUS_INVALID_DEVICE_REQUEST;
            }
        }
        return STATUS_SUCCESS;
    }

    void Enqueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_ || deleting()) {
                return;
            }
            queued_ = true;
            outstanding_++;
        }
        PostWork([this] { Run(); });
    }

    void Flush() {
        if (OnOwnCallback()) {
            DriverError("WdfWorkItemFlush called from the work item's own callback");
            return;
        }
        WaitNoRuns();
    }

  protected:
    bool needsPassiveDispose() const override { return true; }

    // Deletion waits until no callback is queued or running. Deleted from its own callback, the work
    // item cannot wait for itself: it then stays alive until the last queued or running callback is
    // over, which releases the extra reference taken here.
    void Dispose() override {
        if (DeferDisposeToLastRun()) {
            return;
        }
        WaitNoRuns();
    }

  private:
    void Run() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_ = false;  // queued again from here on, it runs once more
        }
        RunQueued(lock_, [this] { config_.EvtWorkItemFunc(static_cast<WDFWORKITEM>(handle())); });
    }

    WDF_WORKITEM_CONFIG config_;
    SyncLock* lock_ = nullptr;
    bool queued_ = false;  // guarded by mutex_; queued again while it runs, it may run on a second thread
};

}  // namespace
}  // namespace fx

using fx::Object;
using fx::Type;

extern "C" {

NTSTATUS NTAPI WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                                 WDFWORKITEM* WorkItem) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemCreate");
    if (WorkItem == nullptr || Config == nullptr || Config->EvtWorkItemFunc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *WorkItem = nullptr;
    if (Config->Size != sizeof(WDF_WORKITEM_CONFIG) || !fx::AttributesValid(Attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Object* parent = Object::FromHandle(Attributes->ParentObject, "WdfWorkItemCreate");
    auto* item = new fx::WorkItem(*Config);
    NTSTATUS status = item->Init(parent, Attributes);
    if (NT_SUCCESS(status)) {
        status = item->Configure();
    }
    if (!NT_SUCCESS(status)) {
        item->Delete();
        return status;
    }
    *WorkItem = static_cast<WDFWORKITEM>(item->handle());
    return STATUS_SUCCESS;
}

VOID NTAPI WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemEnqueue");
    Object::From<fx::WorkItem>(WorkItem, Type::WorkItem, "WdfWorkItemEnqueue")->Enqueue();
}

VOID NTAPI WdfWorkItemFlush(WDFWORKITEM WorkItem) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfWorkItemFlush");
    Object::From<fx::WorkItem>(WorkItem, Type::WorkItem, "WdfWorkItemFlush")->Flush();
}

WDFOBJECT NTAPI WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
    Object* parent =
        Object::From<fx::WorkItem>(WorkItem, Type::WorkItem, "WdfWorkItemGetParentObject")->parent();
    return parent != nullptr ? parent->handle() : nullptr;
}

}  // extern "C"
