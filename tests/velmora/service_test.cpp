// Velmora as a process under the simulated service control manager: the status reports and their
// checkpoints, stop, pause and continue, a start outside the manager, the restart after a failed
// initialisation, and a crash that leaves a minidump and brings the service back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dbghelp.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "plat/registry.h"
#include "plat_um/scm.h"
#include "plat_um/um.h"

// Each test builds a private temporary directory, an emptied registry and a Manager loaded from
// the INF, then drives the service with ordinary Win32 service calls through Control. The service
// runs as a separate process, so a test first waits, with a time limit, for a state or a number of
// starts and only then reads the manager's records. Registry settings that should affect a start
// have to be written before Control(0). Reports narrows the history to what the service itself
// said, and Streams indexes a dump file so that the crash test can read its parts by type.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using plat::um::scm::Manager;
using plat::um::scm::StatusRecord;

constexpr int kWaitMs = 60000;  // generous: service processes start in real time
// The machine's COM settings (read by the program start-up): a class it does not offer.
const char* kComSettings = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\COM";
const char* kDeviceServicesManagerClass = "{2269DAA3-2A9F-4165-A501-CE00A6F7A75B}";
// The value of REGDB_E_CLASSNOTREG. Tests store it as a DWORD under the class's name in
// kComSettings to make the service's initialisation fail.
constexpr uint32_t kClassNotRegistered = 0x80040154;

// Shared set-up for the tests below. A fatal failure in SetUp skips the test body, but TearDown
// still runs.
class VelmoraService : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/velmora-svc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The registry is global to the test process, so it is emptied before the manager exists,
        // or one test's settings would reach the next test's service.
        plat::reg::Clear();
        m_manager = std::make_unique<Manager>(Manager::Options{m_dir, VELMORA_BIN_DIR});
        std::string error;
        ASSERT_TRUE(m_manager->LoadInf(VELMORA_INF, &error)) << error;
    }
    void TearDown() override {
        // The manager goes first because it works in m_dir, which is deleted last.
        m_manager.reset();
        plat::reg::Clear();
        fs::remove_all(m_dir);
    }

    // The service's own reports (not the manager's changes).
    std::vector<StatusRecord> Reports() {
        // The history's order is kept, since the tests compare reports by index.
        std::vector<StatusRecord> reports;
        for (const StatusRecord& r : m_manager->History("Velmora")) {
            if (r.fromService) {
                reports.push_back(r);
            }
        }
        return reports;
    }

    // Sends one control, or starts the service when control is 0, a value no SERVICE_CONTROL_ code
    // has. Only ControlService fills status; a start leaves it as it was. If either handle cannot
    // be opened the result is false. Callers read GetLastError after both handles are closed, so
    // nothing added behind the service call may change the last error.
    bool Control(DWORD control, SERVICE_STATUS* status) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceW(manager, u"Velmora", SERVICE_ALL_ACCESS) : nullptr;
        bool ok = service && (control == 0 ? StartServiceW(service, 0, nullptr)
                                           : ControlService(service, control, status));
        if (service) {
            CloseServiceHandle(service);
        }
        if (manager) {
            CloseServiceHandle(manager);
        }
        return ok;
    }

    std::string m_dir;
    std::unique_ptr<Manager> m_manager;
};

