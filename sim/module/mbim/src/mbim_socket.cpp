// The MBIM function on a local socket: a loop on its own thread waits on the listening socket and the
// current client at once, feeds each packet to the function and lets a newly connected client take
// the place of the current one; the function's output callback sends what it queued to the current
// client.
#include "sim/mbim/mbim_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

namespace {

// What one receive on the client's socket brought.
enum class Received { kPacket, kGone, kRetry };

// Receives one packet. Every packet, an empty one included, carries the sender's credentials
// (SO_PASSCRED), so an empty packet is told apart from the end of the connection, which carries none.
Received ReceivePacket(int client, std::vector<uint8_t>& buffer, size_t* length) {
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(client, &message, MSG_DONTWAIT);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Received::kRetry : Received::kGone;
    }
    if (n == 0 && message.msg_controllen == 0) {
        return Received::kGone;
    }
    // A packet longer than the buffer is cut; the function sees the cut length and refuses it, since
    // no message it takes is that long.
    *length = static_cast<size_t>(n);
    return Received::kPacket;
}

}  // namespace

MbimSocketServer::MbimSocketServer(MbimFunction& function, const std::string& path)
    : function_(function), path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return;  // a path the socket address cannot hold is refused, not cut
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        return;
    }
    (void)::unlink(path.c_str());
    int on = 1;
    if (::setsockopt(listen_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_);
        listen_ = -1;
        return;
    }
    ok_ = true;
    function_.SetOutputCallback([this] {
        std::lock_guard<std::mutex> lock(send_mutex_);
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
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    function_.SetOutputCallback({});
    if (client_ >= 0) {
        ::close(client_);
    }
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    (void)::unlink(path_.c_str());
}

void MbimSocketServer::DropClient() {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (client_ < 0) {
            return;
        }
        ::close(client_);
        client_ = -1;
    }
    // The host side is gone: the function is closed as the host's CLOSE would close it, so the next
    // client finds it as a new host does, and nothing of this session reaches that client.
    function_.HostDisconnected();
}

void MbimSocketServer::Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client_, POLLIN, 0}};
        nfds_t count = client_ >= 0 ? 3 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (stop_ || (fds[0].revents != 0)) {
            return;
        }
        // A packet the current client sent before a new client connected is still its own.
        if (count == 3 && fds[2].revents != 0) {
            size_t length = 0;
            switch (ReceivePacket(client_, buffer, &length)) {
                case Received::kPacket:
                    function_.Receive(buffer.data(), length);
                    break;
                case Received::kGone:
                    DropClient();
                    break;
                case Received::kRetry:
                    break;
            }
            continue;
        }
        if (fds[1].revents != 0) {
            int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                    continue;
                }
                return;
            }
            int on = 1;
            (void)::setsockopt(client, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
            // A client that connects replaces the current one, which is disconnected.
            DropClient();
            {
                std::lock_guard<std::mutex> lock(send_mutex_);
                client_ = client;
            }
            connections_++;
        }
    }
}

}  // namespace sim
