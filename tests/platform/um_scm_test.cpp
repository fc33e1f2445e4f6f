// The service control manager from outside: a long run of client queries keeps its threads and
// memory flat, scctl checks its command line first and reports failures as sc.exe does, and a
// service process whose registry file does not load refuses registry calls instead of running on an
// empty registry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "plat_um/scm.h"
#include "plat_um/um.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ScmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/um-scm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        plat::um::SetStateDir(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

// "Threads:" and "VmSize:" (KiB) of this process.
std::pair<long, long> ThreadsAndAddressSpace() {
    std::ifstream in("/proc/self/status");
    long threads = 0, size = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            threads = std::stol(line.substr(8));
        } else if (line.rfind("VmSize:", 0) == 0) {
            size = std::stol(line.substr(7));
        }
    }
    return {threads, size};
}

TEST_F(ScmTest, FinishedConnectionsAreJoinedSoThreadsAndMemoryStayFlat) {
    plat::um::scm::Manager manager({m_dir, ""});
    std::string error;
    ASSERT_TRUE(manager.AddService({"Quiet", "Quiet", 0x10, 3, "C:\\quiet.exe", "/bin/false"}, &error))
        << error;
    auto query = [] {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = scm ? OpenServiceW(scm, u"Quiet", SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        bool ok = service &&
                  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                       sizeof(status), &needed) &&
                  status.dwCurrentState == SERVICE_STOPPED;
        if (service) {
            CloseServiceHandle(service);
        }
        if (scm) {
            CloseServiceHandle(scm);
        }
        return ok;
    };
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(query());
    }
    const auto [threads, size] = ThreadsAndAddressSpace();
    // Every query is a connection of its own, served by a thread with 8 MiB of stack reserved: kept
    // until the manager ends, 5000 of them held 40 GiB of address space. What may still grow is
    // the C library's few per-thread heaps (64 MiB each), created when two threads overlap.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(query()) << i;
    }
    const auto [threadsAfter, sizeAfter] = ThreadsAndAddressSpace();
    EXPECT_LE(threadsAfter, threads + 4);
    EXPECT_LE(sizeAfter, size + 1024 * 1024) << "KiB of address space";
}

// Runs scctl with `args`; its exit status, standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome Scctl(const std::string& dir, std::vector<std::string> args) {
    std::string outFile = dir + "/scctl.out", errFile = dir + "/scctl.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), SCCTL);
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Outcome o;
    pid_t pid = 0;
    if (posix_spawn(&pid, SCCTL, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const std::string& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    o.out = slurp(outFile);
    o.err = slurp(errFile);
    return o;
}

TEST_F(ScmTest, ScctlChecksItsUsageFirstAndFailsAsScDoes) {
    // No manager runs yet: a bad command line is reported as such, not as a failed connection.
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"start"},
                                                       {"frobnicate", "Quiet"},
                                                       {"query", "Quiet", "extra"},
                                                       {"--state"},
                                                       {"--state", m_dir, "serve"},
                                                       {"--state", m_dir, "serve", "--programs"},
                                                       {"--state", m_dir, "query", ""}};
    for (const auto& args : bad) {
        Outcome o = Scctl(m_dir, args);
        EXPECT_EQ(o.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(o.err.rfind("usage: scctl", 0), 0u) << o.err;
        EXPECT_EQ(o.out, "");
    }

    Outcome none = Scctl(m_dir, {"--state", m_dir, "query", "Quiet"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "[SC] OpenSCManager FAILED 1722:\n\nThe RPC server is unavailable.\n\n");

    plat::um::scm::Manager manager({m_dir, ""});
    std::string error;
    ASSERT_TRUE(manager.AddService({"Quiet", "Quiet", 0x10, 3, "C:\\quiet.exe", "/bin/false"}, &error))
        << error;
    Outcome missing = Scctl(m_dir, {"--state", m_dir, "start", "Absent"});
    EXPECT_EQ(missing.status, 1);  // not 1060 & 0xFF
    EXPECT_EQ(missing.err,
              "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
              "service.\n\n");
    Outcome stop = Scctl(m_dir, {"--state", m_dir, "stop", "Quiet"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n");
    Outcome query = Scctl(m_dir, {"--state", m_dir, "query", "Quiet"});
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out.rfind("Quiet STOPPED pid=0", 0), 0u) << query.out;
}

TEST_F(ScmTest, AStartWhoseRegistryCannotBeHandedOverFails) {
    plat::um::scm::Manager manager({m_dir, ""});
    std::string error;
    ASSERT_TRUE(manager.AddService({"Quiet", "Quiet", 0x10, 3, "C:\\quiet.exe", "/bin/true"}, &error))
        << error;
    fs::create_directories(m_dir + "/registry.reg");  // where the manager writes the service's registry
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = OpenServiceW(scm, u"Quiet", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADDB));
    EXPECT_EQ(manager.Starts("Quiet"), 0u);  // no process started on an empty registry
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(ScmTest, AServiceProcessWhoseRegistryDoesNotLoadRefusesRegistryCalls) {
    std::string file = m_dir + "/broken.reg";
    std::ofstream(file) << "Windows Registry Editor Version "
                           "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"v\"=hex(1ffffffff):00\r\n";
    EXPECT_EXIT(
        {
            setenv("PLATFORM_REGISTRY_FILE", file.c_str(), 1);
            HKEY key = nullptr;
            LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, KEY_READ, &key);
            std::vector<std::string> debug = plat::um::DebugOutput();
            bool told = !debug.empty() &&
                        debug.back().find("cannot load the machine's registry: line 4") != std::string::npos;
            _exit(rc == ERROR_BADDB && told ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
