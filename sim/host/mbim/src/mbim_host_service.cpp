// The machine's MBIM edge (see mbim_host_service.h). The binding observer holds the shared state,
// not the service, since the host keeps the observer as long as it keeps the class driver.
#include "sim/host/mbim_host_service.h"

#include <condition_variable>
#include <mutex>

#include "plat/clock.h"
#include "plat/trace.h"
#include "sim/host/mbim_message_socket.h"
#include "sim/host/mbim_usb_binding.h"

namespace sim::host {

// Shared by the service and the binding observer. The mutex guards `closed`, `driver` and
// `socket`, and `cv` is signalled when a driver comes or goes; `path` is set before the observer
// is registered and does not change afterwards.
struct MbimHostService::State {
    std::string path;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool closed = false;
    std::shared_ptr<MbimClassDriver> driver;
    std::unique_ptr<MbimMessageSocket> socket;
};

MbimHostService::MbimHostService(UsbHost& host, std::string path, MbimHostOptions options)
    : state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    std::weak_ptr<State> weak = state_;
    RegisterMbimClassDriver(
        host, options, [weak](const std::shared_ptr<MbimClassDriver>& driver, bool bound) {
            // Fails once the service is gone, so an observer that outlives it does nothing.
            auto s = weak.lock();
            if (!s) {
                return;
            }
            std::unique_ptr<MbimMessageSocket> gone;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                // One driver is served at a time: a second function that binds meanwhile is
                // ignored, as is a bind that comes after the destructor has set `closed`.
                if (bound && !s->closed && !s->driver) {
                    s->socket = std::make_unique<MbimMessageSocket>(*driver, s->path);
                    if (!s->socket->ok()) {
                        plat::trace::Emit("mbimclass", 2, 0,
                                          "the message stream cannot be served at " + s->path);
                        s->socket.reset();
                        // `driver` stays null, so WaitUp goes on waiting and a later bind can try
                        // again.
                        return;
                    }
                    s->driver = driver;
                } else if (!bound && s->driver == driver) {
                    // The comparison above lets the unbinding of an ignored driver pass without
                    // closing the served one's socket.
                    gone = std::move(s->socket);
                    s->driver.reset();
                }
                s->cv.notify_all();
            }
            // Closed outside the lock: its thread may be waiting for the driver, which Unbind has released.
            gone.reset();
        });
}

MbimHostService::~MbimHostService() {
    std::unique_ptr<MbimMessageSocket> gone;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
        gone = std::move(state_->socket);
        state_->driver.reset();
    }
}

std::shared_ptr<MbimClassDriver> MbimHostService::Driver() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->driver;
}

// Both waits share one deadline: with 1000 ms given and a driver bound after 300, about 700 are
// left for the driver to come up.
bool MbimHostService::WaitUp(uint32_t timeoutMs) const {
    const int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    std::shared_ptr<MbimClassDriver> driver;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        plat::clock::WaitUntil(state_->cv, lock, deadline, [&] { return state_->driver != nullptr; });
        // The copy keeps the driver alive through the wait below, which runs without the mutex so
        // that the observer can still record an unbind.
        driver = state_->driver;
    }
    if (!driver) {
        return false;
    }
    const int64_t left = (deadline - plat::clock::Now()) / plat::clock::kTicksPerMillisecond;
    // A deadline already passed gives a negative rest, which the cast would turn into a very long
    // wait; it becomes 0 instead.
    return driver->WaitUp(static_cast<uint32_t>(std::max<int64_t>(left, 0)));
}

const std::string& MbimHostService::path() const {
    return state_->path;
}

}  // namespace sim::host
