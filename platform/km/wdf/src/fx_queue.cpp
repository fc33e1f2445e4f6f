// WDFQUEUE: the framework's I/O queues. Requests are presented on the thread that makes them
// presentable (the sender's, a completing driver's), or on a framework worker when the queue's
// execution level is passive and that thread runs at raised IRQL, or when it holds the queue's
// synchronization lock already. Up to DISPATCH_LEVEL unless noted.
#include <plat/trace.h>

#include "fx_io.h"

namespace fx {

// Holds requests until the driver may have them and tracks them until they are finished. A request
// enters through Enqueue into queued_, moves to owned_ when it is presented, retrieved or
// cancelled, and leaves through Done, which lets DispatchPending look for the next one. mutex_
// guards both lists, the state flags and the waiters, and is released before driver callbacks and
// completions, since these can come back into the queue. Stop, Purge and Drain register waiters
// that fire when the lists empty, while PowerHold and PowerResume suspend and continue the queue
// with the device's power.
Queue::Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config)
    : Object(Type::Queue), device_(device), config_(config) {}

NTSTATUS Queue::Configure() {
    passive_ = executionLevel() == WdfExecutionLevelPassive;
    switch (synchronizationScope()) {
        // With queue scope the lock is made to match passive_, so the mismatch test below can only
        // fail for a lock taken from the device.
        case WdfSynchronizationScopeQueue:
            ownLock_ = std::make_unique<SyncLock>(passive_);
            lock_ = ownLock_.get();
            break;
        case WdfSynchronizationScopeDevice:
            lock_ = device_->ownSyncLock();
            break;
        default:
            lock_ = nullptr;
            break;
    }
    if (lock_ != nullptr && lock_->passive() != passive_) {
        // A dispatch-level queue cannot share a passive-level device lock, nor the reverse.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // WdfUseDefault counts as power-managed. Such a queue created before the device reaches D0
    // starts out held, and PowerResume releases it.
    powerManaged_ = config_.PowerManaged != WdfFalse;
    powerHeld_ = powerManaged_ && !device_->inD0();
    return STATUS_SUCCESS;
}

// Returns whichever lock Configure chose, which is the device's under device scope and null when
// callbacks are not serialized.
SyncLock* Queue::ownSyncLock() {
    return lock_;
}

// True when a driver callback cannot run on this thread: the IRQL is too high for a passive queue,
// or the thread already holds the serializing lock and would enter the driver's callbacks a second
// time.
bool Queue::MustDefer() const {
    return (passive_ && KeGetCurrentIrql() > PASSIVE_LEVEL) ||
           (lock_ != nullptr && lock_->HeldByCurrentThread()) ||
           (lock_ != nullptr && lock_->passive() && KeGetCurrentIrql() > PASSIVE_LEVEL);
}

// The caller holds mutex_, as the unused parameter shows. One power reference stands for the whole
// queue: the first request takes it, further ones change nothing, and it is dropped when both
// lists are empty. A policy such as Device locks its own mutex inside this call, so device code
// must not call into a queue while holding that one.
void Queue::UpdatePowerReference(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    if (!powerManaged_) {
        return;
    }
    bool want = !queued_.empty() || !owned_.empty();
    if (want == holdingPower_) {
        return;
    }
    holdingPower_ = want;
    pnp::PowerPolicy* policy = device_->StackPolicy();
    if (policy == nullptr) {
        return;
    }
    if (want) {
        (void)policy->Reference(false);
    } else {
        policy->Release();
    }
}

// Takes a new or forwarded request. A queue that no longer accepts completes it at once, after
// unlocking, because completion needs mutex_ again in Done.
void Queue::Enqueue(Request* request, bool atHead) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!accepting_ || deleting()) {
        lock.unlock();
        request->Complete(STATUS_INVALID_DEVICE_STATE, 0, "framework");
        return;
    }
    request->queue = this;
    request->state = Request::State::Queued;
    // A request may arrive from another queue, so marks left from its time there are cleared.
    request->presented = false;
    request->stopAcknowledged = false;
    request->stopNotified = false;
    if (!request->irp()->SetCancelHook([this, request] { CancelQueued(request); })) {
        // Cancelled before it reached the queue.
        owned_.push_back(request);
        request->state = Request::State::Owned;
        UpdatePowerReference(lock);
        lock.unlock();
        if (config_.EvtIoCanceledOnQueue != nullptr) {
            CallDriver(request, [&] { config_.EvtIoCanceledOnQueue(wdf(), request->wdf()); });
        } else {
            request->Complete(STATUS_CANCELLED, 0, "framework");
        }
        return;
    }
    bool wasEmpty = queued_.empty();
    if (atHead) {
        queued_.push_front(request);
    } else {
        queued_.push_back(request);
    }
    UpdatePowerReference(lock);
    // A manual queue announces only the step from empty to non-empty. If three requests arrive
    // before the driver retrieves one, the callback runs once, for the first.
    bool notify = config_.DispatchType == WdfIoQueueDispatchManual && readyCallback_ != nullptr && wasEmpty &&
                  CanDispatch();
    PFN_WDF_IO_QUEUE_STATE ready = readyCallback_;
    WDFCONTEXT context = readyContext_;
    lock.unlock();
    if (notify) {
        if (MustDefer()) {
            // The reference keeps the queue alive until the posted work has run.
            Reference();
            PostWork([this, ready, context] {
                CallDriver(nullptr, [&] { ready(wdf(), context); });
                Dereference();
            });
        } else {
            CallDriver(nullptr, [&] { ready(wdf(), context); });
        }
    }
    DispatchPending();
}

