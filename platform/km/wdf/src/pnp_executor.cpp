// The executor: a thread of its own that runs a device node's PnP and power work in order at
// PASSIVE_LEVEL, with one re-armable timer on the platform clock.
#include "pnp_manager.h"

#include <km/kernel.h>
#include <plat/clock.h>

#include "pnp_common.h"

namespace pnp {

//
// Executor.
//
Executor::Executor(std::string name) : name_(std::move(name)) {
    // The constructor returns only after Loop has stored id_. Without this wait, IsCurrent could
    // compare against an unset id.
    thread_ = std::thread([this] { Loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return id_ != std::thread::id(); });
}

Executor::~Executor() {
    Shutdown();
}

void Executor::Loop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id_ = std::this_thread::get_id();
        cv_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Queued work comes before both stop and timer: everything posted before Shutdown still
        // runs, and an expired timer waits until the queue is empty.
        if (!work_.empty()) {
            auto work = std::move(work_.front());
            work_.pop_front();
            // The lock is dropped while the work runs, because the work may itself call Post,
            // SetTimer or CancelTimer.
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        if (stop_) {
            return;
        }
        if (timerWork_) {
            if (plat::clock::Now() >= timerDeadline_) {
                // The timer is one-shot and is cleared before its work runs, so that a SetTimer
                // made by that work survives.
                auto work = std::move(timerWork_);
                timerWork_ = nullptr;
                lock.unlock();
                work();
                lock.lock();
                continue;
            }
            // The wait keeps a copy of the deadline. If SetTimer moves it from 500 to 300, the
            // predicate sees the difference and the loop waits again for 300.
            int64_t deadline = timerDeadline_;
            plat::clock::WaitUntil(cv_, lock, deadline, [this, deadline] {
                return !work_.empty() || stop_ || !timerWork_ || timerDeadline_ != deadline;
            });
        } else {
            cv_.wait(lock, [this] { return !work_.empty() || stop_ || timerWork_; });
        }
    }
}

void Executor::Post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
        Trace("%s: work posted after the node was removed is dropped", name_.c_str());
        return;
    }
    work_.push_back(std::move(work));
    cv_.notify_all();
}

void Executor::Run(const std::function<void()>& work) {
    // On the executor's own thread the work runs inline; queueing it would make the thread wait
    // for itself.
    if (IsCurrent()) {
        work();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After Shutdown the work is skipped without notice, so results captured by the caller
        // keep their initial values.
        if (stop_) {
            return;
        }
        // The references to the caller's locals hold because Run blocks until done is set.
        // Notifying under doneLock keeps doneCv alive until notify_all has returned.
        work_.push_back([&] {
            work();
            std::lock_guard<std::mutex> guard(doneLock);
            done = true;
            doneCv.notify_all();
        });
        cv_.notify_all();
    }
    std::unique_lock<std::mutex> lock(doneLock);
    doneCv.wait(lock, [&] { return done; });
}

bool Executor::IsCurrent() const {
    return std::this_thread::get_id() == id_;
}

void Executor::SetTimer(int64_t deadline, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This replaces any earlier timer. A deadline already past fires on the loop's next pass with
    // an empty queue.
    timerDeadline_ = deadline;
    timerWork_ = std::move(work);
    cv_.notify_all();
}

void Executor::CancelTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Timer work that Loop has already taken out still runs.
    timerWork_ = nullptr;
    cv_.notify_all();
}

void Executor::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        timerWork_ = nullptr;
        cv_.notify_all();
    }
    if (thread_.joinable()) {
        // A thread cannot join itself, so a Shutdown called from the executor's own work detaches
        // it. The loop then ends once that work returns and the queue is empty.
        if (IsCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

}  // namespace pnp
