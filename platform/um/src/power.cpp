// Suspend/resume notifications: callbacks registered with DEVICE_NOTIFY_CALLBACK, called in order on
// the process's one power-notification thread.
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "internal.h"
#include "plat_um/um.h"

namespace plat::um {
namespace {

// Queues power events and calls the registered callbacks for each one on a single worker thread,
// which the first event starts. DeliverPowerEvent only adds to the queue; Worker takes events off
// in turn, while FlushPowerEvents and UnregisterSuspendResumeNotification wait for its progress.
// One mutex guards the shared state, and one condition variable serves these different waiters,
// which is why signals use notify_all.
struct Power {
    std::mutex lock;
    std::condition_variable cv;
    std::map<uintptr_t, DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS> registrations;
    uintptr_t next = 0x7000;
    std::deque<uint32_t> queue;
    uint64_t queued = 0;
    uint64_t delivered = 0;
    bool delivering = false;
    bool started = false;
    std::thread::id worker;
};

Power& ThePower() {
    static auto* power = new Power;  // the thread lives until the process ends
    return *power;
}

void Worker() {
    Power& p = ThePower();
    std::unique_lock<std::mutex> lock(p.lock);
    for (;;) {
        p.cv.wait(lock, [&] { return !p.queue.empty(); });
        uint32_t type = p.queue.front();
        p.queue.pop_front();
        // The ids are copied because the map may change while the lock is released below; a
        // callback registered during this delivery first sees the next event.
        std::vector<uintptr_t> ids;
        for (auto& [id, params] : p.registrations) {
            ids.push_back(id);
        }
        p.delivering = true;
        for (uintptr_t id : ids) {
            auto it = p.registrations.find(id);
            if (it == p.registrations.end()) {
                continue;  // withdrawn by an earlier callback
            }
            DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params = it->second;
            // Callbacks run without the lock, so they may register, unregister or queue events
            // without deadlock; params is a copy because the entry may be erased meanwhile.
            lock.unlock();
            (void)params.Callback(params.Context, type, nullptr);
            lock.lock();
        }
        p.delivering = false;
        p.delivered++;
        p.cv.notify_all();
    }
}

}  // namespace

void DeliverPowerEvent(uint32_t type) {
    Power& p = ThePower();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.started) {
        p.started = true;
        std::thread worker(Worker);
        p.worker = worker.get_id();
        worker.detach();
    }
    p.queue.push_back(type);
    p.queued++;
    p.cv.notify_all();
}

// Waits for the events queued before the call: with queued at 5 and delivered at 3 it returns at
// 5, even if a sixth arrives. Called from a callback it would block forever, since the worker
// could not finish its event.
void FlushPowerEvents() {
    Power& p = ThePower();
    std::unique_lock<std::mutex> lock(p.lock);
    uint64_t target = p.queued;
    p.cv.wait(lock, [&] { return p.delivered >= target; });
}

}  // namespace plat::um

using namespace plat::um;

HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE recipient, DWORD flags) {
    auto* params = static_cast<PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS>(recipient);
    if (flags != DEVICE_NOTIFY_CALLBACK || params == nullptr || params->Callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Power& p = ThePower();
    std::lock_guard<std::mutex> guard(p.lock);
    uintptr_t id = p.next;
    p.next += 8;
    // The structure is copied, so the caller may discard it, but Context stays a bare pointer.
    p.registrations[id] = *params;
    return reinterpret_cast<HPOWERNOTIFY>(id);
}

BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY handle) {
    Power& p = ThePower();
    std::unique_lock<std::mutex> lock(p.lock);
    if (p.registrations.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // From another thread, wait for a delivery in progress, so that the callback is not running when
    // the caller goes on to free its context.
    if (std::this_thread::get_id() != p.worker) {
        // The worker itself must not wait here, because delivering stays true until its own
        // callback returns.
        p.cv.wait(lock, [&] { return !p.delivering; });
    }
    return TRUE;
}