// Runs as the cancel hook of a waiting request. If the request is no longer in queued_, another
// path has taken it and nothing is done. Moving it to owned_ keeps the queue non-empty, so the
// power reference needs no update until Done.
void Queue::CancelQueued(Request* request) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = std::find(queued_.begin(), queued_.end(), request);
        if (it == queued_.end()) {
            return;
        }
        queued_.erase(it);
        request->state = Request::State::Owned;
        owned_.push_back(request);
    }
    if (config_.EvtIoCanceledOnQueue != nullptr) {
        if (MustDefer()) {
            Reference();
            PostWork([this, request] {
                CallDriver(request, [&] { config_.EvtIoCanceledOnQueue(wdf(), request->wdf()); });
                Dereference();
            });
        } else {
            CallDriver(request, [&] { config_.EvtIoCanceledOnQueue(wdf(), request->wdf()); });
        }
    } else {
        request->Complete(STATUS_CANCELLED, 0, "framework");
    }
}

// Forgets a finished request, whichever list holds it, and gives its dispatch slot back. On a
// sequential queue this is what lets the next request through.
void Queue::Done(Request* request) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto owned = std::find(owned_.begin(), owned_.end(), request);
        if (owned != owned_.end()) {
            owned_.erase(owned);
        } else {
            auto queued = std::find(queued_.begin(), queued_.end(), request);
            if (queued != queued_.end()) {
                DriverError("request %p completed while it was still in queue %p", request->handle(),
                            handle());
                queued_.erase(queued);
            }
        }
        // Only requests handed out by DispatchLoop occupy a slot; those fetched with Retrieve were
        // never counted.
        if (request->presented) {
            request->presented = false;
            presentedCount_--;
        }
        request->queue = nullptr;
        UpdatePowerReference(lock);
        CheckWaiters(lock);
        stateCv_.notify_all();
    }
    DispatchPending();
}

// Ensures that one thread at a time runs the dispatch loop. Manual queues never dispatch by
// themselves.
void Queue::DispatchPending() {
    if (config_.DispatchType == WdfIoQueueDispatchManual) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A driver that completes a request inside its I/O callback arrives here through Done.
        // Setting redispatch_ and returning leaves the work to the loop already running, so the
        // stack does not grow with each request.
        if (inDispatch_) {
            redispatch_ = true;
            return;
        }
        inDispatch_ = true;
        redispatch_ = false;
    }
    // inDispatch_ is already claimed, so until the worker runs, other callers only set redispatch_
    // and no second work item is posted.
    if (MustDefer()) {
        Reference();
        PostWork([this] {
            DispatchLoop();
            Dereference();
        });
        return;
    }
    DispatchLoop();
}

