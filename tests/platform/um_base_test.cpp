// The user-mode platform: path mapping, events, strings, registry access rights, power notifications,
// the dispatcher outside the manager, the command interpreter's refusals, a minidump of itself, and
// appending and renaming files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dbghelp.h>
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/registry.h"
#include "plat/strings.h"
#include "plat_um/scm.h"
#include "plat_um/um.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own empty state folder, so files left by one test cannot affect another.
class UmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/um-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        plat::um::SetStateDir(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

// The drive letter becomes a top folder in upper case, and a path without a drive goes to C. Going
// up stops at the drive's root: both steps up in the third case are dropped, leaving
// /C/etc/passwd.
TEST_F(UmTest, WindowsPathsStayInsideTheStateFolder) {
    const std::pair<const char*, std::string> cases[] = {
        {"C:\\ProgramData\\X\\y.log", "/C/ProgramData/X/y.log"},
        {"c:/ProgramData/./X", "/C/ProgramData/X"},
        {"C:\\..\\..\\etc\\passwd", "/C/etc/passwd"},
        {"D:\\a\\..\\b", "/D/b"},
        {"\\Windows", "/C/Windows"},
    };
    for (const auto& [windows, native] : cases) {
        EXPECT_EQ(plat::um::NativePath(windows), m_dir + native) << windows;
    }
}

TEST_F(UmTest, EventsWaitOnThePlatformClock) {
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 50), WAIT_TIMEOUT);
    // The order of setting and waiting does not matter: an event set early stays signalled until a
    // wait takes it.
    std::thread setter([&] { SetEvent(automatic); });
    EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // auto-reset consumed it
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Only unnamed events are supported, so a name makes the creation fail.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Named"), nullptr);
}

TEST_F(UmTest, ConvertsStringsWithWindowsSizes) {
    // A length of -1 means that the input ends at its terminator, which is then counted: 11
    // characters and the terminator make 12. With no output buffer the call only reports this
    // size.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "error: 1063", -1, nullptr, 0), 12);
    WCHAR small[4];
    // 12 characters do not fit in 4, so the call returns 0 and leaves the reason in the last
    // error.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "error: 1063", -1, small, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char narrow[8];
    // Each accented letter takes two bytes in UTF-8, so 2 + 1 + 2 and the terminator give 6.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00e9t\u00e9", -1, narrow, sizeof(narrow), nullptr, nullptr),
              6);
    EXPECT_STREQ(narrow, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(_stricmp("Tarvell", "TARVELL"), 0);
    EXPECT_NE(_memicmp("abc", "abd", 3), 0);
}

TEST_F(UmTest, EnvironmentHasTheMachinesProgramDataFolder) {
    char buffer[MAX_PATH];
    // On success the length leaves out the terminator (14 here), but when the buffer is too small
    // the result includes it (15). The lower-case name also shows that case is ignored.
    DWORD length = GetEnvironmentVariableA("programdata", buffer, MAX_PATH);
    EXPECT_EQ(std::string(buffer, length), "C:\\ProgramData");
    EXPECT_EQ(GetEnvironmentVariableA("programdata", buffer, 3), length + 1);  // too small: the size needed
}

TEST_F(UmTest, RegistryChecksAccessAndBufferSizes) {
    // The registry is shared by the whole process, so it is emptied before and after.
    plat::reg::Clear();
    plat::reg::SetDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\T", "V", 0x101);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, KEY_READ, &key), ERROR_SUCCESS);
    // Two bytes are too few for a DWORD. The failing query writes the needed 4 into size, which is
    // why the same variable works unchanged in the second query.
    DWORD type = 0, size = 2;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    DWORD one = 1;
    // The key was opened with KEY_READ only, so writing through it is denied even though the value
    // exists.
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    plat::reg::Clear();
}

// Adds up the event types instead of counting calls: suspend (4) and automatic resume (18) make
// 22, so a missing, repeated or wrong event changes the sum.
std::atomic<int> g_calls{0};
std::atomic<DWORD> g_callbackThread{0};
ULONG CALLBACK CountPower(PVOID context, ULONG type, PVOID) {
    g_calls += static_cast<int>(type);
    g_callbackThread = GetCurrentThreadId();
    // The context must come back exactly as it was registered.
    EXPECT_EQ(context, &g_calls);
    return 1;
}

