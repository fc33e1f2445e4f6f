// The class driver's message stream as a pseudo-terminal (see mbim_pty_device.h). The device keeps a
// descriptor of the slave open itself, so the pseudo-terminal never hangs up and its raw settings
// stay whatever the tools do; who else has the node open is learnt from inotify's open and close
// events on the slave. One thread polls the master (the tool's bytes, room for the queued ones), the
// inotify descriptor and a wake-up eventfd; the driver's sink only queues under the mutex.
#include "sim/host/mbim_pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/trace.h"
#include "sim/host/mbim_control.h"

namespace sim::host {

namespace {

constexpr const char* kTrace = "mbimpty";
constexpr int kLevelError = 2;
constexpr int kLevelWarning = 3;
constexpr int kLevelInfo = 4;
constexpr int kLevelVerbose = 5;

constexpr uint32_t kFunctionErrorMsg = 0x80000004;
constexpr size_t kOpenSize = 16;
// The largest transfer taken from a tool, and so the largest message put back together.
constexpr size_t kMaxTransfer = 65536;
// What a tool that cannot ask the node is expected to assume until its first OPEN names its own.
constexpr uint32_t kDefaultTransfer = 4096;
// Bytes queued towards a tool that does not read. A tool reads each answer as it comes; a backlog of
// this size (dozens of ordinary answers, several of the largest) means it has stopped reading.
constexpr size_t kMaxQueuedBytes = 256 * 1024;
constexpr uint32_t kStartWaitMs = 5000;  // platform time

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

struct MbimPtyDevice::State {
    explicit State(MbimClassDriver& d) : driver(d), reassembler(kMaxTransfer) {}

    // One driver message on its way to the tool: its transfers, written one after another.
    struct Item {
        std::vector<std::vector<uint8_t>> transfers;
        size_t index = 0;   // the transfer being written
        size_t offset = 0;  // bytes of it written
        size_t bytes = 0;
        bool Started() const { return index != 0 || offset != 0; }
    };

    MbimClassDriver& driver;
    std::string path;
    std::string error;
    bool ok = false;
    int master = -1;
    int holder = -1;  // the device's own descriptor of the slave
    int watch = -1;   // inotify descriptor
    int wake = -1;    // eventfd

    mutable std::mutex mutex;
    bool stop = false;
    int clients = 0;
    uint32_t maxTransfer = kDefaultTransfer;
    std::deque<Item> out;
    size_t queuedBytes = 0;
    MbimPtyStats stats;
    std::thread thread;

    // The device thread's own.
    std::vector<uint8_t> input;
    mbimctl::Reassembler reassembler;