// Presents requests until none may go out. With the sequential limit of 1, a request completed
// inside its callback brings presentedCount_ back to 0 and the next follows at once; one the
// driver keeps leaves it at 1 and the loop ends until Done starts it again.
void Queue::DispatchLoop() {
    ULONG limit = 1;
    if (config_.DispatchType == WdfIoQueueDispatchParallel) {
        // A configured count of 0 means no limit, and 0xFFFFFFFF stands in for it.
        limit = config_.Settings.Parallel.NumberOfPresentedRequests;
        if (limit == 0) {
            limit = 0xFFFFFFFF;
        }
    }
    for (;;) {
        Request* request = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (CanDispatch() && presentedCount_ < limit) {
                for (auto it = queued_.begin(); it != queued_.end(); ++it) {
                    // Whoever clears the hook owns the request. If that fails, its cancellation is
                    // under way, so it must stay in queued_ for CancelQueued to find.
                    if ((*it)->irp()->ClearCancelHook()) {
                        request = *it;
                        queued_.erase(it);
                        break;
                    }
                }
            }
            if (request == nullptr) {
                // Tested under the same lock that clears inDispatch_, so a request added just as
                // the loop gives up is either seen here or starts a new loop.
                if (redispatch_) {
                    redispatch_ = false;
                    continue;
                }
                inDispatch_ = false;
                return;
            }
            request->state = Request::State::Owned;
            request->presented = true;
            presentedCount_++;
            owned_.push_back(request);
        }
        // mutex_ is not held here, since the driver may complete, requeue or forward the request
        // from inside the callback.
        Present(request);
    }
}

// Picks the callback for the IRP's major function. A read passes the output length and a write the
// input length, because each is the size of the caller's buffer for that direction.
void Queue::Present(Request* request) {
    const io::Irp& irp = *request->irp();
    switch (irp.major) {
        case IRP_MJ_DEVICE_CONTROL:
            if (config_.EvtIoDeviceControl != nullptr) {
                CallDriver(request, [&] {
                    config_.EvtIoDeviceControl(wdf(), request->wdf(), irp.outputLength, irp.inputLength,
                                               irp.ioctl);
                });
                return;
            }
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (config_.EvtIoInternalDeviceControl != nullptr) {
                CallDriver(request, [&] {
                    config_.EvtIoInternalDeviceControl(wdf(), request->wdf(), irp.outputLength,
                                                       irp.inputLength, irp.ioctl);
                });
                return;
            }
            break;
        case IRP_MJ_READ:
            if (config_.EvtIoRead != nullptr) {
                CallDriver(request, [&] { config_.EvtIoRead(wdf(), request->wdf(), irp.outputLength); });
                return;
            }
            break;
        case IRP_MJ_WRITE:
            if (config_.EvtIoWrite != nullptr) {
                CallDriver(request, [&] { config_.EvtIoWrite(wdf(), request->wdf(), irp.inputLength); });
                return;
            }
            break;
        default:
            break;
    }
    // Reached when the type has no callback of its own. Without a default callback either, the
    // request is failed so that it does not stay owned for ever.
    if (config_.EvtIoDefault != nullptr) {
        CallDriver(request, [&] { config_.EvtIoDefault(wdf(), request->wdf()); });
        return;
    }
    request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0, "framework");
}

// Lets the driver pull the oldest request from a manual or sequential queue. It becomes owned but
// takes no dispatch slot, so a sequential queue can still present another one beside it.
NTSTATUS Queue::Retrieve(Request** out) {
    *out = nullptr;
    if (config_.DispatchType == WdfIoQueueDispatchParallel) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!CanDispatch()) {
        return STATUS_WDF_PAUSED;
    }
    // Requests whose cancellation has begun are passed over, so the result can be
    // STATUS_NO_MORE_ENTRIES while queued_ is not empty.
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if ((*it)->irp()->ClearCancelHook()) {
            Request* request = *it;
            queued_.erase(it);
            request->state = Request::State::Owned;
            owned_.push_back(request);
            *out = request;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MORE_ENTRIES;
}

