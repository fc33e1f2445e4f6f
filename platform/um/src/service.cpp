// Service programs' side of the service control manager (dispatcher, control handler, status reports),
// the client calls, and ShellExecuteExW of the command interpreter, all over the manager's socket.
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal.h"
#include "plat/strings.h"
#include "plat_um/um.h"
#include "shellapi.h"

#ifndef RPC_S_SERVER_UNAVAILABLE
// Connects a program to the service manager in two ways. StartServiceCtrlDispatcherW keeps one
// long-lived connection on which it announces the process, then receives start, control and power
// messages and answers the first two. The client calls, status reports and ShellExecuteExW go
// through Request instead, which opens a fresh connection for one question and one reply. The
// Dispatcher singleton links the loop with RegisterServiceCtrlHandlerExW, which stores the handler
// that the loop later calls. Client handles are ScObject entries holding a name and the requested
// rights, not a connection.
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif
#define ERROR_INVALID_LEVEL 124L

namespace plat::um {
namespace {

// The one dispatcher of a service process.
struct Dispatcher {
    // Guards running, the service name, the handler and its context. The separate writeLock guards
    // fd and keeps frames from mixing, so a slow send does not hold up a handler registration.
    std::mutex lock;
    int fd = -1;
    std::mutex writeLock;
    // Set before connecting and cleared only when the handshake fails, so a second dispatcher call
    // gets ERROR_SERVICE_ALREADY_RUNNING even after the first has returned TRUE.
    bool running = false;
    std::string serviceName;  // the service the manager started in this process
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    std::u16string argv0;
    // argv[0] will point into argv0, and argv[1] stays null as the terminator.
    LPWSTR argv[2] = {nullptr, nullptr};
};

Dispatcher& TheDispatcher() {
    static auto* dispatcher = new Dispatcher;  // used until the process ends
    return *dispatcher;
}

// One fixed value is enough because the process has a single handler slot; SetServiceStatus only
// compares it and looks nothing up.
SERVICE_STATUS_HANDLE const kStatusHandle =
    reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x5EC0));

// Fails without sending when fd is -1, its value until the handshake has succeeded and again after
// the loop has ended.
bool SendToManager(const Fields& fields) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.writeLock);
    return d.fd >= 0 && SendFrame(d.fd, fields);
}

// Backs both kinds of SC_HANDLE: OpenSCManagerW sets manager and leaves name empty, OpenServiceW
// does the reverse. Calls test the flag so that one kind cannot stand in for the other.
struct ScObject : Object {
    bool manager = false;
    std::string name;
    DWORD access = 0;
};

std::shared_ptr<ScObject> ScOf(SC_HANDLE handle) {
    return HandleAs<ScObject>(reinterpret_cast<HANDLE>(handle));
}

// One request to the manager on a connection of its own. nullopt (with the last error set) when the
// manager cannot be reached; otherwise the reply, whose first field is "ok" or "err".
std::optional<Fields> Request(const Fields& request) {
    int fd = ConnectSocket(SocketPathForClients());
    if (fd < 0) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return std::nullopt;
    }
    // The leading "client" field sets this connection apart from the dispatcher's, which opens
    // with "hello"; opening a service sends "client", "open" and the name.
    Fields out = {"client"};
    out.insert(out.end(), request.begin(), request.end());
    Fields reply;
    bool ok = SendFrame(fd, out) && ReceiveFrame(fd, &reply) && !reply.empty();
    close(fd);
    if (!ok) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return std::nullopt;
    }
    return reply;
}

// True for an "ok" reply; otherwise sets the last error from an "err" reply.
bool ReplyOk(const std::optional<Fields>& reply) {
    if (!reply) {
        return false;
    }
    if ((*reply)[0] == "ok") {
        return true;
    }
    // The reply {"err", "5"} sets last error 5; a missing or unreadable code becomes
    // ERROR_INVALID_FUNCTION. Without a reply, the error set by Request stays.
    std::optional<uint32_t> code = reply->size() > 1 ? ParseU32((*reply)[1]) : std::nullopt;
    SetLastError(code.value_or(ERROR_INVALID_FUNCTION));
    return false;
}

bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == '\x1f') {
            return false;
        }
    }
    return true;
}

// Writes consecutive DWORDs starting at out, so the target members must lie next to each other.
// With first at 1, {"ok", "16", "4"} gives 16, 4 and then zeros, as missing or unreadable fields
// count as 0.
void FillStatus(const Fields& reply, size_t first, DWORD* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = first + i < reply.size() ? ParseU32(reply[first + i]).value_or(0) : 0;
    }
}

}  // namespace
}  // namespace plat::um

