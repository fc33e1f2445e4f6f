// mbimcli, the command-line tool of libmbim (Debian package libmbim-utils), against the host's MBIM
// class driver through its character device (a raw pseudo-terminal). The tool opens the node, opens
// the MBIM function, runs one query and closes the function again, all by itself; the test checks its
// exit status and what it prints: the values the module's MBIM function reports. Two stacks below the
// class driver: the whole PC (Wendrel on Pelmark's child, the module's function behind MHI channels
// 12/13) and the stand-in USB function with the module's MBIM function behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_mbim_device.h"
#include "plat/clock.h"
#include "sim/host/mbim_pty_device.h"
#include "sim/machine/machine.h"

extern char** environ;

namespace {

struct ToolRun {
    int status = -1;     // the exit status; -1 when the tool could not be run or did not exit
    std::string output;  // standard output and error
};

// Runs mbimcli with `arguments` and waits for it.
ToolRun Mbimcli(const std::vector<std::string>& arguments) {
    ToolRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> words{"mbimcli"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "mbimcli", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        run.output = "mbimcli could not be started (Debian package libmbim-utils): " +
                     std::string(std::strerror(spawned));
        return run;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    return run;
}

// What the module's MBIM function reports with its default parameters.
const char* const kDeviceCaps[] = {
    "Device type: 'embedded'",
    "Cellular class: 'gsm'",
    "Voice class: 'no-voice'",
    "SIM class: 'removable'",
    "Max sessions: '1'",
    "Device ID: '356938035643809'",
    "Firmware info: 'HT3XK.01.02.0007'",
    "Hardware info: 'HT310K-XR'",
};

void ExpectDeviceCaps(const ToolRun& run) {
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line : kDeviceCaps) {
        EXPECT_NE(run.output.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << run.output;
    }
}

void ExpectRadioOff(const ToolRun& run) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Hardware radio state: 'on'"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Software radio state: 'off'"), std::string::npos) << run.output;
}

// A command the function refuses: the tool fails with the MBIM status the function answered.
void ExpectRefused(const ToolRun& run, const std::string& status) {
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("error: operation failed: " + status), std::string::npos) << run.output;
}

// ---------------- the whole PC ----------------

class MbimcliOnTheWholePc : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::machine::MachineConfig config;
        config.child = sim::machine::ChildDriver::kWendrel;
        config.stopWhenHopeless = true;
        machine = std::make_unique<sim::machine::Machine>(config);
        std::string reason;
        ASSERT_TRUE(machine->PowerOn(&reason)) << reason;
        ASSERT_TRUE(machine->BootToMissionMode(&reason)) << reason;
        ASSERT_TRUE(machine->WaitMbimUp(sim::machine::kStepMs))
            << "the class driver did not start the module's MBIM function: "
            << (machine->MbimDriver() ? machine->MbimDriver()->Stats().lastError : "not bound");
        driver = machine->MbimDriver();
        node = std::make_unique<sim::host::MbimPtyDevice>(*driver);
        ASSERT_TRUE(node->ok()) << node->error();
    }
    void TearDown() override {
        node.reset();
        driver.reset();
        machine.reset();
    }

    std::unique_ptr<sim::machine::Machine> machine;
    std::shared_ptr<sim::host::MbimClassDriver> driver;
    std::unique_ptr<sim::host::MbimPtyDevice> node;
};

TEST_F(MbimcliOnTheWholePc, QueriesTheDeviceCapsAndTheRadioStateThroughWendrelAndPelmark) {
    ExpectDeviceCaps(Mbimcli({"-d", node->path(), "--query-device-caps"}));
    ExpectRadioOff(Mbimcli({"-d", node->path(), "--query-radio-state"}));
    ExpectRefused(Mbimcli({"-d", node->path(), "--set-radio-state=on"}), "OperationNotAllowed");
    EXPECT_FALSE(machine->mbim().IsOpen()) << "mbimcli closes the function";
    EXPECT_EQ(node->Stats().badInput, 0u);
    EXPECT_EQ(node->Stats().notSent, 0u);
    EXPECT_EQ(driver->Stats().badMessages, 0u);
}

// ---------------- the stand-in USB function ----------------

class MbimcliOnStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        mbimhosttest::DeviceConfig config;
        device = std::make_shared<mbimhosttest::FakeMbimDevice>(config, std::make_shared<sim::NcmEcho>());
        driver = std::make_unique<sim::host::MbimClassDriver>();
        const auto configuration =
            mbimhosttest::MbimConfiguration(config.maxControlMessage, config.networkCapabilities);
        std::string why;
        ASSERT_TRUE(driver->Bind(configuration.data(), configuration.size(), 0, device, &why)) << why;
        ASSERT_TRUE(driver->WaitUp(mbimhosttest::kWaitMs));
        node = std::make_unique<sim::host::MbimPtyDevice>(*driver);
        ASSERT_TRUE(node->ok()) << node->error();
    }
    void TearDown() override {
        node.reset();
        if (device) {
            device->Unplug();
        }
        if (driver) {
            driver->Unbind();
        }
    }

    std::shared_ptr<mbimhosttest::FakeMbimDevice> device;
    std::unique_ptr<sim::host::MbimClassDriver> driver;
    std::unique_ptr<sim::host::MbimPtyDevice> node;
};

TEST_F(MbimcliOnStandIn, QueriesTheDeviceCapsAndTheRadioStateAndClosesTheFunction) {
    ExpectDeviceCaps(Mbimcli({"-d", node->path(), "--query-device-caps"}));
    EXPECT_FALSE(device->mbim().IsOpen()) << "mbimcli closes the function";
    ExpectRadioOff(Mbimcli({"-d", node->path(), "--query-radio-state"}));
    EXPECT_FALSE(device->mbim().IsOpen());
    EXPECT_EQ(node->Stats().badInput, 0u);
    // The node sees the tool go (its close event comes after the tool's exit).
    const int64_t deadline =
        plat::clock::Now() + int64_t(mbimhosttest::kWaitMs) * plat::clock::kTicksPerMillisecond;
    while (node->ClientOpen() && plat::clock::Now() < deadline) {
        plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
    }
    EXPECT_FALSE(node->ClientOpen());
}

TEST_F(MbimcliOnStandIn, CommandsTheFunctionRefusesEndWithItsStatus) {
    // The radio follows the vendor functionality level only; a service the function does not offer.
    ExpectRefused(Mbimcli({"-d", node->path(), "--set-radio-state=on"}), "OperationNotAllowed");
    ExpectRefused(Mbimcli({"-d", node->path(), "--ms-query-sys-caps"}), "NoDeviceSupport");
    EXPECT_FALSE(device->mbim().IsOpen());
}

}  // namespace
