// The class driver's message stream on a local socket (see mbim_message_socket.h): an accept loop on
// its own thread reads the client's transfers; the driver's sink sends each whole message.
#include "sim/host/mbim_message_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "plat/trace.h"
#include "sim/host/mbim_control.h"

namespace sim::host {

namespace {
constexpr uint32_t kStartWaitMs = 5000;  // platform time
}  // namespace

MbimMessageSocket::MbimMessageSocket(MbimClassDriver& driver, const std::string& path)
    : driver_(driver), path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating null needs a byte: with Linux's 108-byte
    // sun_path the longest path is 107.
    if (path.size() >= sizeof(address.sun_path)) {
        return;  // refused rather than cut
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv in Serve is one transfer and no framing
    // is needed.
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        return;
    }
    (void)::unlink(path.c_str());
    // bind refuses a path that exists, hence the unlink of a node left behind.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_, 4) != 0) {
        ::close(listen_);
        listen_ = -1;
        return;
    }
    ok_ = true;
    driver_.SetMessageSink([this](const uint8_t* message, size_t length) {
        // The mutex keeps Serve from closing or replacing client_ during the send. A message that
        // comes before the first client is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) {
            (void)::send(client_, message, length, MSG_NOSIGNAL);
        }
    });
    thread_ = std::thread([this] { Serve(); });
}

MbimMessageSocket::~MbimMessageSocket() {
    if (!ok_) {
        return;
    }
    // Set before the shutdowns, which wake the thread out of accept4 and recv; it then finds the
    // flag and ends, so that join returns.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
    }
    thread_.join();
    // The sink captures `this` and uses client_, so it is taken away before the descriptors are
    // closed.
    driver_.SetMessageSink({});
    if (client_ >= 0) {
        ::close(client_);
    }
    ::close(listen_);
    (void)::unlink(path_.c_str());
}

// Serves one client at a time; others wait in the listen backlog until the current one
// disconnects.
void MbimMessageSocket::Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The previous client's descriptor is closed here, under the mutex, so the sink does
            // not send to a number that has been closed or reused.
            if (client_ >= 0) {
                ::close(client_);
            }
            client_ = client;
        }
        connections_++;
        // New for each connection, so fragments left by one client cannot join those of the next.
        mbimctl::Reassembler reassembler(buffer.size());
        for (;;) {
            ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            // 0 is the client's disconnect and a negative value an error; both lead back to
            // accept4.
            if (n <= 0) {
                break;
            }
            mbimctl::Reassembler::Error error;
            auto message = reassembler.Take(buffer.data(), static_cast<size_t>(n), &error);
            // Not an else to the send below: Take may report an abandoned message and return a
            // complete one at once.
            if (!error.why.empty()) {
                plat::trace::Emit("mbimclass", 2, 0, "message from the socket dropped: " + error.why);
            }
            // A client that connects while the function is still starting waits for it.
            if (message && !driver_.SendMessage(message->data(), message->size()) &&
                !(driver_.WaitUp(kStartWaitMs) && driver_.SendMessage(message->data(), message->size()))) {
                plat::trace::Emit("mbimclass", 2, 0,
                                  "message from the socket not sent: the function is not up");
            }
        }
    }
}

}  // namespace sim::host
