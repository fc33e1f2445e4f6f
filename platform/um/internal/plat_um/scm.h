// The simulated machine's service control manager: the supervisor of service processes. It learns its
// services from the AddService lines of INF files (own-process services only), starts a service's
// program as a child process (fork and exec), and talks to it over a local socket in the state folder:
// the child's StartServiceCtrlDispatcherW connects back with the secret token it was started with,
// SetServiceStatus reports arrive there (every report is recorded), and controls go out to the child's
// control handler. A child that dies is noticed and its service marked stopped.
//
// The same socket serves the client calls of any process of the machine (OpenSCManagerW, OpenServiceW,
// QueryServiceStatusEx, StartServiceW, ControlService) and the command interpreter "cmd.exe" that
// ShellExecuteExW runs. The interpreter runs in the manager, never in a real shell, and knows exactly:
//   taskkill /pid N /f        end service process N (only processes this manager started)
//   ping HOST -n COUNT [>nul] pause COUNT seconds of platform time (HOST: the loopback address)
//   net start "NAME"          start a service
// joined by '&'. Any other text is refused before anything runs.
//
// One manager per state folder. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat::um::scm {

struct ServiceConfig {
    std::string name;
    std::string displayName;
    uint32_t serviceType = 0x10;  // SERVICE_WIN32_OWN_PROCESS
    uint32_t startType = 3;       // SERVICE_DEMAND_START
    std::string imagePath;        // the Windows path the program sees as its own
    std::string program;          // the native executable to run
};

// One status of a service as recorded: every SetServiceStatus report of the service's process, and
// the manager's own changes (start-pending at launch, stopped when the process died).
struct StatusRecord {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    bool fromService = false;  // a SetServiceStatus report (false: the manager's own change)
};

// A command line that the interpreter ran, and what each of its commands gave.
struct CommandRecord {
    uint32_t requesterPid = 0;
    std::string line;
    std::vector<std::string> results;  // one per command: "ok" or the error text
    bool finished = false;
};

class Manager {
  public:
    struct Options {
        std::string stateDir;    // empty: plat::um::StateDir()
        std::string programDir;  // where service programs are found; empty: this program's folder
    };

    // Listens at once; throws std::runtime_error when the socket cannot be made.
    explicit Manager(Options options);
    // Ends every service process still running.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Adds the own-process services that an INF's install sections (DefaultInstall and every model's)
    // add. The program is the ServiceBinary's file name without ".exe" in the program folder.
    bool LoadInf(const std::string& path, std::string* error);
    bool AddService(const ServiceConfig& config, std::string* error);

    std::optional<StatusRecord> Status(const std::string& name) const;
    std::vector<StatusRecord> History(const std::string& name) const;
    std::vector<CommandRecord> Commands() const;
    // Waits (real time, bounded) until the service's state is `state`.
    bool WaitForState(const std::string& name, uint32_t state, int timeoutMs) const;
    // Waits until the service has had `count` processes started.
    bool WaitForStarts(const std::string& name, size_t count, int timeoutMs) const;
    size_t Starts(const std::string& name) const;
    // Sends a suspend/resume event (PBT_*) to every running service process.
    void BroadcastPower(uint32_t type);

    std::string SocketPath() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace plat::um::scm