TEST_F(UmTest, PowerNotificationsArriveOnTheirOwnThreadUntilWithdrawn) {
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params = {CountPower, &g_calls};
    // Flags of 0 mean that the recipient is a window handle, not a callback, and this is refused.
    EXPECT_EQ(RegisterSuspendResumeNotification(&params, 0), nullptr);
    HPOWERNOTIFY handle = RegisterSuspendResumeNotification(&params, DEVICE_NOTIFY_CALLBACK);
    ASSERT_NE(handle, nullptr);
    plat::um::DeliverPowerEvent(PBT_APMSUSPEND);
    plat::um::DeliverPowerEvent(PBT_APMRESUMEAUTOMATIC);
    // Delivery happens on another thread, so the sum and the thread id can be read only after the
    // flush.
    plat::um::FlushPowerEvents();
    EXPECT_EQ(g_calls.load(), PBT_APMSUSPEND + PBT_APMRESUMEAUTOMATIC);
    EXPECT_NE(g_callbackThread.load(), GetCurrentThreadId());
    EXPECT_TRUE(UnregisterSuspendResumeNotification(handle));
    EXPECT_FALSE(UnregisterSuspendResumeNotification(handle));
    // Sent after the withdrawal; had it arrived, its type would have raised the sum checked below.
    plat::um::DeliverPowerEvent(PBT_APMRESUMESUSPEND);
    plat::um::FlushPowerEvents();
    EXPECT_EQ(g_calls.load(), PBT_APMSUSPEND + PBT_APMRESUMEAUTOMATIC);
}

// Only fills the service table; the dispatcher fails before it could call a service's main
// function.
VOID WINAPI NoMain(DWORD, LPWSTR*) {}

TEST_F(UmTest, TheDispatcherNeedsTheManager) {
    WCHAR name[] = u"Velmora";
    // The entry of null pointers marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {{name, NoMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);  // no manager runs here
}

// No process handle is asked for, so TRUE says only that the line was accepted. How its commands
// ended has to be read from the manager.
BOOL Shell(LPCWSTR file, LPCWSTR verb, LPCWSTR parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.lpVerb = verb;
    info.lpFile = file;
    info.lpParameters = parameters;
    info.nShow = SW_HIDE;
    return ShellExecuteExW(&info);
}

TEST_F(UmTest, TheInterpreterRunsOnlyItsThreeCommands) {
    plat::um::scm::Manager manager({m_dir, ""});
    struct Refused {
        LPCWSTR file, verb, parameters;
        DWORD error;
    };
    // Each entry breaks the accepted form in one place, such as an unknown command, a missing /c,
    // another program or another verb. A chained line is judged as a whole: a good first command
    // does not save it from a bad second one.
    const Refused refused[] = {
        {u"cmd.exe", u"runas", u"/c del C:\\Windows", ERROR_BAD_COMMAND},
        {u"cmd.exe", u"runas", u"/c net start \"Velmora\" & rm -rf /", ERROR_BAD_COMMAND},
        {u"cmd.exe", u"runas", u"/c ping 10.0.0.1 -n 1", ERROR_BAD_COMMAND},
        {u"cmd.exe", u"runas", u"/c taskkill /pid 1", ERROR_BAD_COMMAND},
        {u"cmd.exe", u"runas", u"net start Velmora", ERROR_BAD_COMMAND},
        {u"powershell.exe", u"runas", u"/c net start Velmora", ERROR_FILE_NOT_FOUND},
        {u"cmd.exe", u"print", u"/c net start Velmora", ERROR_NO_ASSOCIATION},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(Shell(r.file, r.verb, r.parameters));
        EXPECT_EQ(GetLastError(), r.error);
    }
    // A process the manager did not start is not the interpreter's to end; an unknown service does
    // not start; the pause runs on the platform clock.
    std::u16string line = u"/C taskkill /pid " + plat::Utf8ToUtf16(std::to_string(getpid())) +
                          u" /f & ping 127.0.0.1 -n 2 > nul & net start \"Nobody\"";
    ASSERT_TRUE(Shell(u"cmd.exe", u"runas", line.c_str()));
    // The accepted line runs in the background, so its record is polled until it is finished, for
    // at most 500 x 100 ms, or 50 s.
    for (int i = 0; i < 500; ++i) {
        auto commands = manager.Commands();
        if (!commands.empty() && commands.back().finished) {
            break;
        }
        Sleep(100);
    }
    auto commands = manager.Commands();
    ASSERT_FALSE(commands.empty());
    const auto& last = commands.back();
    ASSERT_TRUE(last.finished);
    // One result for each command joined by &. The first one fails and the others still run, as &
    // does not depend on success.
    ASSERT_EQ(last.results.size(), 3u);
    EXPECT_NE(last.results[0].find("not found"), std::string::npos);
    EXPECT_EQ(last.results[1], "ok");
    // 1060 is the Windows error for a service that does not exist.
    EXPECT_NE(last.results[2].find("1060"), std::string::npos);
}