// Puts an owned request back at the head of a manual queue, so it is the next one retrieved. The
// request must be owned by this queue.
NTSTATUS Queue::Requeue(Request* request) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (config_.DispatchType != WdfIoQueueDispatchManual) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        auto it = std::find(owned_.begin(), owned_.end(), request);
        if (it == owned_.end()) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        owned_.erase(it);
        // If the request was cancelled meanwhile, it returns to owned_ and is completed here. The
        // driver still gets success, because either way the request is no longer its own.
        if (!request->irp()->SetCancelHook([this, request] { CancelQueued(request); })) {
            owned_.push_back(request);
            lock.unlock();
            request->Complete(STATUS_CANCELLED, 0, "framework");
            return STATUS_SUCCESS;
        }
        request->state = Request::State::Queued;
        queued_.push_front(request);
    }
    return STATUS_SUCCESS;
}

// The driver's answer to EvtIoStop. Without requeue the request stays owned and PowerHold merely
// stops waiting for it; with requeue it goes back to the head of the queue and is presented again
// after power returns.
void Queue::Acknowledge(Request* request, bool requeue) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find(owned_.begin(), owned_.end(), request);
    if (it == owned_.end()) {
        DriverError("WdfRequestStopAcknowledge for request %p that queue %p does not hold", request->handle(),
                    handle());
        return;
    }
    request->stopAcknowledged = true;
    if (requeue) {
        owned_.erase(it);
        // The slot has to be given back, or a sequential queue would count the request twice and
        // never present it again.
        if (request->presented) {
            request->presented = false;
            presentedCount_--;
        }
        request->irp()->SetCancelHook([this, request] { CancelQueued(request); });
        request->state = Request::State::Queued;
        queued_.push_front(request);
    }
    CheckWaiters(lock);
    stateCv_.notify_all();
}

NTSTATUS Queue::SetReadyNotify(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // One callback at a time: the driver passes null to remove the old one before it sets another.
    if (callback != nullptr && readyCallback_ != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    readyCallback_ = callback;
    readyContext_ = context;
    // Requests that arrived before the registration would otherwise never be announced, since
    // Enqueue reports only the first into an empty queue.
    bool notify = callback != nullptr && !queued_.empty() && CanDispatch();
    lock.unlock();
    if (notify) {
        if (MustDefer()) {
            Reference();
            PostWork([this, callback, context] {
                CallDriver(nullptr, [&] { callback(wdf(), context); });
                Dereference();
            });
        } else {
            CallDriver(nullptr, [&] { callback(wdf(), context); });
        }
    }
    return STATUS_SUCCESS;
}

// Stop waits for the driver's requests only, Purge and Drain for the waiting ones too. The lock is
// dropped while callbacks run, so callers must not rely on anything they read from the lists
// before this call.
void Queue::CheckWaiters(std::unique_lock<std::mutex>& lock) {
    std::vector<Waiter> fire;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        bool done = false;
        switch (it->kind) {
            case Waiter::Kind::Stop:
                done = owned_.empty();
                break;
            case Waiter::Kind::Purge:
            case Waiter::Kind::Drain:
                done = owned_.empty() && queued_.empty();
                break;
        }
        // Finished waiters leave the list before any callback runs, so each fires once even if a
        // callback re-enters the queue.
        if (done) {
            fire.push_back(*it);
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    if (fire.empty()) {
        return;
    }
    lock.unlock();
    for (const Waiter& waiter : fire) {
        if (waiter.callback != nullptr) {
            CallDriver(nullptr, [&] { waiter.callback(wdf(), waiter.context); });
        }
    }
    lock.lock();
}

// Ends the effects of Stop, Purge and Drain alike, then hands out what has gathered in the
// meantime.
void Queue::Start() {
    std::vector<Request*> none;
    bool notify = false;
    PFN_WDF_IO_QUEUE_STATE ready = nullptr;
    WDFCONTEXT context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        driverStopped_ = false;
        accepting_ = true;
        purged_ = false;
        draining_ = false;
        notify = config_.DispatchType == WdfIoQueueDispatchManual && readyCallback_ != nullptr &&
                 !queued_.empty() && CanDispatch();
        ready = readyCallback_;
        context = readyContext_;
    }
    if (notify) {
        CallDriver(nullptr, [&] { ready(wdf(), context); });
    }
    DispatchPending();
}

// Requests are still accepted and pile up in queued_; accepting_ is not touched. If the driver
// owns nothing, the callback runs before this method returns.
void Queue::Stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    driverStopped_ = true;
    waiters_.push_back({Waiter::Kind::Stop, callback, context});
    CheckWaiters(lock);
    if (wait) {
        stateCv_.wait(lock, [this] { return owned_.empty(); });
    }
}