using namespace plat::um;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* socketPath = getenv(kEnvSocket);
    const char* token = getenv(kEnvToken);
    if (socketPath == nullptr || token == nullptr || *token == '\0') {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        d.running = true;
    }
    int fd = ConnectSocket(socketPath);
    Fields reply;
    if (fd < 0 || !SendFrame(fd, {"hello", token, std::to_string(getpid())}) || !ReceiveFrame(fd, &reply) ||
        reply.empty() || reply[0] != "ok") {
        WriteDebugLine(std::string("dispatcher: the service control manager refused the connection (") +
                       (fd < 0          ? strerror(errno)
                        : reply.empty() ? "no reply"
                                        : reply[0].c_str()) +
                       ")");
        if (fd >= 0) {
            close(fd);
        }
        std::lock_guard<std::mutex> guard(d.lock);
        d.running = false;
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(d.writeLock);
        d.fd = fd;
    }
    Fields message;
    while (ReceiveFrame(fd, &message) && !message.empty()) {
        const std::string& verb = message[0];
        if (verb == "start" && message.size() == 2) {
            const SERVICE_TABLE_ENTRYW* entry = table;
            for (; entry->lpServiceName != nullptr; ++entry) {
                if (plat::EqualsIgnoreCase(Narrow(entry->lpServiceName), message[1])) {
                    break;
                }
            }
            if (entry->lpServiceName == nullptr || entry->lpServiceProc == nullptr) {
                SendToManager({"started", std::to_string(ERROR_SERVICE_NOT_IN_EXE)});
                continue;
            }
            if (!EnsureRegistryLoaded()) {
                // A service never runs on an empty registry.
                WriteDebugLine("dispatcher: " + message[1] +
                               " not started: the machine's registry did not load");
                SendToManager({"started", std::to_string(ERROR_BADDB)});
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(d.lock);
                d.serviceName = message[1];
                d.argv0 = entry->lpServiceName;
                d.argv[0] = d.argv0.data();
            }
            LPSERVICE_MAIN_FUNCTIONW main = entry->lpServiceProc;
            // The service main runs on a thread of its own; the process ends when the program's entry
            // point returns, as on Windows.
            std::thread([main, argv = d.argv] { main(1, argv); }).detach();
            SendToManager({"started", "0"});
        } else if (verb == "control" && message.size() == 2) {
            DWORD control = ParseU32(message[1]).value_or(0);
            LPHANDLER_FUNCTION_EX handler;
            LPVOID context;
            {
                std::lock_guard<std::mutex> guard(d.lock);
                handler = d.handler;
                context = d.context;
            }
            DWORD result = handler ? handler(control, 0, nullptr, context) : ERROR_INVALID_SERVICE_CONTROL;
            SendToManager({"controlled", std::to_string(result)});
        } else if (verb == "power" && message.size() == 2) {
            DeliverPowerEvent(ParseU32(message[1]).value_or(0));
        } else if (verb == "exit") {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(d.writeLock);
        close(d.fd);
        d.fd = -1;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (handler == nullptr || serviceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!d.running) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!plat::EqualsIgnoreCase(Narrow(serviceName), d.serviceName)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS s) {
    if (statusHandle != kStatusHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (s == nullptr || s->dwCurrentState < SERVICE_STOPPED || s->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const char* token = getenv(kEnvToken);
    std::optional<Fields> reply =
        Request({"report", token ? token : "", std::to_string(s->dwServiceType),
                 std::to_string(s->dwCurrentState), std::to_string(s->dwControlsAccepted),
                 std::to_string(s->dwWin32ExitCode), std::to_string(s->dwServiceSpecificExitCode),
                 std::to_string(s->dwCheckPoint), std::to_string(s->dwWaitHint)});
    if (!reply) {
        // Replaces the RPC_S_SERVER_UNAVAILABLE that Request has set.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ReplyOk(reply) ? TRUE : FALSE;
}

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName != nullptr && *machineName != 0) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);  // only the local machine exists
        return nullptr;
    }
    if (databaseName != nullptr && Narrow(databaseName) != "ServicesActive") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The ping only shows that the manager answers; later calls connect anew.
    if (!ReplyOk(Request({"ping"}))) {
        return nullptr;
    }
    auto object = std::make_shared<ScObject>();
    object->manager = true;
    object->access = desiredAccess;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(AddHandle(std::move(object)));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    auto m = ScOf(manager);
    if (!m || !m->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string name = Narrow(serviceName);
    if (!ValidServiceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!ReplyOk(Request({"open", name}))) {
        return nullptr;
    }
    auto object = std::make_shared<ScObject>();
    object->name = name;
    object->access = desiredAccess;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(AddHandle(std::move(object)));
}

namespace {

std::shared_ptr<ScObject> ServiceWithAccess(SC_HANDLE handle, DWORD needed) {
    auto s = ScOf(handle);
    if (!s || s->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All needed bits must be present: a handle opened with 0x14 (query status and start) fails
    // for SERVICE_STOP, 0x20. OpenServiceW records the rights as requested, so this is where they
    // take effect.
    if ((s->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return s;
}

}  // namespace

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
    auto s = ServiceWithAccess(service, SERVICE_QUERY_STATUS);
    if (!s) {
        return FALSE;
    }
    if (infoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (bytesNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The size is stored before this test, so a call with a null buffer fails but tells the caller
    // how much to allocate.
    if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::optional<Fields> reply = Request({"query", s->name});
    if (!ReplyOk(reply)) {
        return FALSE;
    }
    SERVICE_STATUS_PROCESS status{};
    // SERVICE_STATUS_PROCESS is nine DWORDs in a row, filled from reply fields 1 to 9.
    FillStatus(*reply, 1, &status.dwServiceType, 9);
    memcpy(buffer, &status, sizeof(status));
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus) {
    SERVICE_STATUS_PROCESS status;
    DWORD needed = 0;
    if (serviceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof(status), &needed)) {
        return FALSE;
    }
    // SERVICE_STATUS has the same first seven DWORDs, so copying its size drops just the process
    // id and the flags.
    memcpy(serviceStatus, &status, sizeof(SERVICE_STATUS));
    return TRUE;
}

// The start arguments are ignored; the dispatcher calls the service main with its name as the only
// argument.
BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    auto s = ServiceWithAccess(service, SERVICE_START);
    return s && ReplyOk(Request({"start", s->name})) ? TRUE : FALSE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus) {
    DWORD needed;
    switch (control) {
        case SERVICE_CONTROL_STOP:
            needed = SERVICE_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            needed = SERVICE_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_INTERROGATE:
            needed = SERVICE_INTERROGATE;
            break;
        default:
            // Codes 128 to 255 are the user-defined range; other codes not listed above, such as
            // shutdown, are refused before any request is sent.
            if (control < 128 || control > 255) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            needed = 0x0100;  // SERVICE_USER_DEFINED_CONTROL
    }
    if (serviceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto s = ServiceWithAccess(service, needed);
    if (!s) {
        return FALSE;
    }
    std::optional<Fields> reply = Request({"control", s->name, std::to_string(control)});
    if (!ReplyOk(reply)) {
        return FALSE;
    }
    FillStatus(*reply, 1, &serviceStatus->dwServiceType, 7);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // The type test comes first so that only service and manager handles reach CloseHandle.
    if (!ScOf(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(reinterpret_cast<HANDLE>(handle));
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string verb = Narrow(info->lpVerb);
    if (!verb.empty() && !plat::EqualsIgnoreCase(verb, "open") && !plat::EqualsIgnoreCase(verb, "runas")) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    // Only the last path component counts: in "C:\Windows\cmd.exe" the last separator is at index
    // 10, so base is "cmd.exe", taken from 11. Without a separator the whole text is used.
    std::string file = Narrow(info->lpFile);
    std::string base =
        file.substr(file.find_last_of("\\/") == std::string::npos ? 0 : file.find_last_of("\\/") + 1);
    if (!plat::EqualsIgnoreCase(base, "cmd.exe") && !plat::EqualsIgnoreCase(base, "cmd")) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string parameters = Narrow(info->lpParameters);
    size_t start = parameters.find_first_not_of(' ');
    // For " /C dir" start is 1, the switch matches and the space at index 3 is accepted; "/cdir"
    // is refused because of the d. A bare "/c" passes with an empty line.
    if (start == std::string::npos || !plat::EqualsIgnoreCase(parameters.substr(start, 2), "/c") ||
        (parameters.size() > start + 2 && parameters[start + 2] != ' ')) {
        // Only "/c <command line>" runs; an interactive interpreter is not offered.
        SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    std::string line = parameters.substr(start + 2);
    // SendFrame would refuse the field separator too, but that would look like an unreachable
    // manager; testing here gives ERROR_BAD_COMMAND.
    if (!ValidField(line)) {
        SetLastError(ERROR_BAD_COMMAND);
        return FALSE;
    }
    std::optional<Fields> reply = Request({"shell", line});
    if (!reply) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (!ReplyOk(reply)) {
        return FALSE;
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(33));  // above 32: success
    // The command goes to the manager as a request, so the caller gets no process handle to wait
    // on or close.
    info->hProcess = nullptr;
    return TRUE;
}
