// Command-line client of the simulated service control manager, for the runner and the tests:
//   scctl [--state DIR] start|stop|pause|continue|query NAME
//   scctl [--state DIR] serve [--programs DIR] [--registry REG] INF...
//       (hosts a manager until SIGINT or SIGTERM)
// Prints the service's status after each command; the exit code is 0 or the Win32 error.
#include <signal.h>
#include <unistd.h>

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

// Call it directly after the failing call: another Win32 call in between could replace the last
// error.
int Fail(const char* what) {
    DWORD error = GetLastError();
    fprintf(stderr, "scctl: %s failed: error %u\n", what, error);
    // A POSIX exit status keeps only eight bits, so the low byte is returned: 1062 (0x426) becomes
    // 38. An error whose low byte is zero, such as 256, becomes 1 so that it can't pass for
    // success.
    return error ? static_cast<int>(error & 0xFF ? error & 0xFF : 1) : 1;
}

volatile sig_atomic_t g_stop = 0;

int Serve(std::vector<std::string> args) {
    plat::um::scm::Manager::Options options;
    std::vector<std::string> infs;
    for (size_t i = 0; i < args.size(); ++i) {
        // An option counts only when a word follows it; as the last word it lands in the INF list.
        if (args[i] == "--programs" && i + 1 < args.size()) {
            options.programDir = args[++i];
        } else if (args[i] == "--registry" && i + 1 < args.size()) {
            std::string error;
            // Loaded during parsing, so the registry contents are in place before the manager is
            // built and reads its INF files.
            if (!plat::reg::LoadFile(args[++i], &error)) {
                fprintf(stderr, "scctl: %s\n", error.c_str());
                return 1;
            }
        } else {
            infs.push_back(args[i]);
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
    // Output to a pipe is buffered in full, so without the flush a waiting parent wouldn't see
    // this line while the process sleeps.
    fflush(stdout);
    while (!g_stop) {
        pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--state") {
        plat::um::SetStateDir(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "serve") {
        return Serve(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.size() != 2) {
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
        // Fail runs before the handle is closed, because closing may change the last error.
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
    } else if (verb == "stop" || verb == "pause" || verb == "continue") {
        DWORD control = verb == "stop"    ? SERVICE_CONTROL_STOP
                        : verb == "pause" ? SERVICE_CONTROL_PAUSE
                                          : SERVICE_CONTROL_CONTINUE;
        if (!ControlService(service, control, &status)) {
            rc = Fail("ControlService");
        }
    } else if (verb != "query") {
        // The verb is checked only after the service has been opened, so an unknown verb with an
        // unknown service reports the OpenService error instead.
        rc = Usage();
    }
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    // This is a snapshot taken straight after the command, so a pending state may be printed.
    if (rc == 0 && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                        sizeof(process), &needed)) {
        printf("%s %s pid=%u checkpoint=%u wait_hint=%u exit=%u\n", args[1].c_str(),
               StateName(process.dwCurrentState), process.dwProcessId, process.dwCheckPoint,
               process.dwWaitHint, process.dwWin32ExitCode);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return rc;
}
