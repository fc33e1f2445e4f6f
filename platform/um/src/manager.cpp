// The service control manager of the simulated machine: services from INF files, child processes
// started with posix_spawn (fork and exec) and reaped by a thread each, the socket protocol of
// service processes and clients, and the command interpreter.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "internal.h"
#include "plat/clock.h"
#include "plat/inf.h"
#include "plat/registry.h"
#include "plat/strings.h"
#include "plat/trace.h"
#include "plat_um/scm.h"
#include "plat_um/um.h"

// Runs installed services as child processes and keeps their state under one mutex and one
// condition variable. Start spawns a child, waits for it to connect back with its token, sends it
// a start request and waits for the answer. Status reports arrive on separate connections, and a
// reaper thread records the end of a child that did not report itself stopped. Connections and
// accepted command lines get threads of their own, and a command line can start services through
// the same path as a client. The destructor stops accepting, kills the children, shuts the
// connections down and joins the threads.
extern char** environ;

namespace plat::um::scm {
namespace {

// Covers connecting the dispatcher and its answer to the start request together, not each of them.
// Taskkill also uses it as the limit on waiting for a killed process to be reaped.
constexpr int kStartTimeoutMs = 30000;    // real time: a process start is not simulated
constexpr int kControlTimeoutMs = 30000;  // as long as Windows waits for a control handler

void Trace(const std::string& text) {
    plat::trace::Emit("scm", 4, 0, text);
}

// Turns 16 random bytes into 32 lower-case hex digits, high nibble first, so byte 0xA7 becomes
// "a7". Hex digits also keep the frame separator out of the token. A short or failed read throws,
// because the token is what ties a connection to the child it was made for.
std::string RandomToken() {
    uint8_t bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        throw std::runtime_error("no random bytes for a service token");
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (uint8_t b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

std::string SelfFolder() {
    char exe[PATH_MAX];
    // readlink does not write a terminating NUL, so the string below is built from the returned
    // length. For /opt/m/bin/manager the result is /opt/m/bin.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

// Shared by the process map, the service it runs, its reaper and the thread serving its
// connection, so it outlives its removal from the map. Impl::lock guards the flags and replies. fd
// changes only with both Impl::lock and writeLock held, so holding either one is enough to read
// it.
struct Process {
    pid_t pid = 0;
    std::string service;  // upper-case key
    std::string token;
    int fd = -1;  // the dispatcher's connection, once it said hello
    bool connected = false;
    bool exited = false;
    std::mutex writeLock;
    std::mutex controlLock;  // one control at a time
    // Empty until the dispatcher answers the start request; Start then returns this code to its
    // caller.
    std::optional<uint32_t> startedReply;
    std::optional<uint32_t> controlReply;

    // Keeps frames from different threads from interleaving on the socket. Returns false once the
    // dispatcher has hung up, since fd is then -1. Callers do not hold Impl::lock here, because a
    // socket write can block and would stall the whole manager.
    bool Send(const Fields& fields) {
        std::lock_guard<std::mutex> guard(writeLock);
        return fd >= 0 && SendFrame(fd, fields);
    }
};

struct Service {
    ServiceConfig config;
    StatusRecord status;
    // Holds what Record was given, in order. The stopped status that AddService sets is not
    // entered here.
    std::vector<StatusRecord> history;
    size_t starts = 0;
    std::shared_ptr<Process> process;  // the process running it; null when stopped
};

// One command of the interpreter, parsed.
struct Command {
    enum Kind { Taskkill, Ping, NetStart } kind;
    uint32_t number = 0;  // pid or echo count
    std::string name;     // service for net start
    std::string text;
};

// Splits at spaces and tabs outside double quotes. Quotes are dropped and may open or close in the
// middle of a token: "a b"c gives the single token a bc, and "" gives an empty token. A quote left
// open sets *ok to false, but the tokens are still returned.
std::vector<std::string> Tokens(std::string_view text, bool* ok) {
    std::vector<std::string> tokens;
    *ok = true;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        std::string token;
        bool quoted = false;
        while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            if (text[i] == '"') {
                quoted = !quoted;
            } else {
                token.push_back(text[i]);
            }
            ++i;
        }
        if (quoted) {
            *ok = false;
        }
        tokens.push_back(token);
    }
    return tokens;
}

// Parses one command; the error names what the interpreter does not run.
std::optional<Command> ParseCommand(std::string_view text, std::string* error) {
    bool ok;
    std::vector<std::string> t = Tokens(text, &ok);
    Command c;
    c.text = std::string(text);
    // An index past the end simply does not match, so callers can test a position without checking
    // the token count first.
    auto is = [&](size_t i, const char* word) { return i < t.size() && plat::EqualsIgnoreCase(t[i], word); };
    if (!ok || t.empty()) {
        *error = "empty or unbalanced command \"" + c.text + "\"";
        return std::nullopt;
    }
    // Accepts exactly the form taskkill /pid 1234 /f. A process ID that is zero or not a number
    // falls through to the error at the end.
    if (is(0, "taskkill") && t.size() == 4 && is(1, "/pid") && is(3, "/f")) {
        std::optional<uint32_t> pid = ParseU32(t[2]);
        if (pid && *pid > 0) {
            c.kind = Command::Taskkill;
            c.number = *pid;
            return c;
        }
    } else if (is(0, "ping")) {
        // ping HOST -n COUNT, with its output sent to nul at most.
        std::vector<std::string> rest(t.begin() + 1, t.end());
        // Strips the redirection in either spelling, "> nul" as two tokens or ">nul" as one. Other
        // redirections stay in the list, where they count as a second host and get the command
        // refused.
        if (rest.size() >= 2 && (rest.back() == "nul" || plat::EqualsIgnoreCase(rest.back(), "nul")) &&
            rest[rest.size() - 2] == ">") {
            rest.resize(rest.size() - 2);
        } else if (!rest.empty() && plat::EqualsIgnoreCase(rest.back(), ">nul")) {
            rest.pop_back();
        }
        std::string host;
        std::optional<uint32_t> count;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (plat::EqualsIgnoreCase(rest[i], "-n") && i + 1 < rest.size()) {
                count = ParseU32(rest[++i]);
                if (!count) {
                    break;
                }
            } else if (host.empty()) {
                host = rest[i];
            } else {
                host.clear();
                break;
            }
        }
        // No packet is sent: ping serves only as a delay, so just loopback hosts are accepted and
        // a count from 1 to 3600 is required.
        if ((host == "127.0.0.1" || plat::EqualsIgnoreCase(host, "localhost") || host == "::1") && count &&
            *count >= 1 && *count <= 3600) {
            c.kind = Command::Ping;
            c.number = *count;
            return c;
        }
    } else if (is(0, "net") && is(1, "start") && t.size() == 3 && !t[2].empty()) {
        c.kind = Command::NetStart;
        c.name = t[2];
        return c;
    }
    *error = "\"" + c.text + "\" is not a command this system runs";
    return std::nullopt;
}

}  // namespace

struct Manager::Impl {
    Options options;
    std::string socketPath;
    int listenFd = -1;
    // Atomic because the accept loop and a running ping read it without holding lock.
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::string, Service> services;  // upper-case name
    std::map<pid_t, std::shared_ptr<Process>> processes;
    std::vector<CommandRecord> commands;
    std::map<uint64_t, std::thread> threads;  // by number; each connection, reaper and command has one
    std::vector<uint64_t> finished;           // threads whose work is done, joined by the next spawn
    uint64_t nextThread = 0;
    std::vector<int> connections;

