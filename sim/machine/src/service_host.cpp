// Win32 service calls over the platform's service control manager.
#include "service_host.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "plat_um/scm.h"
#include "plat_um/um.h"

namespace sim::machine {

namespace {

// Service processes start in real time whatever the platform's time scale.
constexpr int kServiceStateWaitMs = 120000;

// Widens char by char without decoding UTF-8, so a name must be plain ASCII to arrive intact:
// "abc" becomes three UTF-16 units.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

struct ServiceHost::Impl {
    std::unique_ptr<plat::um::scm::Manager> manager;
};

ServiceHost::ServiceHost(const std::string& stateDir, const std::string& programDir) : impl_(new Impl) {
    impl_->manager =
        std::make_unique<plat::um::scm::Manager>(plat::um::scm::Manager::Options{stateDir, programDir});
}

// Defined here, where Impl is complete, because unique_ptr cannot delete the type that the header
// only declares.
ServiceHost::~ServiceHost() = default;

bool ServiceHost::Install(const std::string& infPath, std::string* reason) {
    std::string error;
    if (!impl_->manager->LoadInf(infPath, &error)) {
        *reason = "the services of " + infPath + " were not installed: " + error;
        return false;
    }
    return true;
}

namespace {

// Opens the service with the rights an administrator's tool asks for and runs `call` on it.
template <typename Call>
DWORD WithService(const std::string& name, Call call) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return GetLastError();
    }
    std::u16string wide = Wide(name);
    SC_HANDLE service = OpenServiceW(manager, wide.c_str(), SERVICE_ALL_ACCESS);
    DWORD error = ERROR_SUCCESS;
    // When the open fails, the short circuit skips `call`, so both failures leave their code in
    // the thread's last error. A `call` must therefore return false only right after a failed
    // Win32 call.
    if (service == nullptr || !call(service)) {
        // Read before the handles are closed, since CloseServiceHandle may overwrite the last
        // error.
        error = GetLastError();
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return error;
}

}  // namespace

bool ServiceHost::Start(const std::string& name, std::string* reason) {
    DWORD error =
        WithService(name, [](SC_HANDLE service) { return StartServiceW(service, 0, nullptr) != FALSE; });
    if (error != ERROR_SUCCESS) {
        *reason = "service " + name + " did not start: error " + std::to_string(error);
        return false;
    }
    // StartServiceW returns while the service may still be start pending, so success is decided by
    // the state the manager sees within the time limit. `reason` is written only on failure.
    if (!impl_->manager->WaitForState(name, SERVICE_RUNNING, kServiceStateWaitMs)) {
        *reason = "service " + name + " did not report running";
        return false;
    }
    return true;
}

bool ServiceHost::Stop(const std::string& name, std::string* reason) {
    DWORD error = WithService(name, [](SC_HANDLE service) {
        // ControlService requires this output, but it is left unread: it may still show stop
        // pending, and the wait below settles the result.
        SERVICE_STATUS status{};
        return ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
    });
    if (error != ERROR_SUCCESS) {
        *reason = "service " + name + " refused the stop: error " + std::to_string(error);
        return false;
    }
    if (!impl_->manager->WaitForState(name, SERVICE_STOPPED, kServiceStateWaitMs)) {
        *reason = "service " + name + " did not stop";
        return false;
    }
    return true;
}

bool ServiceHost::Died(const std::string& name, std::string* reason) const {
    std::optional<plat::um::scm::StatusRecord> status = impl_->manager->Status(name);
    // Only a stopped state that the service did not report itself, paired with the aborted-process
    // exit code, counts as a death. An unknown service or an ordinary stop gives false.
    if (!status || status->currentState != SERVICE_STOPPED || status->fromService ||
        status->win32ExitCode != ERROR_PROCESS_ABORTED) {
        return false;
    }
    // The commands are not filtered by service name, so one unfinished command holds back the
    // answer for any service. False can thus mean "not yet", and a later call may return true.
    for (const plat::um::scm::CommandRecord& command : impl_->manager->Commands()) {
        if (!command.finished) {
            return false;  // a self-restart under way: taskkill, a pause, net start
        }
    }
    *reason = "the process of service " + name + " died";
    return true;
}

size_t ServiceHost::Starts(const std::string& name) const {
    return impl_->manager->Starts(name);
}

void ServiceHost::NotifySuspend() {
    impl_->manager->BroadcastPower(PBT_APMSUSPEND);
}

void ServiceHost::NotifyResume() {
    // Windows sends this event on every resume, whether or not a user is present.
    impl_->manager->BroadcastPower(PBT_APMRESUMEAUTOMATIC);
}

std::vector<std::string> ServiceHost::ReadLogFolder(const std::string& windowsFolder) const {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    fs::path folder = plat::um::NativePath(windowsFolder);
    // Selects the filesystem overloads that report through a code instead of throwing, so a
    // missing folder yields an empty list.
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return lines;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        // Binary mode leaves CRLF untranslated, so the CR is removed by hand below: "a\r\n" is
        // read as "a\r" and stored as "a". Blank lines are kept, and a file that cannot be opened
        // adds nothing.
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace sim::machine
