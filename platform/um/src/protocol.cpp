// Framed messages over the service-control socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"
#include "plat_um/um.h"

namespace plat::um {
namespace {

// Carries lists of text fields over a stream socket as frames: a four-byte little-endian length,
// then the fields joined by 0x1F. SendFrame checks and builds the whole frame before WriteAll
// sends it, so a refused message leaves the stream untouched. ReceiveFrame reads header and
// payload through ReadAll and splits the fields again. Both helpers loop because a stream may move
// fewer bytes than asked.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that
        // would end the process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed the stream, so a frame cut off midway counts as a failure.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ValidField(std::string_view text) {
    return text.find('\x1f') == std::string_view::npos;
}

bool SendFrame(int fd, const Fields& fields) {
    std::string payload;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!ValidField(fields[i])) {
            return false;
        }
        if (i) {
            payload.push_back('\x1f');
        }
        payload += fields[i];
    }
    if (payload.size() > kMaxFrame) {
        return false;
    }
    uint32_t length = static_cast<uint32_t>(payload.size());
    // A payload of 300 bytes (0x012C) gets the header 2C 01 00 00.
    char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                      static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
    std::string frame(header, 4);
    frame += payload;
    return WriteAll(fd, frame.data(), frame.size());
}

bool ReceiveFrame(int fd, Fields* fields) {
    unsigned char header[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), 4)) {
        return false;
    }
    uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                      uint32_t(header[3]) << 24;
    // Checked before the allocation, so a wrong length cannot ask for up to 4 GB.
    if (length > kMaxFrame) {
        return false;
    }
    std::string payload(length, '\0');
    if (length && !ReadAll(fd, payload.data(), length)) {
        return false;
    }
    fields->clear();
    size_t start = 0;
    // Empty fields survive: "a", 0x1F, 0x1F, "b" gives "a", "" and "b". An empty payload gives one
    // empty field, so the list is never empty on success.
    for (;;) {
        size_t sep = payload.find('\x1f', start);
        fields->push_back(payload.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) {
            break;
        }
        start = sep + 1;
    }
    return true;
}

int ConnectSocket(const std::string& path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because the terminating NUL must fit.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, which StartServiceCtrlDispatcherW prints after a failed
        // connection.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::string SocketPathForClients() {
    const char* env = getenv(kEnvSocket);
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return StateDir() + "/scm.sock";
}

}  // namespace plat::um