TEST_F(VelmoraService, ReportsItsStatesWithCheckpointsAndObeysControls) {
    SERVICE_STATUS status{};
    ASSERT_TRUE(Control(0, &status)) << GetLastError();
    // The service accepts no controls while its start is pending (the first expected row has 0),
    // so the pause has to wait for RUNNING.
    ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_RUNNING, kWaitMs));
    ASSERT_TRUE(Control(SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSE_PENDING));
    ASSERT_TRUE(Control(SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_CONTINUE_PENDING));
    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_STOPPED, kWaitMs));

    struct Expected {
        DWORD state, controls, checkpoint, waitHint;
    };
    // Accepted controls 3 is stop (1) plus pause and continue (2). RUNNING and STOPPED carry
    // checkpoint 0 without resetting the count, so the pending states run 1, then 2, 3, 4. No
    // PAUSED or second RUNNING row appears: the service reports only the pending state for a pause
    // and a continue.
    const Expected expected[] = {{SERVICE_START_PENDING, 0, 1, 1000}, {SERVICE_RUNNING, 3, 0, 0},
                                 {SERVICE_PAUSE_PENDING, 3, 2, 0},    {SERVICE_CONTINUE_PENDING, 3, 3, 0},
                                 {SERVICE_STOP_PENDING, 3, 4, 0},     {SERVICE_STOPPED, 3, 0, 0}};
    std::vector<StatusRecord> reports = Reports();
    // Fatal on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(reports.size(), std::size(expected));
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].serviceType, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS)) << i;
        EXPECT_EQ(reports[i].currentState, expected[i].state) << i;
        EXPECT_EQ(reports[i].controlsAccepted, expected[i].controls) << i;
        EXPECT_EQ(reports[i].checkPoint, expected[i].checkpoint) << i;
        EXPECT_EQ(reports[i].waitHint, expected[i].waitHint) << i;
        EXPECT_EQ(reports[i].win32ExitCode, 0u) << i;
    }
    // A stopped service accepts no control, and its process ID reads 0.
    EXPECT_FALSE(Control(SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(m_manager->Status("Velmora")->processId, 0u);
    // One start and no recorded command: an ordinary stop must not set off the restart that a
    // failure does.
    EXPECT_EQ(m_manager->Starts("Velmora"), 1u);
    EXPECT_TRUE(m_manager->Commands().empty());
}

TEST_F(VelmoraService, StartedOutsideTheManagerExitsWithMinusOne) {
    std::string program = std::string(VELMORA_BIN_DIR) + "/Velmora";
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> env = {"PLATFORM_STATE_DIR=" + m_dir, "PLATFORM_TIME_SCALE=0.01"};
    // Inherited PLATFORM_ variables are dropped so that they can neither duplicate nor override
    // the two set above.
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "PLATFORM_", 9) != 0) {
            env.push_back(*e);
        }
    }
    // The pointers refer to the strings inside env, so they are collected only once env is
    // complete; a later push_back could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status keeps only the low 8 bits: -1 & 0xFF is 255.
    EXPECT_EQ(WEXITSTATUS(status), 255);  // -1
    std::vector<std::string> debug = plat::um::DebugOutput();
    // 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, which the dispatcher gives a process the
    // manager did not start. The ID in front ties the line to this very process.
    EXPECT_NE(std::find(debug.begin(), debug.end(), std::to_string(pid) + ": error: 1063"), debug.end());
}

TEST_F(VelmoraService, AFailedInitRestartsOncePerProcessThroughTheInterpreter) {
    // No Mobile Broadband API on this machine: every start fails its initialisation.
    plat::reg::SetDword(kComSettings, kDeviceServicesManagerClass, kClassNotRegistered);
    SERVICE_STATUS status{};
    ASSERT_TRUE(Control(0, &status));
    // The first start is the test's own; the second and third come from the first two processes
    // that failed, which is why at least two requesters are expected below.
    ASSERT_TRUE(m_manager->WaitForStarts("Velmora", 3, kWaitMs));
    std::vector<StatusRecord> reports = Reports();
    // The service goes on failing and restarting while the test reads, so only lower bounds hold
    // here. The first two reports are the first process's whole life.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].currentState, static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(reports[0].checkPoint, 1u);
    EXPECT_EQ(reports[0].waitHint, 1000u);
    EXPECT_EQ(reports[1].currentState, static_cast<DWORD>(SERVICE_STOPPED));

    // Counts commands by the process that issued them; a process asking twice would show 2.
    std::map<uint32_t, int> perProcess;
    for (const auto& command : m_manager->Commands()) {
        EXPECT_EQ(command.line, " net start \"Velmora\"");
        perProcess[command.requesterPid]++;
    }
    ASSERT_GE(perProcess.size(), 2u);
    for (const auto& [pid, count] : perProcess) {
        EXPECT_EQ(count, 1) << "process " << pid;
    }
}

TEST_F(VelmoraService, SeesTheMachinesRegistryWhateverTextItHolds) {
    // Text with line breaks once made the registry file unreadable, and the service then started on
    // an empty registry: this COM setting would not have reached it.
    plat::reg::SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Notes", "Text", "first line\r\nsecond line\n");
    // Three bytes are an odd count for UTF-16 text, and no terminator follows them.
    plat::reg::SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Notes", "Unterminated", {REG_SZ, {'a', 0, 'b'}});
    plat::reg::SetDword(kComSettings, kDeviceServicesManagerClass, kClassNotRegistered);
    SERVICE_STATUS status{};
    ASSERT_TRUE(Control(0, &status));
    // A second start is the proof that the setting arrived: the service restarts itself only after
    // a failure, and the missing class is what makes it fail.
    ASSERT_TRUE(m_manager->WaitForStarts("Velmora", 2, kWaitMs));
    std::vector<StatusRecord> reports = Reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[1].currentState, static_cast<DWORD>(SERVICE_STOPPED));  // its initialisation failed
    std::vector<std::string> debug = plat::um::DebugOutput();
    for (const std::string& line : debug) {
        EXPECT_EQ(line.find("cannot load the machine's registry"), std::string::npos) << line;
    }
}