    // Makes the node; false with `error` set.
    bool Open() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) {
            return Fail("posix_openpt");
        }
        char name[PATH_MAX] = {};
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            return Fail("the pseudo-terminal's slave");
        }
        path = name;
        holder = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (holder < 0) {
            return Fail("open " + path);
        }
        // Raw on both ends, so that every byte value crosses unchanged and nothing is echoed (Linux
        // applies settings made on the master to the slave; the master's own are raw from the start).
        if (!MakeRaw(master) || !MakeRaw(holder)) {
            return Fail("raw mode of " + path);
        }
        const int flags = ::fcntl(master, F_GETFL);
        if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
            return Fail("non-blocking master");
        }
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            return Fail("watching " + path);
        }
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            return Fail("eventfd");
        }
        return true;
    }

    bool Fail(const std::string& what) {
        error = Errno(what);
        CloseFd(wake);
        CloseFd(watch);
        CloseFd(holder);
        CloseFd(master);
        plat::trace::Emit(kTrace, kLevelError, 0, "no MBIM character device: " + error);
        return false;
    }

    void Wake() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // The driver's sink: queues the message for the tool, cut to its transfer size.
    void FromDriver(const uint8_t* message, size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        if (clients == 0) {
            stats.dropped++;
            plat::trace::Emitf(kTrace, kLevelVerbose, 0, "no tool has %s open: a %zu-byte message dropped",
                               path.c_str(), length);
            return;
        }
        Item item;
        std::string why;
        if (!mbimctl::FragmentResponse(message, length,
                                       std::max<size_t>(maxTransfer, mbimctl::kMinControlMessage),
                                       &item.transfers, &why)) {
            // The driver delivers only messages it has checked; one that cannot be cut goes whole.
            plat::trace::Emit(kTrace, kLevelWarning, 0, "message sent whole: " + why);
            item.transfers.assign(1, std::vector<uint8_t>(message, message + length));
        }
        item.bytes = length + (item.transfers.size() - 1) * mbimctl::kFragmentedHeaderSize;
        QueueLocked(std::move(item));
    }

    // Expects mutex held.
    void QueueLocked(Item item) {
        queuedBytes += item.bytes;
        out.push_back(std::move(item));
        // The oldest message not yet begun gives way: one partly written must be finished, or the
        // tool's stream would lose its framing.
        while (queuedBytes > kMaxQueuedBytes && out.size() > 1) {
            auto victim = out.front().Started() ? out.begin() + 1 : out.begin();
            queuedBytes -= victim->bytes;
            stats.dropped++;
            plat::trace::Emitf(kTrace, kLevelWarning, 0,
                               "the tool on %s does not read: the oldest queued message (%zu bytes) dropped",
                               path.c_str(), victim->bytes);
            out.erase(victim);
        }
        Wake();
    }

    void QueueFunctionError(uint32_t tid, uint32_t code) {
        std::vector<uint8_t> m(16);
        mbimctl::PutLe32(&m[0], kFunctionErrorMsg);
        mbimctl::PutLe32(&m[4], 16);
        mbimctl::PutLe32(&m[8], tid);
        mbimctl::PutLe32(&m[12], code);
        std::lock_guard<std::mutex> lock(mutex);
        stats.badInput++;
        if (clients == 0) {
            return;
        }
        Item item;
        item.bytes = m.size();
        item.transfers.push_back(std::move(m));
        QueueLocked(std::move(item));
    }

    void Run() {
        for (;;) {
            bool pendingOut = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop) {
                    return;
                }
                pendingOut = !out.empty();
            }
            pollfd fds[3] = {{master, static_cast<short>(POLLIN | (pendingOut ? POLLOUT : 0)), 0},
                             {watch, POLLIN, 0},
                             {wake, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                plat::trace::Emit(kTrace, kLevelError, 0, Errno("poll"));
                return;
            }
            if (fds[2].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
            // Opens first: a tool's first bytes belong to the session its open began.
            if (fds[1].revents & POLLIN) {
                NodeEvents();
            }
            if (fds[0].revents & POLLIN) {
                ReadClient();
            }
            if (fds[0].revents & POLLOUT) {
                WriteClient();
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // Cannot happen while the device holds the slave open; stop rather than spin.
                plat::trace::Emitf(kTrace, kLevelError, 0, "the pseudo-terminal %s failed (events 0x%x)",
                                   path.c_str(), unsigned(fds[0].revents));
                return;
            }
        }
    }

    void NodeEvents() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) {
                return;  // EAGAIN: all read
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    plat::trace::Emitf(kTrace, kLevelWarning, 0, "open and close events of %s were lost",
                                       path.c_str());
                }
                if (event->mask & IN_OPEN) {
                    ClientOpened();
                }
                if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    ClientClosed();
                }
            }
        }
    }

    void ClientOpened() {
        std::lock_guard<std::mutex> lock(mutex);
        if (clients++ == 0) {
            input.clear();
            reassembler.Reset();
        }
        stats.opens++;
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "%s opened (%d open)", path.c_str(), clients);
    }

    void ClientClosed() {
        // What the tool wrote before it closed is still its own: taken first.
        ReadClient();
        std::lock_guard<std::mutex> lock(mutex);
        if (clients == 0) {
            return;
        }
        if (--clients > 0) {
            return;
        }
        // The last tool is gone: nothing it left is offered to the next one.
        if (!input.empty()) {
            plat::trace::Emitf(kTrace, kLevelWarning, 0, "%s closed inside a message: %zu bytes discarded",
                               path.c_str(), input.size());
        }
        input.clear();
        reassembler.Reset();
        stats.dropped += out.size();
        out.clear();
        queuedBytes = 0;
        (void)::tcflush(holder, TCIFLUSH);
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "%s closed", path.c_str());
    }

    void ReadClient() {
        uint8_t buffer[8192];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                input.insert(input.end(), buffer, buffer + n);
                ParseInput();
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // EAGAIN: all read
        }
    }

    // Cuts the tool's bytes into transfers by their MessageLength.
    void ParseInput() {
        size_t at = 0;
        while (input.size() - at >= mbimctl::kHeaderSize) {
            const uint8_t* p = input.data() + at;
            const uint32_t length = mbimctl::Le32(p + 4);
            const uint32_t tid = mbimctl::Le32(p + 8);
            if (length < mbimctl::kHeaderSize || length > kMaxTransfer) {
                // The stream has no other framing: everything received so far is given up.
                plat::trace::Emitf(
                    kTrace, kLevelWarning, 0,
                    "transfer with MessageLength %u from the tool (tid %u): %zu bytes discarded", length, tid,
                    input.size() - at);
                input.clear();
                reassembler.Reset();
                QueueFunctionError(tid, mbimctl::kErrorLengthMismatch);
                return;
            }
            if (input.size() - at < length) {
                break;
            }
            Transfer(p, length);
            at += length;
        }
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void Transfer(const uint8_t* data, size_t length) {
        if (mbimctl::Le32(data) == mbimctl::kOpenMsg && length == kOpenSize) {
            std::lock_guard<std::mutex> lock(mutex);
            maxTransfer = mbimctl::Le32(data + 12);
        }
        mbimctl::Reassembler::Error error;
        auto message = reassembler.Take(data, length, &error);
        if (!error.why.empty()) {
            plat::trace::Emit(kTrace, kLevelWarning, 0, "transfer from the tool refused: " + error.why);
            if (error.code != 0) {
                QueueFunctionError(error.tid, error.code);
            }
        }
        if (!message) {
            return;
        }
        // A tool that opens the node while the function is still starting waits for it.
        const bool sent =
            driver.SendMessage(message->data(), message->size()) ||
            (driver.WaitUp(kStartWaitMs) && driver.SendMessage(message->data(), message->size()));
        std::lock_guard<std::mutex> lock(mutex);
        if (sent) {
            stats.messagesToDriver++;
        } else {
            stats.notSent++;
            plat::trace::Emitf(kTrace, kLevelWarning, 0, "a %zu-byte message from the tool not sent: %s",
                               message->size(), "the function is not up");
        }
    }

    void WriteClient() {
        std::lock_guard<std::mutex> lock(mutex);
        while (!out.empty()) {
            Item& item = out.front();
            const std::vector<uint8_t>& t = item.transfers[item.index];
            const ssize_t n = ::write(master, t.data() + item.offset, t.size() - item.offset);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN) {
                    plat::trace::Emit(kTrace, kLevelError, 0, Errno("write to " + path));
                }
                return;
            }
            item.offset += static_cast<size_t>(n);
            if (item.offset < t.size()) {
                continue;
            }
            stats.transfersToClient++;
            item.offset = 0;
            if (++item.index == item.transfers.size()) {
                queuedBytes -= item.bytes;
                out.pop_front();
            }
        }
    }
};

