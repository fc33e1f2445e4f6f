// Interrupt threads: each runs posted work in order at one IRQL (device IRQL for ISRs).
#include <km/kernel.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "kernel_internal.h"

namespace km {

// Runs posted callbacks one after another on a detached thread at the IRQL given to the
// constructor. Post queues an item and wakes the thread, Run executes it with the lock released,
// and Flush and the destructor wait for Run to report progress. Owner and thread share the state
// through a shared_ptr, so it lasts until both have let go of it.
struct InterruptThread::State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> work;
    uint64_t posted = 0;
    uint64_t done = 0;
    bool stop = false;
    bool finished = false;
    KIRQL irql = DISPATCH_LEVEL + 1;
    std::string name;
    // Atomic because IsCurrent reads it without the lock. It is 0 until Run starts, which matches
    // no thread since ThreadToken never returns 0.
    std::atomic<uint64_t> token{0};
};

namespace {

void Run(std::shared_ptr<InterruptThread::State> s) {
    s->token.store(detail::ThreadToken());
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        s->wake.wait(guard, [&] { return s->stop || !s->work.empty(); });
        if (s->work.empty()) {
            s->finished = true;  // stop requested and nothing left
            s->drained.notify_all();
            return;
        }
        std::function<void()> item = std::move(s->work.front());
        s->work.pop_front();
        // Released while the item runs, so the item itself can call Post without deadlocking.
        guard.unlock();
        RunAtIrql(s->irql, s->name.c_str(), item);
        guard.lock();
        s->done += 1;
        s->drained.notify_all();
    }
}

}  // namespace

InterruptThread::InterruptThread(KIRQL irql, const char* name) : state_(std::make_shared<State>()) {
    if (irql <= DISPATCH_LEVEL || irql > HIGH_LEVEL) {
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "interrupt thread %s at IRQL %u (device levels are 3 to 15)",
                 name != nullptr ? name : "?", irql);
    }
    state_->irql = irql;
    state_->name = name != nullptr ? name : "interrupt";
    std::thread(Run, state_).detach();
}

InterruptThread::~InterruptThread() {
    // Waiting on the own thread would never end: Run sets finished only after the current item has
    // returned.
    bool self = IsCurrent();
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->stop = true;
    state_->wake.notify_all();
    if (!self) {
        // What was posted still runs; the owner's objects stay valid until it has.
        state_->drained.wait(guard, [&] { return state_->finished; });
    }
}

void InterruptThread::Post(std::function<void()> work) {
    // The state is held until the wake-up is given: once the lock is released the owner may be
    // destroyed (a message raised while the device disconnects its interrupts).
    std::shared_ptr<State> s = state_;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->work.push_back(std::move(work));
        s->posted += 1;
    }
    // Woken after the lock is released, so that it does not wake only to wait for the lock.
    s->wake.notify_one();
}

void InterruptThread::Flush() {
    if (IsCurrent()) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "InterruptThread::Flush on the interrupt thread %s itself",
                 state_->name.c_str());
    }
    std::unique_lock<std::mutex> guard(state_->lock);
    // Only work posted before this point counts. With posted at 5 the wait ends once done reaches
    // 5, even if a sixth item has arrived.
    uint64_t target = state_->posted;
    state_->drained.wait(guard, [&] { return state_->done >= target; });
}

bool InterruptThread::IsCurrent() const {
    return state_->token.load() == detail::ThreadToken();
}

KIRQL InterruptThread::Irql() const {
    return state_->irql;
}

}  // namespace km