// The streams of a minidump file by type.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> Streams(const std::vector<uint8_t>& dump) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
    MINIDUMP_HEADER header;
    // A file too short for a header gives an empty map, which callers see as missing streams.
    if (dump.size() < sizeof(header)) {
        return streams;
    }
    memcpy(&header, dump.data(), sizeof(header));
    for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY d;
        // Entries are 12 bytes each: with the directory at offset 32, entry 2 starts at 56.
        size_t at = header.StreamDirectoryRva + i * sizeof(d);
        // A directory cut off by the end of the file ends the walk; entries already read are kept.
        if (at + sizeof(d) > dump.size()) {
            break;
        }
        memcpy(&d, dump.data() + at, sizeof(d));
        // Added in 64 bits, since an Rva of 0xFFFFFFF0 plus a size of 0x20 would wrap to 0x10 in
        // 32 bits and pass. Streams reaching past the end are left out, and a repeated type keeps
        // its last entry.
        if (uint64_t(d.Location.Rva) + d.Location.DataSize <= dump.size()) {
            streams[d.StreamType] = {d.Location.Rva, d.Location.DataSize};
        }
    }
    return streams;
}

TEST_F(VelmoraService, ACrashWritesAMinidumpAndTheServiceComesBack) {
    SERVICE_STATUS status{};
    ASSERT_TRUE(Control(0, &status));
    ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_RUNNING, kWaitMs));
    uint32_t pid = m_manager->Status("Velmora")->processId;
    // Fatal, because kill with process ID 0 would signal the test's own process group.
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSEGV), 0);
    // The second start is awaited first: just after the signal the state may still read RUNNING
    // for the old process.
    ASSERT_TRUE(m_manager->WaitForStarts("Velmora", 2, kWaitMs));
    ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_RUNNING, kWaitMs));
    EXPECT_NE(m_manager->Status("Velmora")->processId, pid);

    std::vector<plat::um::scm::CommandRecord> commands = m_manager->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].requesterPid, pid);
    // The parts are joined by &, so the start is attempted whether or not taskkill and ping
    // succeed.
    EXPECT_EQ(commands[0].line, " taskkill /pid " + std::to_string(pid) +
                                    " /f & ping 127.0.0.1 -n 1 > nul & net start \"Velmora\"");

    // The dump lies beside the executable, named by a new GUID.
    fs::path folder =
        plat::um::NativePath("C:\\Windows\\System32\\DriverStore\\FileRepository\\velmora.inf_amd64");
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(folder)) {
        dumps.push_back(entry.path());
    }
    // Every entry in the folder counts, so any file besides the dump fails here.
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(dumps[0].filename().string(),
                         std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.dmp")));
    std::ifstream in(dumps[0], std::ios::binary);
    std::vector<uint8_t> dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MINIDUMP_HEADER header;
    ASSERT_GE(dump.size(), sizeof(header));
    memcpy(&header, dump.data(), sizeof(header));
    EXPECT_EQ(header.Signature, MINIDUMP_SIGNATURE);
    // Only the low word holds the format version; the high word is left to the writer.
    EXPECT_EQ(header.Version & 0xFFFF, MINIDUMP_VERSION);
    auto streams = Streams(dump);
    // Checked before use, because operator[] would add a missing stream as {0, 0} and the copies
    // below would then read the file's header.
    ASSERT_TRUE(streams.count(SystemInfoStream) && streams.count(ExceptionStream) &&
                streams.count(ThreadListStream) && streams.count(ModuleListStream));

    MINIDUMP_SYSTEM_INFO system;
    memcpy(&system, dump.data() + streams[SystemInfoStream].first, sizeof(system));
    // PROCESSOR_ARCHITECTURE_AMD64, in line with the Rip and Rsp read from the context.
    EXPECT_EQ(system.ProcessorArchitecture, 9);

    MINIDUMP_EXCEPTION_STREAM exception;
    memcpy(&exception, dump.data() + streams[ExceptionStream].first, sizeof(exception));
    EXPECT_EQ(exception.ExceptionRecord.ExceptionCode,
              static_cast<ULONG>(SIGSEGV));  // the access violation's
    // The size has to match before a whole CONTEXT is copied out of the file.
    ASSERT_EQ(exception.ThreadContext.DataSize, sizeof(CONTEXT));
    CONTEXT context;
    memcpy(&context, dump.data() + exception.ThreadContext.Rva, sizeof(context));
    EXPECT_NE(context.Rip, 0u);
    EXPECT_NE(context.Rsp, 0u);

    // The signal came from another process: it faulted nowhere, so no faulting address is given.
    EXPECT_EQ(exception.ExceptionRecord.NumberParameters, 0u);

    // Every thread of the service, each with its stack; the one that took the signal among them.
    uint32_t threads;
    memcpy(&threads, dump.data() + streams[ThreadListStream].first, 4);
    // The dispatcher's thread and the one running the service's main function make at least two.
    ASSERT_GE(threads, 2u);
    bool sawException = false;
    for (uint32_t i = 0; i < threads; ++i) {
        MINIDUMP_THREAD thread;
        // A 4-byte count precedes the array, so record i lies at 4 + i * sizeof(thread) within the
        // stream.
        memcpy(&thread, dump.data() + streams[ThreadListStream].first + 4 + i * sizeof(thread),
               sizeof(thread));
        EXPECT_GT(thread.Stack.Memory.DataSize, 0u) << thread.ThreadId;
        if (thread.ThreadId == exception.ThreadId) {
            sawException = true;
            // The saved range has to begin at or below the stack pointer, or the innermost frames
            // would be missing.
            EXPECT_LE(thread.Stack.StartOfMemoryRange, context.Rsp);
        }
    }
    EXPECT_TRUE(sawException);

    // The process's identity.
    ASSERT_TRUE(streams.count(MiscInfoStream));
    MINIDUMP_MISC_INFO misc;
    ASSERT_GE(streams[MiscInfoStream].second, sizeof(misc));
    memcpy(&misc, dump.data() + streams[MiscInfoStream].first, sizeof(misc));
    EXPECT_EQ(misc.Flags1 & MINIDUMP_MISC1_PROCESS_ID, MINIDUMP_MISC1_PROCESS_ID);
    EXPECT_EQ(misc.ProcessId, pid);

    // A standard debugger lists every thread and names the functions of the service's main thread.
    std::string lldb =
        "lldb --batch --no-lldbinit -c '" + dumps[0].string() + "' -o 'bt all' 2>&1 </dev/null";
    // Stays empty if the pipe cannot be opened, and the checks below then fail.
    std::string backtraces;
    if (FILE* pipe = popen(lldb.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) {
            backtraces.append(buf, n);
        }
        pclose(pipe);
    }
    size_t listed = 0;
    for (size_t at = backtraces.find("thread #"); at != std::string::npos;
         at = backtraces.find("thread #", at + 1)) {
        ++listed;
    }
    // The debugger's own count has to agree with the thread list read above.
    EXPECT_EQ(listed, threads) << backtraces;
    EXPECT_NE(backtraces.find("StartServiceCtrlDispatcherW"), std::string::npos) << backtraces;
    EXPECT_NE(backtraces.find("stop reason = signal SIGSEGV"), std::string::npos) << backtraces;

    uint32_t modules;
    memcpy(&modules, dump.data() + streams[ModuleListStream].first, 4);
    bool sawVelmora = false;
    for (uint32_t i = 0; i < modules; ++i) {
        MINIDUMP_MODULE module;
        memcpy(&module, dump.data() + streams[ModuleListStream].first + 4 + i * sizeof(module),
               sizeof(module));
        uint32_t length;
        // A name is stored as its length in bytes followed by UTF-16 text, so 16 bytes make 8
        // characters.
        memcpy(&length, dump.data() + module.ModuleNameRva, 4);
        std::u16string name(length / 2, u'\0');
        memcpy(name.data(), dump.data() + module.ModuleNameRva + 4, length);
        sawVelmora = sawVelmora || name.find(u"/Velmora") != std::u16string::npos;
    }
    EXPECT_TRUE(sawVelmora);
}

}  // namespace