    // Runs `body` on a thread of its own; the caller holds `lock`. The threads that have finished
    // are joined first, so the manager keeps only the threads that still work, however many
    // connections it has served.
    void SpawnLocked(std::function<void()> body) {
        for (uint64_t id : finished) {
            auto it = threads.find(id);
            if (it != threads.end()) {
                it->second.join();  // its last step was to report itself under `lock`
                threads.erase(it);
            }
        }
        finished.clear();
        uint64_t id = nextThread++;
        threads.emplace(id, std::thread([this, id, body = std::move(body)]() mutable {
                            body();
                            body = nullptr;  // what it holds is released before the thread reports itself
                            std::lock_guard<std::mutex> guard(lock);
                            finished.push_back(id);
                        }));
    }

    void Spawn(std::function<void()> body) {
        std::lock_guard<std::mutex> guard(lock);
        SpawnLocked(std::move(body));
    }

    // The caller must hold lock. Changing the status here keeps the history complete and wakes
    // WaitForState and WaitForStarts.
    void Record(Service& service, StatusRecord record) {
        service.status = record;
        service.history.push_back(record);
        changed.notify_all();
    }

    // ---- connections ----

    void AcceptLoop() {
        while (!stopping) {
            struct pollfd p = {listenFd, POLLIN, 0};
            // The 50 ms timeout bounds how long the loop takes to notice stopping, and so how long
            // the destructor waits to join it.
            int ready = poll(&p, 1, 50);
            if (ready <= 0) {
                continue;
            }
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            struct ucred cred {};
            socklen_t length = sizeof(cred);
            // The kernel supplies the peer's user and process ID, so the ID passed on to Serve is
            // not something the peer can claim in a message.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid()) {
                close(fd);  // only processes of this machine's user may talk to the manager
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                connections.push_back(fd);
            }
            Spawn([this, fd, pid = cred.pid] { Serve(fd, pid); });
        }
    }

