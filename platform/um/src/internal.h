// Private to the user-mode platform: the handle table, string helpers, the framed messages of the
// service-control socket, and the environment settings through which the manager hands a child
// process its place in the machine.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace plat::um {

// Settings a service process receives from the manager.
inline constexpr const char* kEnvSocket = "PLATFORM_SCM_SOCKET";
inline constexpr const char* kEnvToken = "PLATFORM_SERVICE_TOKEN";
inline constexpr const char* kEnvService = "PLATFORM_SERVICE_NAME";
inline constexpr const char* kEnvRegistry = "PLATFORM_REGISTRY_FILE";
inline constexpr const char* kEnvImagePath = "PLATFORM_IMAGE_PATH";
inline constexpr const char* kEnvStateDir = "PLATFORM_STATE_DIR";

// ---- handles ----

struct Object {
    virtual ~Object() = default;
};

HANDLE AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
bool RemoveHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> HandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// ---- strings ----

std::string Narrow(LPCWSTR text);             // UTF-16 (NUL-terminated, may be null) to UTF-8
std::u16string Widen(std::string_view text);  // UTF-8 to UTF-16
DWORD ErrnoToWin32(int error);

// Mode bits of a descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorW, or nullopt
// when `descriptor` is not one.
std::optional<unsigned> DescriptorMode(const void* descriptor);

// The path of the machine's socket: PLATFORM_SCM_SOCKET, else <state>/scm.sock.
std::string SocketPathForClients();

// Appends one line to the machine's debugger output.
void WriteDebugLine(std::string_view text);

// Loads the machine's registry file into this process's store once, when the manager named one;
// false (from then on) when that file could not be loaded.
bool EnsureRegistryLoaded();

// ---- framed messages ----
// A frame is a 32-bit little-endian length and that many bytes: fields joined by 0x1F. Fields never
// hold 0x1F (senders refuse such text). A frame above kMaxFrame is a protocol error.

inline constexpr size_t kMaxFrame = 64 * 1024;
using Fields = std::vector<std::string>;

bool SendFrame(int fd, const Fields& fields);
// False at end of stream, on an error or an oversized frame.
bool ReceiveFrame(int fd, Fields* fields);
bool ValidField(std::string_view text);
int ConnectSocket(const std::string& path);  // -1 with errno on failure
std::optional<uint32_t> ParseU32(std::string_view text);

}  // namespace plat::um

namespace plat::um {
// The descriptor of a file handle opened for writing, or -1.
int WritableFileDescriptor(HANDLE file);
}  // namespace plat::um
