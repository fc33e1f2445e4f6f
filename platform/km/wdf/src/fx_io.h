// Framework I/O objects: WDFQUEUE, WDFREQUEST, WDFIOTARGET and WDFFILEOBJECT.
//
// A request wraps the IRP that reached one device; the queue it sits in decides when the driver sees
// it (sequential, parallel or manual dispatch; power-managed queues hold requests while the device is
// not in D0). A request the driver owns is completed, forwarded, requeued or sent exactly once.
#pragma once

#include <deque>
#include <vector>

#include "fx_device.h"
#include "fx_object.h"
#include "io_irp.h"

namespace fx {

class Queue;
class IoTarget;

class Request : public Object {
  public:
    Request(Device* device, io::IrpPtr irp);
    static Request* FromHandle(WDFREQUEST handle, const char* call) {
        return Object::From<Request>(handle, Type::Request, call);
    }
    WDFREQUEST wdf() { return static_cast<WDFREQUEST>(handle()); }

    enum class State { New, Queued, Owned, Sent, Done };

    Device* device() const { return device_; }
    const io::IrpPtr& irp() const { return irp_; }
    WDF_REQUEST_TYPE requestType() const;

    // Completes the request (the driver's WdfRequestComplete*): leaves its queue and completes the IRP
    // towards the sender. The object is deleted.
    void Complete(NTSTATUS status, ULONG_PTR information, const char* call);
    // The request leaves the framework without completion here (sent and forgotten, forwarded to a
    // parent): its queue lets go of it and the object is deleted; the IRP lives on.
    void Release();

    // Cancellation as the driver marks it.
    NTSTATUS MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool ex);
    NTSTATUS UnmarkCancelable();
    void RunCancelRoutine();

    // Queue bookkeeping (under the queue's lock).
    Queue* queue = nullptr;
    State state = State::New;
    bool presented = false;  // presented by the queue's dispatch (counts against its limit)
    bool stopAcknowledged = false;
    bool requeueOnAck = false;
    bool stopNotified = false;

    // Send state.
    bool formatted = false;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams{};
    IoTarget* sentTo = nullptr;
    // A request the framework created for a synchronous send (not from a queue).
    bool internal = false;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    io::File* file() const { return irp_->file; }

  private:
    Device* device_;
    io::IrpPtr irp_;
    std::mutex mutex_;
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
    bool cancelable_ = false;
};

