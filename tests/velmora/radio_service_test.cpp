// Velmora as a process under the simulated service control manager, on a machine that serves the
// module's MBIM function on a local socket: the service's own sequence brings the level to 1, leaves it
// alone without the FCC-mode marker, and brings it back to 1 after a modem reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "module_identity.h"
#include "plat/clock.h"
#include "plat/firmware.h"
#include "plat/registry.h"
#include "plat_um/scm.h"
#include "plat_um/um.h"
#include "sim/mbim/mbim_function.h"
#include "sim/mbim/mbim_protocol.h"
#include "sim/mbim/mbim_socket.h"

namespace {

namespace fs = std::filesystem;
using plat::um::scm::Manager;

constexpr int kWaitMs = 60000;                                       // service processes start in real time
constexpr int64_t kLongTicks = 6000 * plat::clock::kTicksPerSecond;  // platform time, at any scale
const char* kMbimSettings = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\MBIM";
const char* kLogFolder = "C:\\ProgramData\\Tarvell Zororezu Inc\\Plovis";

// The module's MBIM function served on a local socket to the one client that connects (the service
// process).
class SocketModem {
  public:
    SocketModem(const std::string& path, sim::MbimParams params) : fn(params), m_server(fn, path) {}
    bool ok() const { return m_server.ok(); }

    // Waits up to a long platform time for the level.
    bool WaitLevel(uint32_t level) {
        const int64_t deadline = plat::clock::Now() + kLongTicks;
        while (fn.FunctionalityLevel() != level) {
            if (plat::clock::Now() > deadline) {
                return false;
            }
            plat::clock::SleepFor(50 * plat::clock::kTicksPerMillisecond);
        }
        return true;
    }

    sim::MbimFunction fn;

  private:
    sim::MbimSocketServer m_server;
};

class RadioService : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-radio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        plat::reg::Clear();
        // A supported, marked laptop with the modem's PCI function in its device list.
        plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemVersion", "Lumeo 14 G2");
        plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", module_identity::kFccMarkerText);
        const std::string device =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\"
            "VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\\3&11583659&0&00";
        plat::reg::SetString(device, "DeviceDesc", "Tarvell PCI Express Modem");
        plat::reg::SetMultiString(device, "HardwareID", {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01"});
        plat::reg::SetString(kMbimSettings, "Socket", m_dir + "/mbim.sock");
        m_manager = std::make_unique<Manager>(Manager::Options{m_dir, VELMORA_BIN_DIR});
        std::string error;
        ASSERT_TRUE(m_manager->LoadInf(VELMORA_INF, &error)) << error;
    }
    void TearDown() override {
        m_manager.reset();
        m_modem.reset();
        plat::reg::Clear();
        fs::remove_all(m_dir);
    }

    void StartModem(sim::MbimParams params = {}) {
        m_modem = std::make_unique<SocketModem>(m_dir + "/mbim.sock", params);
        ASSERT_TRUE(m_modem->ok());
    }
    bool Control(DWORD control) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = manager ? OpenServiceW(manager, u"Velmora", SERVICE_ALL_ACCESS) : nullptr;
        SERVICE_STATUS status{};
        bool ok = service && (control == 0 ? StartServiceW(service, 0, nullptr)
                                           : ControlService(service, control, &status));
        if (service) {
            CloseServiceHandle(service);
        }
        if (manager) {
            CloseServiceHandle(manager);
        }
        return ok;
    }
    void StartService() {
        ASSERT_TRUE(Control(0)) << GetLastError();
        ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_RUNNING, kWaitMs));
    }
    void StopService() {
        ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
        ASSERT_TRUE(m_manager->WaitForState("Velmora", SERVICE_STOPPED, kWaitMs));
    }
    // The service's log lines so far (each file is flushed after every line).
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        fs::path folder = plat::um::NativePath(kLogFolder);
        if (!fs::exists(folder)) {
            return lines;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    size_t LogCount(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : LogLines()) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }
    bool WaitLog(const std::string& text, size_t count = 1) {
        const int64_t deadline = plat::clock::Now() + kLongTicks;
        while (LogCount(text) < count) {
            if (plat::clock::Now() > deadline) {
                return false;
            }
            plat::clock::SleepFor(50 * plat::clock::kTicksPerMillisecond);
        }
        return true;
    }

    // Until the service's worker waits for a message with its last pass ended, steadily: a pass drops
    // what was posted during it, so the test acts only on an idle service.
    bool WaitIdle() {
        const int64_t deadline = plat::clock::Now() + kLongTicks;
        size_t before = SIZE_MAX;
        while (plat::clock::Now() < deadline) {
            size_t started = LogCount("Start handle data 0x");
            size_t waiting = LogCount("Wait for data from work queue...");
            if (waiting == started + 1 && started == before) {
                return true;
            }
            before = waiting == started + 1 ? started : SIZE_MAX;
            plat::clock::SleepFor(200 * plat::clock::kTicksPerMillisecond);
        }
        return false;
    }

    std::string m_dir;
    std::unique_ptr<Manager> m_manager;
    std::unique_ptr<SocketModem> m_modem;
};

TEST_F(RadioService, BringsTheLevelToOne) {
    StartModem();
    StartService();
    ASSERT_TRUE(m_modem->WaitLevel(sim::mbim::kLevelFull));
    EXPECT_TRUE(WaitLog("SET MBIM FUN SUCCESS!"));
    StopService();
    EXPECT_EQ(LogCount("svc_init success"), 1u);
}

TEST_F(RadioService, LeavesTheLevelWithoutTheMarker) {
    plat::reg::DeleteValue(plat::firmware::kSmbiosKey, "OemMarker");
    StartModem();
    StartService();
    ASSERT_TRUE(WaitLog("GetIsFccMode failed."));
    StopService();
    EXPECT_EQ(m_modem->fn.FunctionalityLevel(), sim::mbim::kLevelRadioOff);
    EXPECT_EQ(LogCount("h : + CTarvellMbimManager::GetMbimCfun"), 0u);
}

TEST_F(RadioService, EnablesAgainAfterAModemReset) {
    StartModem();
    StartService();
    ASSERT_TRUE(m_modem->WaitLevel(sim::mbim::kLevelFull));
    ASSERT_TRUE(WaitLog("SET MBIM FUN SUCCESS!"));
    ASSERT_TRUE(WaitIdle());
    m_modem->fn.ResetModem();
    ASSERT_TRUE(WaitLog("modem is reset.wait 15s."));
    ASSERT_TRUE(WaitLog("SET MBIM FUN SUCCESS!", 2));
    EXPECT_EQ(m_modem->fn.FunctionalityLevel(), sim::mbim::kLevelFull);
    StopService();
}

}  // namespace