// Threads parked in a function of their own, for the backtraces of the dump.
__attribute__((noinline)) void ParkedForTheMinidump(std::atomic<bool>* release, std::atomic<int>* parked) {
    parked->fetch_add(1);
    while (!release->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    asm volatile("" ::: "memory");  // keeps the frame a call of its own
}

std::string RunLldb(const std::string& dump, const std::string& commands) {
    std::string command = "lldb --batch --no-lldbinit -c '" + dump + "' " + commands + " 2>&1 </dev/null";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

TEST_F(UmTest, WritesAMinidumpOfItselfThatADebuggerReads) {
    HANDLE file = CreateFileW(u"C:\\self.dmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), 1, file, MiniDumpNormal, nullptr, nullptr, nullptr));

    std::atomic<bool> release{false};
    std::atomic<int> parked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(ParkedForTheMinidump, &release, &parked);
    }
    while (parked.load() < 3) {
        std::this_thread::yield();
    }
    size_t expectedThreads = 0;
    for (auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++expectedThreads;
    }
    ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr,
                                  nullptr, nullptr));
    release = true;
    for (std::thread& t : threads) {
        t.join();
    }
    CloseHandle(file);
    std::string path = plat::um::NativePath("C:\\self.dmp");
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MINIDUMP_HEADER header;
    ASSERT_GE(bytes.size(), sizeof(header));
    memcpy(&header, bytes.data(), sizeof(header));
    EXPECT_EQ(header.Signature, MINIDUMP_SIGNATURE);
    EXPECT_EQ(header.NumberOfStreams, 5u);  // no exception stream without exception information

    // The processor's family and model as the system shows them (extended fields included).
    unsigned family = 0, model = 0;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line) && (family == 0 || model == 0);) {
        if (line.rfind("cpu family", 0) == 0) {
            family = std::stoul(line.substr(line.find(':') + 1));
        } else if (line.rfind("model\t", 0) == 0) {
            model = std::stoul(line.substr(line.find(':') + 1));
        }
    }
    for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY d;
        memcpy(&d, bytes.data() + header.StreamDirectoryRva + i * sizeof(d), sizeof(d));
        if (d.StreamType == SystemInfoStream) {
            MINIDUMP_SYSTEM_INFO system;
            memcpy(&system, bytes.data() + d.Location.Rva, sizeof(system));
            EXPECT_EQ(system.ProcessorLevel, family);
            EXPECT_EQ(system.ProcessorRevision >> 8, model);
        }
    }

    // A standard debugger finds every thread, the process, and names in each parked thread's backtrace.
    std::string threadList = RunLldb(path, "-o 'thread list'");
    size_t listed = 0;
    for (size_t at = threadList.find("thread #"); at != std::string::npos;
         at = threadList.find("thread #", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, expectedThreads) << threadList;
    EXPECT_NE(threadList.find("Process " + std::to_string(getpid())), std::string::npos) << threadList;
    std::string backtraces = RunLldb(path, "-o 'bt all'");
    size_t named = 0;  // threads whose backtrace shows the function they are parked in
    for (size_t at = backtraces.find("thread #"); at != std::string::npos;) {
        size_t next = backtraces.find("thread #", at + 1);
        if (backtraces.substr(at, next - at).find("ParkedForTheMinidump(") != std::string::npos) {
            ++named;
        }
        at = next;
    }
    EXPECT_EQ(named, 3u) << backtraces;
    EXPECT_NE(backtraces.find("WritesAMinidumpOfItselfThatADebuggerReads"), std::string::npos) << backtraces;
}

// Reads a file of the machine's file system whole.
std::string Contents(const char* windowsPath) {
    std::ifstream in(plat::um::NativePath(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(HANDLE file, const std::string& text) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
}

TEST_F(UmTest, AppendDataAccessWritesAtTheEnd) {
    HANDLE file =
        CreateFileW(u"C:\\a.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WriteAll(file, "first\n");
    CloseHandle(file);
    // Opened again for appending only: the earlier bytes stay and the new ones follow them.
    file = CreateFileW(u"C:\\a.log", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    WriteAll(file, "second\n");
    char byte;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(file, &byte, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(file);
    EXPECT_EQ(Contents("C:\\a.log"), "first\nsecond\n");
}

TEST_F(UmTest, MoveFileReplacesOnlyWhenAsked) {
    for (const char16_t* name : {u"C:\\from.txt", u"C:\\to.txt"}) {
        HANDLE file =
            CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        WriteAll(file, name == std::u16string_view(u"C:\\from.txt") ? "from" : "to");
        CloseHandle(file);
    }
    ASSERT_TRUE(CreateDirectoryW(u"C:\\folder", nullptr));
    struct MoveCase {
        const char16_t* from;
        const char16_t* to;
        DWORD flags;
        DWORD error;  // ERROR_SUCCESS: moved
    };
    const MoveCase cases[] = {
        {u"C:\\from.txt", u"C:\\to.txt", 0, ERROR_ALREADY_EXISTS},
        {u"C:\\from.txt", u"C:\\folder", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
        {u"C:\\missing.txt", u"C:\\other.txt", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\from.txt", u"C:\\to.txt", 0x8, ERROR_INVALID_PARAMETER},
        {u"C:\\from.txt", u"C:\\to.txt", MOVEFILE_REPLACE_EXISTING, ERROR_SUCCESS},
    };
    for (const MoveCase& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MoveFileExW(c.from, c.to, c.flags), c.error == ERROR_SUCCESS ? TRUE : FALSE) << c.error;
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(GetFileAttributesW(u"C:\\from.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Contents("C:\\to.txt"), "from");
}

}  // namespace
