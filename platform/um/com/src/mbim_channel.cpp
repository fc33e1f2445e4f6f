// MBIM channels: in process (a delivery thread per channel) and over a local SOCK_SEQPACKET socket
// (a reader thread per channel). Stop may be called from the channel's own thread (from inside
// `closed`); the thread then ends by itself instead of being joined.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "plat/mbn.h"
#include "plat/trace.h"

namespace plat::mbn {

namespace {

// Ends a channel thread: joined, or detached when Stop runs on that thread itself.
void EndThread(std::thread& thread) {
    // Covers a channel that was not started and one whose thread an earlier Stop has already
    // taken.
    if (!thread.joinable()) {
        return;
    }
    // A thread cannot join itself. Detaching is enough, because the thread's function holds its
    // own reference to the state.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

// Shared by the channel and its delivery thread, so a detached thread can finish after the channel
// is destroyed. The mutex guards the queue and flags; to_device is set in the constructor and not
// changed afterwards.
struct InProcessChannel::State {
    std::function<void(const uint8_t*, size_t)> to_device;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> queue;
    Receiver receiver;
    std::function<void()> closed;
    bool started = false;
    bool stopped = false;
    bool device_closed = false;
    bool closed_reported = false;
    std::thread thread;
};

InProcessChannel::InProcessChannel(std::function<void(const uint8_t*, size_t)> to_device)
    : state_(std::make_shared<State>()) {
    state_->to_device = std::move(to_device);
}

InProcessChannel::~InProcessChannel() {
    Stop();
}

// A second Start, or one after Stop, does nothing. Transfers that arrived before Start wait in the
// queue and are delivered first.
void InProcessChannel::Start(Receiver receiver, std::function<void()> closed) {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->stopped) {
        return;
    }
    state_->started = true;
    state_->receiver = std::move(receiver);
    state_->closed = std::move(closed);
    // Created with the lock held: the new thread waits at its first lock until the thread object
    // is stored, so Stop can find it.
    state_->thread = std::thread([s = state_] {
        std::unique_lock lock(s->mutex);
        for (;;) {
            // Without the closed_reported test the loop would spin after a closure, since
            // device_closed stays true.
            s->cv.wait(lock, [&] {
                return s->stopped || !s->queue.empty() || (s->device_closed && !s->closed_reported);
            });
            if (s->stopped) {
                return;
            }
            // Queued transfers go out before the closure is reported, so nothing the device sent
            // ahead of closing is lost unless Stop is called.
            if (!s->queue.empty()) {
                std::vector<uint8_t> transfer = std::move(s->queue.front());
                s->queue.pop_front();
                // The receiver runs unlocked, so it may call Send or Stop, and the device may
                // queue more transfers meanwhile.
                lock.unlock();
                s->receiver(transfer.data(), transfer.size());
                lock.lock();
                continue;
            }
            s->closed_reported = true;
            auto closed = s->closed;
            lock.unlock();
            if (closed) {
                closed();
            }
            lock.lock();
        }
    });
}

bool InProcessChannel::Send(const uint8_t* data, size_t length) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped || state_->device_closed) {
            return false;
        }
    }
    // Runs on the caller's thread without the lock, so the device may answer through FromDevice
    // before this returns. True means that the transfer was handed over, not that the device
    // accepted it.
    state_->to_device(data, length);
    return true;
}

void InProcessChannel::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->queue.clear();
        // Moving the thread out under the lock means that just one of several Stop calls joins it.
        // The join must wait until the lock is released, because the thread needs the mutex to see
        // stopped.
        thread = std::move(state_->thread);
        state_->cv.notify_all();
    }
    EndThread(thread);
}

void InProcessChannel::FromDevice(std::vector<uint8_t> transfer) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->device_closed) {
        return;
    }
    state_->queue.push_back(std::move(transfer));
    state_->cv.notify_all();
}

void InProcessChannel::CloseFromDevice() {
    std::lock_guard lock(state_->mutex);
    state_->device_closed = true;
    state_->cv.notify_all();
}

// The descriptor is closed when the last owner lets go, be it the channel or its reader. Its
// number therefore cannot be reused while the reader still calls recv.
struct SocketChannel::State {
    ~State() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
    std::mutex mutex;
    bool started = false;
    bool stopped = false;
    std::thread thread;
};

// Takes over the descriptor, which is closed together with the state.
SocketChannel::SocketChannel(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
}

std::shared_ptr<SocketChannel> SocketChannel::Connect(const std::string& path) {
    sockaddr_un address{};
    // Equality is refused as well, because the copy below includes the terminating zero.
    if (path.size() >= sizeof(address.sun_path)) {
        return nullptr;
    }
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv and no framing is
    // needed on top.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        plat::trace::Emitf("mbn", 2, 0, "MBIM socket %s: connect failed (%s)", path.c_str(),
                           std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<SocketChannel>(fd);
}

SocketChannel::~SocketChannel() {
    Stop();
}

void SocketChannel::Start(Receiver receiver, std::function<void()> closed) {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->stopped) {
        return;
    }
    state_->started = true;
    state_->thread = std::thread([s = state_, receiver = std::move(receiver), closed = std::move(closed)] {
        std::vector<uint8_t> buffer(256 * 1024);
        for (;;) {
            // MSG_TRUNC makes recv return the packet's real length even when it exceeds the
            // buffer, which is what the size check below depends on.
            const ssize_t n = ::recv(s->fd, buffer.data(), buffer.size(), MSG_TRUNC);
            {
                // Tested before the result of recv, so the end caused by Stop's own shutdown is
                // not reported through closed.
                std::lock_guard lock(s->mutex);
                if (s->stopped) {
                    return;
                }
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero means that the peer has closed. That and a real error both end the thread after
            // one report.
            if (n <= 0) {
                if (closed) {
                    closed();
                }
                return;
            }
            // The buffer holds 262144 bytes, so a 300000-byte packet is dropped whole. Reading
            // goes on with the next packet, as the boundaries are intact.
            if (static_cast<size_t>(n) > buffer.size()) {
                plat::trace::Emitf("mbn", 2, 0, "MBIM socket: a %zd-byte transfer is larger than any message",
                                   n);
                continue;
            }
            receiver(buffer.data(), static_cast<size_t>(n));
        }
    });
}

bool SocketChannel::Send(const uint8_t* data, size_t length) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) {
            return false;
        }
    }
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE, which would end
    // the process by default.
    return ::send(state_->fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

void SocketChannel::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        // The shutdown wakes a reader blocked in recv; without it the join below could wait
        // forever. The descriptor itself stays open until the state goes.
        if (!state_->stopped) {
            state_->stopped = true;
            ::shutdown(state_->fd, SHUT_RDWR);
        }
        thread = std::move(state_->thread);
    }
    EndThread(thread);
}

}  // namespace plat::mbn