class Queue : public Object {
  public:
    Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config);
    static Queue* FromHandle(WDFQUEUE handle, const char* call) {
        return Object::From<Queue>(handle, Type::Queue, call);
    }
    WDFQUEUE wdf() { return static_cast<WDFQUEUE>(handle()); }

    NTSTATUS Configure();
    SyncLock* ownSyncLock() override;
    Device* device() const { return device_; }
    bool powerManaged() const { return powerManaged_; }
    bool passive() const { return passive_; }

    // A request arrives (from the device's dispatch, a forward, a requeue).
    void Enqueue(Request* request, bool atHead = false);
    // A request the queue held is done with (completed, forwarded away, sent and forgotten).
    void Done(Request* request);
    NTSTATUS Retrieve(Request** request);
    NTSTATUS Requeue(Request* request);
    void Acknowledge(Request* request, bool requeue);
    NTSTATUS SetReadyNotify(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context);

    void Start();
    void Stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    void Purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    void Drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    WDF_IO_QUEUE_STATE State(PULONG queued, PULONG owned);

    // Power: hold (EvtIoStop for the requests the driver owns, then wait until each is completed or
    // acknowledged); `purge` for the final power-down cancels what is queued and stops accepting.
    void PowerHold(bool purge);
    void PowerResume();
    // A device started again after its queues were purged (a failed or stopped stack that restarts):
    // the queue accepts requests again.
    void Revive();

    // Calls the driver for a request (or for the queue) under the queue's synchronization: its lock,
    // the driver as the current driver and the request's caller as the thread's subject context.
    template <typename F>
    void CallDriver(Request* request, F&& body) {
        DriverScope scope(device_->owner());
        io::IdentityScope identity(request != nullptr ? request->irp()->identity : io::Identity::Kernel);
        SyncGuard guard(lock_);
        body();
    }
    // True when a callback of this queue cannot run on the calling thread now: the queue is passive
    // and the thread runs at raised IRQL, or the thread holds the queue's lock already.
    bool MustDefer() const;

  protected:
    void Dispose() override;
    bool needsPassiveDispose() const override { return true; }

  private:
    void DispatchPending();
    void DispatchLoop();
    void Present(Request* request);
    void CancelQueued(Request* request);
    void CheckWaiters(std::unique_lock<std::mutex>& lock);
    void UpdatePowerReference(std::unique_lock<std::mutex>& lock);
    bool CanDispatch() const { return !driverStopped_ && !powerHeld_; }

    Device* device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_ = true;
    bool passive_ = false;
    std::unique_ptr<SyncLock> ownLock_;
    SyncLock* lock_ = nullptr;

    std::mutex mutex_;
    std::condition_variable stateCv_;
    std::deque<Request*> queued_;
    std::vector<Request*> owned_;
    ULONG presentedCount_ = 0;
    bool accepting_ = true;
    bool driverStopped_ = false;
    bool powerHeld_ = true;
    bool purged_ = false;
    bool draining_ = false;
    bool inDispatch_ = false;
    bool redispatch_ = false;
    bool holdingPower_ = false;
    PFN_WDF_IO_QUEUE_STATE readyCallback_ = nullptr;
    WDFCONTEXT readyContext_ = nullptr;
    struct Waiter {
        enum class Kind { Stop, Purge, Drain } kind;
        PFN_WDF_IO_QUEUE_STATE callback;
        WDFCONTEXT context;
    };
    std::vector<Waiter> waiters_;
};

class IoTarget : public Object {
  public:
    IoTarget(Device* owner, pnp::DeviceObject* target)
        : Object(Type::IoTarget), owner_(owner), target_(target) {}
    static IoTarget* FromHandle(WDFIOTARGET handle, const char* call) {
        return Object::From<IoTarget>(handle, Type::IoTarget, call);
    }
    WDFIOTARGET wdf() { return static_cast<WDFIOTARGET>(handle()); }
    Device* owner() const { return owner_; }
    pnp::DeviceObject* target() const { return target_; }
    // The owner is being removed: sends fail from now on.
    void Close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    NTSTATUS SendSynchronously(UCHAR major, ULONG code, PWDF_MEMORY_DESCRIPTOR input,
                               PWDF_MEMORY_DESCRIPTOR output, PWDF_REQUEST_SEND_OPTIONS options,
                               PULONG_PTR bytes);

  protected:
    void Dispose() override { Close(); }

  private:
    Device* owner_;
    pnp::DeviceObject* target_;
    std::atomic<bool> closed_{false};
};

class FileObject : public Object {
  public:
    explicit FileObject(io::File* file) : Object(Type::FileObject), file_(file) {}
    WDFFILEOBJECT wdf() { return static_cast<WDFFILEOBJECT>(handle()); }
    io::File* file() const { return file_; }

  protected:
    // The open file forgets its framework object (the device may go before the file is closed).
    void Dispose() override {
        if (file_ != nullptr && file_->fxFile == handle()) {
            file_->fxFile = nullptr;
        }
    }

  private:
    io::File* file_;
};

// Fills an IRP's buffers for a kernel-mode send from memory descriptors.
NTSTATUS BuffersFromDescriptors(io::Irp* irp, PWDF_MEMORY_DESCRIPTOR input, PWDF_MEMORY_DESCRIPTOR output);
// Copies what the IRP returns back into the output descriptor.
void CopyBackToDescriptor(io::Irp* irp, PWDF_MEMORY_DESCRIPTOR output);

}  // namespace fx
