// What timers and work items share: a driver callback that the framework queues and later runs, one
// run at a time per queued request, and a deletion that waits until no run is queued or running. A
// deletion from the object's own callback cannot wait for itself: the object then stays alive until
// its last run is over, which releases the extra reference taken for it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "fx_object.h"

namespace fx {

template <typename Self>
class QueuedCallbackObject : public Object {
  protected:
    explicit QueuedCallbackObject(Type type) : Object(type) {}

    // True on the thread that runs this object's callback.
    bool OnOwnCallback() const { return running_ == this; }

    // One queued run: the driver's callback (skipped once the object is being deleted), as the
    // driver and under `lock`, then the end of the run. The caller counted the run in outstanding_
    // when it queued it.
    template <typename Callback>
    void RunQueued(SyncLock* lock, Callback&& callback) {
        if (!deleting()) {
            const Object* outer = running_;
            running_ = this;
            {
                DriverScope scope(driver());
                SyncGuard guard(lock);
                callback();
            }
            running_ = outer;
        }
        bool release = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            outstanding_--;
            if (outstanding_ == 0) {
                release = selfReference_;
                selfReference_ = false;
            }
            idle_.notify_all();
        }
        // Without the extra reference, a deletion may free the object as soon as the lock is
        // released: nothing touches it after that.
        if (release) {
            Dereference();
        }
    }

    // For Dispose: true when called from the object's own callback, which then keeps the object alive
    // until its last run is over.
    bool DeferDisposeToLastRun() {
        if (!OnOwnCallback()) {
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            selfReference_ = true;
        }
        Reference();
        return true;
    }

    // Waits until no run is queued or running.
    void WaitNoRuns() {
        std::unique_lock<std::mutex> guard(mutex_);
        idle_.wait(guard, [this] { return outstanding_ == 0; });
    }

    std::mutex mutex_;
    int outstanding_ = 0;  // runs queued or running; guarded by mutex_

  private:
    std::condition_variable idle_;
    bool selfReference_ = false;

    static thread_local const Object* running_;  // the object of Self's type whose callback this thread runs
};

template <typename Self>
thread_local const Object* QueuedCallbackObject<Self>::running_ = nullptr;

}  // namespace fx