// Refuses new requests, cancels the waiting ones and those the driver made cancelable, and reports
// when both lists are empty.
void Queue::Purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait) {
    std::vector<Request*> cancel;
    std::vector<Request*> owned;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        accepting_ = false;
        purged_ = true;
        for (auto it = queued_.begin(); it != queued_.end();) {
            if ((*it)->irp()->ClearCancelHook()) {
                (*it)->state = Request::State::Owned;
                // Moved to owned_ first, so that the completions below, which run without the
                // lock, find each request where Done looks for it.
                owned_.push_back(*it);
                cancel.push_back(*it);
                it = queued_.erase(it);
            } else {
                ++it;  // its cancellation is under way
            }
        }
        owned = owned_;
        // Registered before the cancellations, so the Done that empties the queue can fire it.
        // CheckWaiters below covers a queue that was empty already, and as a fired waiter is
        // erased, the callback does not run twice.
        waiters_.push_back({Waiter::Kind::Purge, callback, context});
    }
    for (Request* request : cancel) {
        if (config_.EvtIoCanceledOnQueue != nullptr) {
            CallDriver(request, [&] { config_.EvtIoCanceledOnQueue(wdf(), request->wdf()); });
        } else {
            request->Complete(STATUS_CANCELLED, 0, "framework");
        }
    }
    // Requests the driver holds cancelable are cancelled; the others run to their completion.
    for (Request* request : owned) {
        // The snapshot also contains the requests moved out of queued_ above; those have been
        // dealt with and are skipped.
        if (std::find(cancel.begin(), cancel.end(), request) == cancel.end() &&
            request->irp()->HasCancelHook()) {
            request->irp()->Cancel();
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    CheckWaiters(lock);
    if (wait) {
        stateCv_.wait(lock, [this] { return owned_.empty() && queued_.empty(); });
    }
}

// Unlike Purge, this lets requests already waiting run their normal course. On a manual queue the
// driver has to go on retrieving them, or a synchronous drain does not return.
void Queue::Drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    accepting_ = false;
    draining_ = true;
    waiters_.push_back({Waiter::Kind::Drain, callback, context});
    CheckWaiters(lock);
    if (wait) {
        stateCv_.wait(lock, [this] { return owned_.empty() && queued_.empty(); });
    }
}

// Builds a bit mask, so several bits can be set together: an idle, started queue reports accept,
// dispatch and both no-requests bits. The lists are counted under the same lock, so counts and
// bits agree.
WDF_IO_QUEUE_STATE Queue::State(PULONG queued, PULONG owned) {
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG state = 0;
    if (accepting_) {
        state |= WdfIoQueueAcceptRequests;
    }
    if (CanDispatch()) {
        state |= WdfIoQueueDispatchRequests;
    }
    if (queued_.empty()) {
        state |= WdfIoQueueNoRequests;
    }
    if (owned_.empty()) {
        state |= WdfIoQueueDriverNoRequests;
    }
    if (powerHeld_) {
        state |= WdfIoQueuePnpHeld;
    }
    if (queued != nullptr) {
        *queued = static_cast<ULONG>(queued_.size());
    }
    if (owned != nullptr) {
        *owned = static_cast<ULONG>(owned_.size());
    }
    return static_cast<WDF_IO_QUEUE_STATE>(state);
}