MbimPtyDevice::MbimPtyDevice(MbimClassDriver& driver) : state_(std::make_unique<State>(driver)) {
    State& s = *state_;
    if (!s.Open()) {
        return;
    }
    s.ok = true;
    driver.SetMessageSink([&s](const uint8_t* message, size_t length) { s.FromDriver(message, length); });
    s.thread = std::thread([&s] { s.Run(); });
    plat::trace::Emit(kTrace, kLevelInfo, 0, "MBIM character device " + s.path);
}

MbimPtyDevice::~MbimPtyDevice() {
    State& s = *state_;
    if (!s.ok) {
        return;
    }
    // Once the sink is gone no driver call touches the state; then the thread.
    s.driver.SetMessageSink({});
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = true;
    }
    s.Wake();
    s.thread.join();
    CloseFd(s.wake);
    CloseFd(s.watch);
    CloseFd(s.holder);
    CloseFd(s.master);
}

bool MbimPtyDevice::ok() const {
    return state_->ok;
}

const std::string& MbimPtyDevice::error() const {
    return state_->error;
}

const std::string& MbimPtyDevice::path() const {
    return state_->path;
}

bool MbimPtyDevice::ClientOpen() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->clients > 0;
}

MbimPtyStats MbimPtyDevice::Stats() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stats;
}

}  // namespace sim::host