    // The first frame decides the kind of connection. A hello keeps it open as a service's
    // dispatcher until that side hangs up; a client frame carries one request and gets one reply
    // before the close.
    void Serve(int fd, pid_t peer) {
        Fields first;
        if (ReceiveFrame(fd, &first) && !first.empty()) {
            if (first[0] == "hello" && first.size() == 3) {
                ServeProcess(fd, peer, first[1]);
            } else if (first[0] == "client" && first.size() >= 2) {
                Fields request(first.begin() + 1, first.end());
                (void)SendFrame(fd, HandleClient(request, peer));
            }
        }
        // Removing the number and closing it happen under one lock, so the destructor cannot call
        // shutdown on a descriptor number that has since been reused.
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (*it == fd) {
                connections.erase(it);
                break;
            }
        }
        close(fd);
    }

    // Binds a dispatcher connection to the child it came from and then collects that child's
    // answers until the stream ends. Reports and other requests do not come this way.
    void ServeProcess(int fd, pid_t peer, const std::string& token) {
        std::shared_ptr<Process> process;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& [pid, p] : processes) {
                // Token and process ID must both match, and a child gets only one dispatcher
                // connection. Start holds lock from before the spawn until the child is in the
                // map, so even a very fast child is found here.
                if (p->token == token && pid == peer && !p->connected) {
                    process = p;
                }
            }
            if (process) {
                std::lock_guard<std::mutex> writeGuard(process->writeLock);
                process->fd = fd;
            }
        }
        if (!process) {
            Trace("refused a dispatcher connection from process " + std::to_string(peer));
            (void)SendFrame(fd, {"err", std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)});
            return;
        }
        // The welcome goes out before anyone may send the dispatcher a start request.
        (void)process->Send({"ok"});
        {
            std::lock_guard<std::mutex> guard(lock);
            process->connected = true;
            changed.notify_all();
        }
        Fields message;
        while (ReceiveFrame(fd, &message) && !message.empty()) {
            const std::string& verb = message[0];
            if ((verb == "started" || verb == "controlled") && message.size() == 2) {
                // The answer is stored under lock so that the waiting Start or Control cannot miss
                // the wake-up. An unreadable number becomes ERROR_INVALID_FUNCTION, so the waiter
                // still gets an answer.
                std::lock_guard<std::mutex> guard(lock);
                (verb == "started" ? process->startedReply : process->controlReply) =
                    ParseU32(message[1]).value_or(ERROR_INVALID_FUNCTION);
                changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        // Waits for a frame being sent to finish, then bars further ones before Serve closes the
        // descriptor. The -1 also ends the waits in Start and Control early.
        std::lock_guard<std::mutex> writeGuard(process->writeLock);
        process->fd = -1;
        changed.notify_all();
    }

    // ---- client requests ----

    static Fields Err(DWORD code) { return {"err", std::to_string(code)}; }

    // Yields "ok" followed by the nine numbers of a process status. Control relies on this order
    // when it cuts the reply short.
    static Fields StatusFields(const StatusRecord& s) {
        return {"ok",
                std::to_string(s.serviceType),
                std::to_string(s.currentState),
                std::to_string(s.controlsAccepted),
                std::to_string(s.win32ExitCode),
                std::to_string(s.serviceSpecificExitCode),
                std::to_string(s.checkPoint),
                std::to_string(s.waitHint),
                std::to_string(s.processId),
                "0"};
    }

    // The request must not be empty, which Serve ensures. It runs on the connection's own thread,
    // so start and control may block here without holding up other clients. An unknown verb or a
    // wrong number of fields gives ERROR_INVALID_FUNCTION.
    Fields HandleClient(const Fields& request, pid_t peer) {
        const std::string& verb = request[0];
        if (verb == "ping") {
            return {"ok"};
        }
        if (verb == "open" && request.size() == 2) {
            std::lock_guard<std::mutex> guard(lock);
            return services.count(plat::ToUpperAscii(request[1])) ? Fields{"ok"}
                                                                  : Err(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        if (verb == "query" && request.size() == 2) {
            std::lock_guard<std::mutex> guard(lock);
            auto it = services.find(plat::ToUpperAscii(request[1]));
            return it == services.end() ? Err(ERROR_SERVICE_DOES_NOT_EXIST) : StatusFields(it->second.status);
        }
        if (verb == "start" && request.size() == 2) {
            DWORD result = Start(request[1]);
            return result == ERROR_SUCCESS ? Fields{"ok"} : Err(result);
        }
        if (verb == "control" && request.size() == 3) {
            std::optional<uint32_t> control = ParseU32(request[2]);
            if (!control) {
                return Err(ERROR_INVALID_PARAMETER);
            }
            return Control(request[1], *control);
        }
        if (verb == "report" && request.size() == 9) {
            return Report(request, peer);
        }
        if (verb == "shell" && request.size() == 2) {
            return Shell(request[1], peer);
        }
        return Err(ERROR_INVALID_FUNCTION);
    }

    // A SetServiceStatus report of a service process, on a connection of its own so that the report is
    // recorded before SetServiceStatus returns.
    Fields Report(const Fields& request, pid_t peer) {
        uint32_t v[7];
        // Fields 2 to 8 are the seven status numbers, in the order that StatusFields sends them
        // back; field 1 is the token.
        for (int i = 0; i < 7; ++i) {
            std::optional<uint32_t> n = ParseU32(request[2 + i]);
            if (!n) {
                return Err(ERROR_INVALID_DATA);
            }
            v[i] = *n;
        }
        std::shared_ptr<Process> process;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = processes.find(peer);
            if (it == processes.end() || it->second->token != request[1]) {
                return Err(ERROR_INVALID_HANDLE);
            }
            process = it->second;
            Service& service = services[process->service];
            if (service.process != process) {
                return Err(ERROR_INVALID_HANDLE);  // this process no longer runs the service
            }
            StatusRecord r{v[0], v[1], v[2], v[3], v[4], v[5], v[6], static_cast<uint32_t>(process->pid),
                           true};
            // Once detached, the process can send no further reports for this service, and Reap
            // will not overwrite the reported exit code with ERROR_PROCESS_ABORTED. The child
            // itself may still be running and stays in processes until it is reaped.
            if (r.currentState == 1) {  // SERVICE_STOPPED: the service's process ID is 0 from now on
                r.processId = 0;
                service.process.reset();
            }
            Record(service, r);
            // Leaving this block releases lock before the exit message is written to the socket.
            if (r.currentState != 1) {
                return {"ok"};
            }
        }
        // The last service of the process has stopped: its dispatcher returns.
        (void)process->Send({"exit"});
        return {"ok"};
    }

    DWORD Start(const std::string& name) {
        std::unique_lock<std::mutex> guard(lock);
        auto it = services.find(plat::ToUpperAscii(name));
        if (it == services.end()) {
            return ERROR_SERVICE_DOES_NOT_EXIST;
        }
        Service& service = it->second;
        if (service.status.currentState != 1) {
            return ERROR_SERVICE_ALREADY_RUNNING;
        }
        if (stopping) {
            return ERROR_SERVICE_DISABLED;
        }
        // The child sees the machine's registry as it is now.
        std::string registryFile = StateDir() + "/registry.reg";
        if (!plat::reg::SaveFile(registryFile)) {
            Trace("cannot save the registry for " + service.config.name + " at " + registryFile);
            return ERROR_BADDB;  // the service would start on an empty registry
        }
        auto process = std::make_shared<Process>();
        process->service = it->first;
        process->token = RandomToken();

        std::vector<std::string> env;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("PLATFORM_SCM_SOCKET=", 0) == 0 || entry.rfind("PLATFORM_SERVICE_", 0) == 0 ||
                entry.rfind("PLATFORM_REGISTRY_FILE=", 0) == 0 ||
                entry.rfind("PLATFORM_IMAGE_PATH=", 0) == 0 || entry.rfind("PLATFORM_STATE_DIR=", 0) == 0) {
                continue;
            }
            env.push_back(entry);
        }
        env.push_back(std::string(kEnvSocket) + "=" + socketPath);
        env.push_back(std::string(kEnvToken) + "=" + process->token);
        env.push_back(std::string(kEnvService) + "=" + service.config.name);
        env.push_back(std::string(kEnvRegistry) + "=" + registryFile);
        env.push_back(std::string(kEnvImagePath) + "=" + service.config.imagePath);
        env.push_back(std::string(kEnvStateDir) + "=" + StateDir());
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = service.config.program;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data());
        if (rc != 0) {
            Trace("cannot start " + program + ": " + strerror(rc));
            return ERROR_FILE_NOT_FOUND;
        }
        process->pid = pid;
        processes[pid] = process;
        service.process = process;
        service.starts++;
        Record(service,
               StatusRecord{service.config.serviceType, 2, 0, 0, 0, 0, 0, static_cast<uint32_t>(pid), false});
        Trace("started " + service.config.name + " as process " + std::to_string(pid));
        SpawnLocked([this, process] { Reap(process); });

        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        changed.wait_until(guard, deadline, [&] { return process->connected || process->exited; });
        if (!process->connected) {
            Trace(service.config.name + " did not connect its dispatcher");
            if (!process->exited) {
                kill(pid, SIGKILL);
            }
            if (service.process == process) {
                service.process.reset();
                Record(service, StatusRecord{service.config.serviceType, 1, 0, ERROR_SERVICE_REQUEST_TIMEOUT,
                                             0, 0, 0, 0, false});
            }
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        guard.unlock();
        bool sent = process->Send({"start", service.config.name});
        guard.lock();
        changed.wait_until(guard, deadline,
                           [&] { return process->startedReply.has_value() || process->fd < 0; });
        if (!sent || !process->startedReply) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        DWORD started = *process->startedReply;
        if (started != ERROR_SUCCESS && service.process == process) {
            // The dispatcher refused the start: the service is stopped with that error and its
            // process leaves (no other service of it runs).
            service.process.reset();
            Record(service, StatusRecord{service.config.serviceType, 1, 0, started, 0, 0, 0, 0, false});
            guard.unlock();
            (void)process->Send({"exit"});
            guard.lock();
        }
        return started;
    }

    // Each child has one thread waiting for exactly its process ID, so no reaper can collect
    // another's exit status. Setting exited, leaving the map and recording the stop happen under
    // one lock, so whoever wakes on exited also sees the service stopped.
    void Reap(std::shared_ptr<Process> process) {
        int status = 0;
        while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(lock);
        process->exited = true;
        processes.erase(process->pid);
        auto it = services.find(process->service);
        if (it != services.end() && it->second.process == process) {
            // Died without reporting SERVICE_STOPPED.
            it->second.process.reset();
            Record(it->second, StatusRecord{it->second.config.serviceType, 1, 0, ERROR_PROCESS_ABORTED, 0, 0,
                                            0, 0, false});
        }
        Trace("process " + std::to_string(process->pid) + " of " + process->service + " ended (" +
              (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                   : "exit " + std::to_string(WEXITSTATUS(status))) +
              ")");
        changed.notify_all();
    }

    // Checks the control against the service's state, passes it to the dispatcher and waits for
    // the handler's answer. On success the reply carries the service's status as it is after the
    // handler ran.
    Fields Control(const std::string& name, uint32_t control) {
        std::shared_ptr<Process> process;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = services.find(plat::ToUpperAscii(name));
            if (it == services.end()) {
                return Err(ERROR_SERVICE_DOES_NOT_EXIST);
            }
            const StatusRecord& s = it->second.status;
            if (s.currentState == 1 || !it->second.process || !it->second.process->connected) {
                return Err(ERROR_SERVICE_NOT_ACTIVE);
            }
            if (s.currentState == 2 || s.currentState == 3) {
                return Err(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
            }
            // Control 1 needs bit 1 of controlsAccepted, and controls 2 and 3 need bit 2. With
            // controlsAccepted at 1, control 1 passes and control 2 is refused. Other codes go to
            // the process without a check here.
            if ((control == 1 && !(s.controlsAccepted & 1)) ||
                ((control == 2 || control == 3) && !(s.controlsAccepted & 2))) {
                return Err(ERROR_INVALID_SERVICE_CONTROL);
            }
            process = it->second.process;
        }
        // Taken only after lock is released, because it is held through the whole wait for the
        // answer, and ServeProcess needs lock to store that answer.
        std::lock_guard<std::mutex> one(process->controlLock);
        {
            std::lock_guard<std::mutex> guard(lock);
            // Clears the previous control's answer, which would otherwise satisfy the wait below
            // at once.
            process->controlReply.reset();
        }
        if (!process->Send({"control", std::to_string(control)})) {
            return Err(ERROR_SERVICE_NOT_ACTIVE);
        }
        std::unique_lock<std::mutex> guard(lock);
        bool answered = changed.wait_for(guard, std::chrono::milliseconds(kControlTimeoutMs), [&] {
            return process->controlReply.has_value() || process->fd < 0;
        });
        if (!answered || !process->controlReply) {
            return Err(ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        Fields reply = StatusFields(services[process->service].status);
        reply.resize(8);  // SERVICE_STATUS only
        return reply;
    }

    // ---- the command interpreter ----

    Fields Shell(const std::string& line, pid_t peer) {
        std::vector<Command> parsed;
        std::string error;
        size_t start = 0;
        for (;;) {
            size_t amp = line.find('&', start);
            std::string part = line.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            std::optional<Command> c = ParseCommand(part, &error);
            if (!c) {
                Trace("cmd: refused: " + error);
                std::lock_guard<std::mutex> guard(lock);
                commands.push_back(CommandRecord{static_cast<uint32_t>(peer), line, {error}, true});
                changed.notify_all();
                return Err(ERROR_BAD_COMMAND);
            }
            parsed.push_back(*c);
            if (amp == std::string::npos) {
                break;
            }
            start = amp + 1;
        }
        size_t index;
        {
            std::lock_guard<std::mutex> guard(lock);
            index = commands.size();
            commands.push_back(CommandRecord{static_cast<uint32_t>(peer), line, {}, false});
            SpawnLocked([this, parsed, index] { RunCommands(parsed, index); });
        }
        Trace("cmd: runs \"" + line + "\" for process " + std::to_string(peer));
        return {"ok"};
    }

    // Runs the commands in order and adds one result for each. A failed command does not stop the
    // ones after it.
    void RunCommands(const std::vector<Command>& parsed, size_t index) {
        for (const Command& c : parsed) {
            std::string result = "ok";
            if (c.kind == Command::Taskkill) {
                std::unique_lock<std::mutex> guard(lock);
                // Only children of this manager are found, so a command line cannot kill any other
                // process.
                auto it = processes.find(static_cast<pid_t>(c.number));
                if (it == processes.end()) {
                    result = "ERROR: The process \"" + std::to_string(c.number) + "\" not found.";
                } else {
                    std::shared_ptr<Process> process = it->second;
                    kill(process->pid, SIGKILL);
                    // Waits for the reaper, not just for the signal, so that a following net start
                    // finds the service stopped. The local shared_ptr keeps the process alive
                    // after Reap erases it from the map.
                    changed.wait_for(guard, std::chrono::milliseconds(kStartTimeoutMs),
                                     [&] { return process->exited; });
                }
            } else if (c.kind == Command::Ping) {
                // One second of platform time per echo request.
                int64_t end = plat::clock::Now() + int64_t(c.number) * plat::clock::kTicksPerSecond;
                // Sleeps at most a tenth of a platform second at a time, so that stopping is
                // noticed during a long ping.
                while (!stopping && plat::clock::Now() < end) {
                    plat::clock::SleepFor(
                        std::min<int64_t>(end - plat::clock::Now(), plat::clock::kTicksPerSecond / 10));
                }
            } else {
                DWORD rc = Start(c.name);
                if (rc != ERROR_SUCCESS) {
                    result = "System error " + std::to_string(rc) + " has occurred.";
                }
            }
            Trace("cmd: " + c.text + ": " + result);
            std::lock_guard<std::mutex> guard(lock);
            commands[index].results.push_back(result);
            changed.notify_all();
        }
        std::lock_guard<std::mutex> guard(lock);
        commands[index].finished = true;
        changed.notify_all();
    }
};

// Claims the state folder by listening on its socket; anything that prevents this throws, and no
// accept thread is started.
Manager::Manager(Options options) : m_impl(std::make_unique<Impl>()) {
    if (!options.stateDir.empty()) {
        SetStateDir(options.stateDir);
    }
    if (options.programDir.empty()) {
        options.programDir = SelfFolder();
    }
    m_impl->options = options;
    m_impl->socketPath = StateDir() + "/scm.sock";
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which is copied along below.
    if (m_impl->socketPath.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("state folder path too long for the manager's socket: " +
                                 m_impl->socketPath);
    }
    // A successful connection means a live manager owns the folder. Only when it fails is the path
    // removed, since bind refuses a socket file left over from an earlier run.
    int probe = ConnectSocket(m_impl->socketPath);
    if (probe >= 0) {
        close(probe);
        throw std::runtime_error("a service control manager already serves " + StateDir());
    }
    (void)unlink(m_impl->socketPath.c_str());
    memcpy(address.sun_path, m_impl->socketPath.c_str(), m_impl->socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(m_impl->socketPath.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        // Saved first because close may change errno before the message is built.
        int saved = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot listen at " + m_impl->socketPath + ": " + strerror(saved));
    }
    m_impl->listenFd = fd;
    // Comes last because the loop reads listenFd as soon as it starts.
    m_impl->acceptThread = std::thread([impl = m_impl.get()] { impl->AcceptLoop(); });
}

Manager::~Manager() {
    Impl& impl = *m_impl;
    impl.stopping = true;
    impl.acceptThread.join();
    {
        std::lock_guard<std::mutex> guard(impl.lock);
        for (auto& [pid, process] : impl.processes) {
            kill(pid, SIGKILL);
        }
        for (int fd : impl.connections) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    // Joining may start no new threads: everything that spawns checks `stopping` or has returned.
    for (;;) {
        std::map<uint64_t, std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(impl.lock);
            threads.swap(impl.threads);
            impl.finished.clear();
            for (int fd : impl.connections) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        if (threads.empty()) {
            break;
        }
        for (auto& [id, t] : threads) {
            t.join();
        }
    }
    close(impl.listenFd);
    (void)unlink(impl.socketPath.c_str());
}

// Installs a service or replaces the configuration of one that has no process. The key is
// upper-case, so Foo and FOO are the same service, while the configuration keeps the given
// spelling. History and start count survive a replacement.
bool Manager::AddService(const ServiceConfig& config, std::string* error) {
    if (config.name.empty() || !ValidField(config.name) ||
        config.name.find_first_of("\\/ ") != std::string::npos) {
        *error = "invalid service name \"" + config.name + "\"";
        return false;
    }
    std::lock_guard<std::mutex> guard(m_impl->lock);
    Service& service = m_impl->services[plat::ToUpperAscii(config.name)];
    if (service.process) {
        *error = config.name + " is running";
        return false;
    }
    service.config = config;
    service.status = StatusRecord{config.serviceType, 1, 0, 0, 0, 0, 0, 0, false};
    // The installed program's folder exists in the machine, as the program sees it.
    size_t cut = config.imagePath.find_last_of('\\');
    if (cut != std::string::npos) {
        std::error_code ignored;
        // Errors are ignored, so a folder that cannot be made does not fail the installation. For
        // C:\Windows\System32\foo.exe the folder is C:\Windows\System32.
        std::filesystem::create_directories(NativePath(config.imagePath.substr(0, cut)), ignored);
    }
    return true;
}

// Installs the own-process services of the default install section and of each model's section.
// Stops at the first error; services added before it remain installed.
bool Manager::LoadInf(const std::string& path, std::string* error) {
    std::optional<plat::inf::Inf> inf = plat::inf::Inf::Load(path, error);
    if (!inf) {
        return false;
    }
    std::vector<std::string> sections;
    if (std::string s = inf->ResolveInstallSection("DefaultInstall"); !s.empty()) {
        sections.push_back(s);
    }
    for (const plat::inf::Model& model : inf->Models()) {
        if (std::string s = inf->ResolveInstallSection(model.installSection); !s.empty()) {
            sections.push_back(s);
        }
    }
    std::string infName = path.substr(path.find_last_of('/') + 1);
    for (char& c : infName) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string& section : sections) {
        std::vector<plat::inf::ServiceInstall> installs;
        if (!inf->Services(section, &installs, error)) {
            return false;
        }
        for (const plat::inf::ServiceInstall& install : installs) {
            if (install.serviceType != plat::inf::kServiceWin32OwnProcess) {
                continue;  // drivers are the PnP manager's
            }
            std::string image = install.serviceBinary;
            const std::pair<const char*, std::string> dirids[] = {
                {"%10%", "C:\\Windows"},
                {"%11%", "C:\\Windows\\System32"},
                {"%12%", "C:\\Windows\\System32\\drivers"},
                {"%13%", "C:\\Windows\\System32\\DriverStore\\FileRepository\\" + infName + "_amd64"}};
            // Each token is four characters long, hence substr(4). From Demo.INF, %13%\Foo.exe
            // becomes C:\Windows\System32\DriverStore\FileRepository\demo.inf_amd64\Foo.exe, and
            // the program to run is Foo in programDir.
            for (const auto& [token, folder] : dirids) {
                if (image.rfind(token, 0) == 0) {
                    image = folder + image.substr(4);
                }
            }
            std::string base = image.substr(image.find_last_of('\\') + 1);
            if (base.size() > 4 && plat::EqualsIgnoreCase(base.substr(base.size() - 4), ".exe")) {
                base.resize(base.size() - 4);
            }
            // The name is appended to programDir, so separators and the names . and .. are
            // refused; the program then always lies directly in that folder.
            bool plain = !base.empty() && base != "." && base != "..";
            for (char c : base) {
                plain = plain &&
                        (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
            }
            if (!plain) {
                *error = "service " + install.name + ": program \"" + install.serviceBinary +
                         "\" is not a plain file name";
                return false;
            }
            ServiceConfig config;
            config.name = install.name;
            config.displayName = install.displayName;
            config.serviceType = install.serviceType;
            config.startType = install.startType;
            config.imagePath = image;
            config.program = m_impl->options.programDir + "/" + base;
            if (!AddService(config, error)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<StatusRecord> Manager::Status(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto it = m_impl->services.find(plat::ToUpperAscii(name));
    if (it == m_impl->services.end()) {
        return std::nullopt;
    }
    return it->second.status;
}

std::vector<StatusRecord> Manager::History(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto it = m_impl->services.find(plat::ToUpperAscii(name));
    return it == m_impl->services.end() ? std::vector<StatusRecord>() : it->second.history;
}

std::vector<CommandRecord> Manager::Commands() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->commands;
}

// An unknown name counts as not there yet, so the call waits until the timeout. It looks at the
// current status only and can miss a state that passes quickly; History still has it.
bool Manager::WaitForState(const std::string& name, uint32_t state, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = m_impl->services.find(plat::ToUpperAscii(name));
        return it != m_impl->services.end() && it->second.status.currentState == state;
    });
}

// The count never falls, so a service that starts and stops again between two checks is still
// noticed.
bool Manager::WaitForStarts(const std::string& name, size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = m_impl->services.find(plat::ToUpperAscii(name));
        return it != m_impl->services.end() && it->second.starts >= count;
    });
}

size_t Manager::Starts(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto it = m_impl->services.find(plat::ToUpperAscii(name));
    return it == m_impl->services.end() ? 0 : it->second.starts;
}

// Collects the connected processes under lock but sends after releasing it, so a slow reader does
// not block the manager. A process that hangs up in between just fails its send, which is ignored.
void Manager::BroadcastPower(uint32_t type) {
    std::vector<std::shared_ptr<Process>> targets;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        for (auto& [pid, process] : m_impl->processes) {
            if (process->connected && !process->exited) {
                targets.push_back(process);
            }
        }
    }
    for (auto& process : targets) {
        (void)process->Send({"power", std::to_string(type)});
    }
}

// Needs no lock because the path is set in the constructor and does not change afterwards.
std::string Manager::SocketPath() const {
    return m_impl->socketPath;
}

}  // namespace plat::um::scm