// Suspends a power-managed queue, or with purge empties any queue, and returns only when the
// driver's requests are settled. It may block, and it calls the driver, so no lock the driver
// needs may be held.
void Queue::PowerHold(bool purge) {
    std::vector<Request*> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!purge && !powerManaged_) {
            return;
        }
        powerHeld_ = powerManaged_ || purge;
        for (Request* request : owned_) {
            // Each request is announced once per hold; PowerResume clears the marks for the next
            // one. The list is taken before the purge, so requests cancelled from queued_ do not
            // also get EvtIoStop.
            if (!request->stopAcknowledged && !request->stopNotified) {
                request->stopNotified = true;
                owned.push_back(request);
            }
        }
    }
    if (purge) {
        Purge(nullptr, nullptr, false);
    }
    if (config_.EvtIoStop != nullptr) {
        for (Request* request : owned) {
            // The driver may complete the request meanwhile: touch it only once it is known to be
            // still owned and a reference holds it.
            bool stillOwned;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stillOwned = std::find(owned_.begin(), owned_.end(), request) != owned_.end();
                if (stillOwned) {
                    request->Reference();
                }
            }
            if (stillOwned) {
                ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
                // The cancelable flag tells the driver that it has to unmark the request before it
                // completes or requeues it.
                if (request->irp()->HasCancelHook()) {
                    action |= WdfRequestStopRequestCancelable;
                }
                CallDriver(request, [&] { config_.EvtIoStop(wdf(), request->wdf(), action); });
                request->Dereference();
            }
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // In a plain hold an acknowledged request may stay owned across the low-power state. In a
    // purge, or without EvtIoStop, acknowledgement does not count and owned_ must become empty.
    bool acksCount = !purge && config_.EvtIoStop != nullptr;
    stateCv_.wait(lock, [&] {
        for (Request* request : owned_) {
            if (!(acksCount && request->stopAcknowledged)) {
                return false;
            }
        }
        return true;
    });
}

// Lifts a power hold. A purged queue is skipped until Revive or Start has cleared purged_, which
// is why the device revives its queues before it powers up.
void Queue::PowerResume() {
    std::vector<Request*> resumed;
    bool notify = false;
    PFN_WDF_IO_QUEUE_STATE ready = nullptr;
    WDFCONTEXT context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!powerManaged_ || purged_) {
            return;
        }
        powerHeld_ = false;
        for (Request* request : owned_) {
            // Only requests kept through the low-power state get EvtIoResume. Those requeued by
            // Acknowledge are in queued_ and are simply presented again.
            if (request->stopAcknowledged) {
                resumed.push_back(request);
            }
            request->stopAcknowledged = false;
            request->stopNotified = false;
        }
        for (Request* request : queued_) {
            request->stopAcknowledged = false;
            request->stopNotified = false;
        }
        notify = config_.DispatchType == WdfIoQueueDispatchManual && readyCallback_ != nullptr &&
                 !queued_.empty() && CanDispatch();
        ready = readyCallback_;
        context = readyContext_;
    }
    if (config_.EvtIoResume != nullptr) {
        for (Request* request : resumed) {
            CallDriver(request, [&] { config_.EvtIoResume(wdf(), request->wdf()); });
        }
    }
    if (notify) {
        CallDriver(nullptr, [&] { ready(wdf(), context); });
    }
    DispatchPending();
}

// Restores acceptance after a purge but dispatches nothing; PowerResume does that once the device
// is in D0. A queue that was stopped or drained keeps that state.
void Queue::Revive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (purged_) {
        purged_ = false;
        accepting_ = true;
    }
}

// The synchronous purge comes first, because requests point at this queue until Done clears them.
// Only then is it taken off the device's list.
void Queue::Dispose() {
    Purge(nullptr, nullptr, true);
    device_->RemoveQueue(this);
}

}  // namespace fx

using fx::Object;
using fx::Queue;

namespace {

Queue* QueueOf(WDFQUEUE queue, const char* call) {
    return Queue::FromHandle(queue, call);
}

}  // namespace

