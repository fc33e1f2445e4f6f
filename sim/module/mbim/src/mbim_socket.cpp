// The MBIM function on a local socket: an accept loop on its own thread feeds each packet to the
// function; the function's output callback sends what it queued to the current client.
#include "sim/mbim/mbim_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace sim {

// Each early return leaves ok_ unset, with no thread started and no callback installed, and the
// destructor relies on that.
MbimSocketServer::MbimSocketServer(MbimFunction& function, const std::string& path)
    : function_(function), path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return;  // a path the socket address cannot hold is refused, not cut
    }
    // The size check above leaves room for the terminating zero: where sun_path has 108 bytes, a
    // path of 107 fills it exactly.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv in Serve yields one packet, with no
    // reassembly.
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        return;
    }
    (void)::unlink(path.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_, 4) != 0) {
        ::close(listen_);
        listen_ = -1;
        return;
    }
    ok_ = true;
    function_.SetOutputCallback([this] {
        std::lock_guard<std::mutex> lock(send_mutex_);
        // With no client the queue is still drained, so its transfers are discarded and not kept
        // for the next connection.
        while (auto transfer = function_.Poll()) {
            if (client_ >= 0) {
                (void)::send(client_, transfer->data(), transfer->size(), MSG_NOSIGNAL);
            }
        }
    });
    thread_ = std::thread([this] { Serve(); });
}

MbimSocketServer::~MbimSocketServer() {
    if (!ok_) {
        return;
    }
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
        // The lock keeps Serve from replacing and closing client_ between the test and the
        // shutdown.
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
    }
    // The thread uses both descriptors, so it has to end before they are closed.
    thread_.join();
    function_.SetOutputCallback({});
    if (client_ >= 0) {
        ::close(client_);
    }
    ::close(listen_);
    (void)::unlink(path_.c_str());
}

void MbimSocketServer::Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            // A departed client's descriptor stays open until here or the destructor; closing it
            // under the lock keeps the callback off a closed number.
            if (client_ >= 0) {
                ::close(client_);
            }
            client_ = client;
        }
        connections_++;
        for (;;) {
            ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            function_.Receive(buffer.data(), static_cast<size_t>(n));
        }
    }
}

}  // namespace sim
