// Command-line client of the simulated service control manager, for the runner and the tests:
//   scctl [--state DIR] start|stop|pause|continue|query NAME
//   scctl [--state DIR] serve [--programs DIR] [--registry REG] INF...
//       (hosts a manager until SIGINT or SIGTERM)
// Prints the service's status after each command. The command line is checked before anything is
// opened (usage on stderr, exit status 2). A failed call prints its Win32 error number and text as
// sc.exe does ("[SC] StartService FAILED 1060:" and the message) on stderr, with exit status 1: an
// exit status cannot hold a Win32 error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plat/registry.h"
#include "plat/strings.h"
#include "plat/trace.h"
#include "plat_um/scm.h"
#include "plat_um/um.h"
#include "windows.h"

namespace {

// Sends one command to a service through the Win32 service calls, or hosts the simulated manager
// that answers them. main applies a leading --state pair first, so the state directory is set
// before a manager is opened or built. The serve verb passes the remaining words to Serve, which
// loads its inputs and sleeps until a signal handler sets g_stop. Other commands open the manager
// and the service, act, then query and print the state by name. Usage and Fail write to stderr and
// return the exit code.
const char* StateName(DWORD state) {
    static const char* names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    // DWORD is unsigned, so one comparison bounds the index; 8 and above read as "?", like 0.
    return state < 8 ? names[state] : "?";
}

int Usage() {
    fprintf(stderr,
            "usage: scctl [--state DIR] start|stop|pause|continue|query NAME\n"
            "       scctl [--state DIR] serve [--programs DIR] [--registry REG] INF...\n");
    return 2;
}

// The system's text for the errors that the service control calls return.
const char* ErrorText(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        case ERROR_BAD_COMMAND:
            return "The device does not recognize the command.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_BADDB:
            return "The configuration registry database is corrupt.";
        case ERROR_INVALID_SERVICE_CONTROL:
            return "The requested control is not valid for this service.";
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            return "The service did not respond to the start or control request in a timely fashion.";
        case ERROR_SERVICE_NO_THREAD:
            return "A thread could not be created for the service.";
        case ERROR_SERVICE_ALREADY_RUNNING:
            return "An instance of the service is already running.";
        case ERROR_SERVICE_DISABLED:
            return "The service cannot be started, either because it is disabled or because it has no "
                   "enabled devices associated with it.";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
            return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE:
            return "The service has not been started.";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            return "The service process could not connect to the service controller.";
        case ERROR_EXCEPTION_IN_SERVICE:
            return "An exception occurred in the service when handling the control request.";
        case ERROR_SERVICE_SPECIFIC_ERROR:
            return "The service has returned a service-specific error code.";
        case ERROR_PROCESS_ABORTED:
            return "The process terminated unexpectedly.";
        case ERROR_SERVICE_NOT_IN_EXE:
            return "The executable program that this service is configured to run in does not implement "
                   "the service.";
        case 1722:  // RPC_S_SERVER_UNAVAILABLE: no manager answers
            return "The RPC server is unavailable.";
        default:
            return nullptr;
    }
}

int Fail(const char* what) {
    DWORD error = GetLastError();
    const char* text = ErrorText(error);
    fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n\n", what, static_cast<unsigned>(error),
            text ? text : "(no message text for this error)");
    return 1;
}

volatile sig_atomic_t g_stop = 0;

int Serve(std::vector<std::string> args) {
    plat::um::scm::Manager::Options options;
    std::vector<std::string> infs;
    std::string registry;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--programs" || args[i] == "--registry") {
            if (i + 1 >= args.size()) {
                return Usage();
            }
            (args[i] == "--programs" ? options.programDir : registry) = args[i + 1];
            ++i;
        } else if (args[i].rfind("--", 0) == 0) {
            return Usage();
        } else {
            infs.push_back(args[i]);
        }
    }
    if (infs.empty()) {
        return Usage();
    }
    if (!registry.empty()) {
        std::string error;
        if (!plat::reg::LoadFile(registry, &error)) {
            fprintf(stderr, "scctl: %s\n", error.c_str());
            return 1;
        }
    }
    plat::trace::Enable(true, true);  // the manager's and the interpreter's lines on stderr
    plat::um::scm::Manager manager(options);
    for (const std::string& inf : infs) {
        std::string error;
        if (!manager.LoadInf(inf, &error)) {
            fprintf(stderr, "scctl: %s\n", error.c_str());
            return 1;
        }
    }
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    printf("serving %s\n", manager.SocketPath().c_str());
    fflush(stdout);
    while (!g_stop) {
        pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--state") {
        if (args.size() < 2) {
            return Usage();
        }
        plat::um::SetStateDir(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "serve") {
        return Serve(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    static const char* const kVerbs[] = {"start", "stop", "pause", "continue", "query"};
    if (args.size() != 2 || std::find(std::begin(kVerbs), std::end(kVerbs), args[0]) == std::end(kVerbs) ||
        args[1].empty()) {
        return Usage();
    }
    const std::string& verb = args[0];
    std::u16string name = plat::Utf8ToUtf16(args[1]);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return Fail("OpenSCManager");
    }
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        int rc = Fail("OpenService");
        CloseServiceHandle(manager);
        return rc;
    }
    int rc = 0;
    SERVICE_STATUS status{};
    if (verb == "start") {
        if (!StartServiceW(service, 0, nullptr)) {
            rc = Fail("StartService");
        }
    } else if (verb != "query") {
        DWORD control = verb == "stop"    ? SERVICE_CONTROL_STOP
                        : verb == "pause" ? SERVICE_CONTROL_PAUSE
                                          : SERVICE_CONTROL_CONTINUE;
        if (!ControlService(service, control, &status)) {
            rc = Fail("ControlService");
        }
    }
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (rc == 0) {
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                 sizeof(process), &needed)) {
            printf("%s %s pid=%u checkpoint=%u wait_hint=%u exit=%u\n", args[1].c_str(),
                   StateName(process.dwCurrentState), process.dwProcessId, process.dwCheckPoint,
                   process.dwWaitHint, process.dwWin32ExitCode);
        } else {
            rc = Fail("QueryServiceStatusEx");
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return rc;
}