extern "C" {

NTSTATUS NTAPI WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueCreate");
    // Cleared up front, so the caller holds a null handle on every failure.
    if (Queue != nullptr) {
        *Queue = nullptr;
    }
    fx::Device* device = fx::DeviceOf(Device, "WdfIoQueueCreate");
    if (Config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) || !fx::AttributesValid(QueueAttributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax) {
        return STATUS_INVALID_PARAMETER;
    }
    // A queue may only be parented to its own device, since it keeps a plain pointer to it; no
    // parent means the same.
    if (QueueAttributes != nullptr && QueueAttributes->ParentObject != nullptr &&
        QueueAttributes->ParentObject != Device) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->DefaultQueue && device->defaultQueue() != nullptr) {
        return STATUS_WDF_BUSY;
    }
    auto* queue = new fx::Queue(device, *Config);
    // Init comes before Configure, which reads the execution level and synchronization scope that
    // the attributes given here can set.
    NTSTATUS status = queue->Init(device, QueueAttributes);
    if (NT_SUCCESS(status)) {
        status = queue->Configure();
    }
    if (NT_SUCCESS(status)) {
        // Added only once configured, so a power transition never meets a half-built queue in the
        // device's list.
        device->AddQueue(queue);
        if (Config->DefaultQueue) {
            status = device->SetDefaultQueue(queue);
        }
    }
    if (!NT_SUCCESS(status)) {
        queue->Delete();
        return status;
    }
    if (Queue != nullptr) {
        *Queue = queue->wdf();
    }
    return STATUS_SUCCESS;
}

WDF_IO_QUEUE_STATE NTAPI WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests) {
    return QueueOf(Queue, "WdfIoQueueGetState")->State(QueueRequests, DriverRequests);
}

VOID NTAPI WdfIoQueueStart(WDFQUEUE Queue) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueStart");
    QueueOf(Queue, "WdfIoQueueStart")->Start();
}

VOID NTAPI WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueStop");
    QueueOf(Queue, "WdfIoQueueStop")->Stop(StopComplete, Context, false);
}

// The synchronous variants of stop, purge and drain block on a condition variable, so they require
// PASSIVE_LEVEL; the others return at once and report through the callback.
VOID NTAPI WdfIoQueueStopSynchronously(WDFQUEUE Queue) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueueStopSynchronously");
    QueueOf(Queue, "WdfIoQueueStopSynchronously")->Stop(nullptr, nullptr, true);
}

VOID NTAPI WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueuePurge");
    QueueOf(Queue, "WdfIoQueuePurge")->Purge(PurgeComplete, Context, false);
}

VOID NTAPI WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueuePurgeSynchronously");
    QueueOf(Queue, "WdfIoQueuePurgeSynchronously")->Purge(nullptr, nullptr, true);
}

VOID NTAPI WdfIoQueueDrain(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE DrainComplete, WDFCONTEXT Context) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueDrain");
    QueueOf(Queue, "WdfIoQueueDrain")->Drain(DrainComplete, Context, false);
}

VOID NTAPI WdfIoQueueDrainSynchronously(WDFQUEUE Queue) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueueDrainSynchronously");
    QueueOf(Queue, "WdfIoQueueDrainSynchronously")->Drain(nullptr, nullptr, true);
}

WDFDEVICE NTAPI WdfIoQueueGetDevice(WDFQUEUE Queue) {
    return QueueOf(Queue, "WdfIoQueueGetDevice")->device()->wdf();
}

NTSTATUS NTAPI WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueRetrieveNextRequest");
    if (OutRequest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    fx::Request* request = nullptr;
    NTSTATUS status = QueueOf(Queue, "WdfIoQueueRetrieveNextRequest")->Retrieve(&request);
    *OutRequest = request != nullptr ? request->wdf() : nullptr;
    return status;
}

NTSTATUS NTAPI WdfIoQueueReadyNotify(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE QueueReady, WDFCONTEXT Context) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueReadyNotify");
    return QueueOf(Queue, "WdfIoQueueReadyNotify")->SetReadyNotify(QueueReady, Context);
}

NTSTATUS NTAPI WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                                    WDF_REQUEST_TYPE RequestType) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceConfigureRequestDispatching");
    fx::Device* device = fx::DeviceOf(Device, "WdfDeviceConfigureRequestDispatching");
    fx::Queue* queue = QueueOf(Queue, "WdfDeviceConfigureRequestDispatching");
    // A device may route requests only to queues of its own.
    if (queue->device() != device) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->ConfigureDispatching(queue, RequestType);
}

WDFQUEUE NTAPI WdfDeviceGetDefaultQueue(WDFDEVICE Device) {
    fx::Queue* queue = fx::DeviceOf(Device, "WdfDeviceGetDefaultQueue")->defaultQueue();
    return queue != nullptr ? queue->wdf() : nullptr;
}

}  // extern "C"
