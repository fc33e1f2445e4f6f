// The machine's service control manager with the services of an INF, driven as the operating system
// and an administrator's tools would drive it. Kept apart from the kernel-mode side of the machine: it
// speaks the user-mode platform (Win32 service calls), which does not share a translation unit with
// the kernel's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::machine {

class ServiceHost {
  public:
    // A manager for the state folder `stateDir`, starting service programs from `programDir`.
    ServiceHost(const std::string& stateDir, const std::string& programDir);
    // Ends every service process still running.
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    bool Install(const std::string& infPath, std::string* reason);
    // StartServiceW / ControlService(SERVICE_CONTROL_STOP), waiting for the state reached.
    bool Start(const std::string& name, std::string* reason);
    bool Stop(const std::string& name, std::string* reason);
    // True (with the reason) when the service's process ended without reporting SERVICE_STOPPED and
    // nothing is on its way to start it again (the self-restart's command line has finished).
    bool Died(const std::string& name, std::string* reason) const;
    // Processes of the service started so far.
    size_t Starts(const std::string& name) const;
    // The system's suspend and resume notifications to every running service.
    void NotifySuspend();
    void NotifyResume();
    // The lines of the log files in a folder given by its Windows path, file by file in name order.
    std::vector<std::string> ReadLogFolder(const std::string& windowsFolder) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::machine
