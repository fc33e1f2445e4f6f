// The radio scenario. The PC boots with Pelmark (its PCI function is in the device list the service
// checks) and Wendrel on its child; the host's MBIM class driver drives Wendrel's MBIM function and
// serves its message stream on a local socket where the Mobile Broadband API finds it, so that every
// MBIM message crosses the class driver, Wendrel, Pelmark and the module's MHI channels 12/13 to the
// module's MBIM function and back. The firmware settings name the platform and carry the FCC-mode
// marker or not. The service control manager starts Velmora from its INF; the run ends when the
// module's functionality level is what the variant expects, with the service's milestones from its
// log on the timeline.
#include "radio.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "module_identity.h"
#include "plat/clock.h"
#include "plat/firmware.h"
#include "plat/registry.h"
#include "service_host.h"
#include "sim/mbim/mbim_function.h"
#include "sim/mbim/mbim_protocol.h"

#ifndef PCSIM_INF_DIR
#error "PCSIM_INF_DIR names the folder of the INF files"
#endif
#ifndef PCSIM_SERVICE_DIR
#error "PCSIM_SERVICE_DIR names the folder of the service program"
#endif

namespace sim::machine {
namespace {

constexpr const char* kServiceName = "Velmora";
constexpr const char* kMbimSettings = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\MBIM";
constexpr const char* kPlovisKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvell Zororezu Inc\\Plovis";
constexpr const char* kLogFolder = "C:\\ProgramData\\Tarvell Zororezu Inc\\Plovis";
constexpr const char* kSupportedName = "Lumeo 14 G2";
constexpr const char* kUnsupportedName = "Halvard Desk 9";

// Log texts worth a line on the timeline: the service's start, each step of its check-and-enable
// sequence and its power events. Error lines are always shown.
constexpr const char* kMilestones[] = {
    "svc_init success",
    "Power is",
    "Valid Modem in this platform.",
    "Invalid Modem in this platform.",
    "Read Verify Platform",
    "wwan interface id =",
    "ReInit Mbim Success!",
    "OpenDeviceServices successed!",
    "OpenCommand successed!",
    "GetIsFccMode",
    "GetMbimCfun Mode",
    "SET MBIM FUN SUCCESS!",
    "MBIM FUN 1!",
    "PowerChanged: Event Type",
    "PBT_APM",
    "SuspendResumeNotification returned",
    "ReadyState =",
    "svc_uninit",
};

// The service's log, followed as it grows. Lines are "date time thread-id t :   text".
class ServiceLog {
  public:
    ServiceLog(ServiceHost& host, Timeline& timeline) : host_(host), timeline_(timeline) {}

    // Reads what was added since the last call and puts its milestones on the timeline.
    void Follow() {
        std::vector<std::string> lines = host_.ReadLogFolder(kLogFolder);
        for (size_t i = seen_; i < lines.size(); i++) {
            std::string text = Text(lines[i]);
            texts_.push_back(text);
            bool error = lines[i].find(" e :   ") != std::string::npos;
            for (const char* milestone : kMilestones) {
                if (error || text.find(milestone) != std::string::npos) {
                    timeline_.Note("velmora", text);
                    break;
                }
            }
        }
        seen_ = std::max(seen_, lines.size());
    }
    // Whether the service's process died; the reason stays in Died().
    bool ServiceDied() {
        if (died_.empty() && host_.Died(kServiceName, &died_)) {
            timeline_.Note("machine", died_);
        }
        return !died_.empty();
    }
    const std::string& Died() const { return died_; }
    size_t Count(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : texts_) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

  private:
    static std::string Text(const std::string& line) {
        size_t mark = line.find(" :   ");
        return mark == std::string::npos ? line : line.substr(mark + 5);
    }

    ServiceHost& host_;
    Timeline& timeline_;
    size_t seen_ = 0;
    std::vector<std::string> texts_;
    std::string died_;
};

// Waits in platform time, following the log, until `done` holds; ends at once when the service's
// process died (the log records why).
bool WaitFor(ServiceLog& log, const std::function<bool()>& done) {
    const int64_t deadline = plat::clock::Now() + int64_t(kStepMs) * plat::clock::kTicksPerMillisecond;
    for (;;) {
        log.Follow();
        if (done()) {
            return true;
        }
        if (log.ServiceDied() || plat::clock::Now() >= deadline) {
            return false;
        }
        plat::clock::SleepFor(50 * plat::clock::kTicksPerMillisecond);
    }
}

// The service's worker waits for its next message with its last pass ended, steadily: a pass drops
// what was posted meanwhile, so the scenario acts only on an idle service.
bool WaitIdle(ServiceLog& log) {
    size_t before = SIZE_MAX;
    unsigned steady = 0;
    return WaitFor(log, [&] {
        size_t started = log.Count("Start handle data 0x");
        size_t waiting = log.Count("Wait for data from work queue...");
        bool idle = waiting == started + 1;
        steady = idle && started == before ? steady + 1 : 0;
        before = idle ? started : SIZE_MAX;
        return steady >= 4;
    });
}

void SetFirmware(const RadioOptions& radio) {
    plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemVersion",
                         radio.supportedPlatform ? kSupportedName : kUnsupportedName);
    if (radio.marker) {
        plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", module_identity::kFccMarkerText);
    } else {
        (void)plat::reg::DeleteValue(plat::firmware::kSmbiosKey, "OemMarker");
    }
    if (radio.verifyGiven) {
        plat::reg::SetDword(kPlovisKey, "SupportVerifyPlatform", radio.verify);
    }
}

// SupportVerifyPlatform 1 or absent enforces the supported-platform check.
bool PlatformRefused(const RadioOptions& radio) {
    return !radio.supportedPlatform && (!radio.verifyGiven || radio.verify == 1);
}

// Whether the variant ends with the radio on: the platform check passed or switched off, and the
// marker present.
bool ExpectsFullFunction(const RadioOptions& radio) {
    return !PlatformRefused(radio) && radio.marker;
}

// The level is set to 1 but the answer to the set is held back (the command still on its way, as far
// as the service knows) when the module fails with a system error: Wendrel removes its device with the
// class driver's binding and the socket, the module restarts its firmware (the MBIM function closed,
// at its power-on level), Pelmark recovers it and Wendrel builds the device again. The service sees
// its interface go and come back, and enables the radio again.
bool SystemErrorDuringTraffic(Machine& machine, sim::MbimFunction& function, ServiceLog& log,
                              std::string* reason) {
    Timeline& timeline = machine.timeline();
    const size_t unbound = machine.TraceCount("mbimclass", "unbound");
    const size_t enables = log.Count("SET MBIM FUN SUCCESS!");
    machine.InjectSystemError();
    timeline.Note("module", "functionality level " + std::to_string(function.FunctionalityLevel()) +
                                " after the restart");
    if (!WaitFor(log, [&] { return machine.TraceCount("mbimclass", "unbound") > unbound; })) {
        *reason = "the class driver was not unbound on the system error";
        return false;
    }
    if (!machine.BootToMissionMode(reason) || !machine.WaitMbimServed(reason)) {
        return false;
    }
    if (!WaitFor(log, [&] {
            return log.Count("SET MBIM FUN SUCCESS!") > enables &&
                   function.FunctionalityLevel() == sim::mbim::kLevelFull;
        })) {
        *reason = "the service did not enable the radio again after the rebuild (level " +
                  std::to_string(function.FunctionalityLevel()) + ")";
        return false;
    }
    timeline.Note("module", "functionality level 1 again after the rebuild");
    return true;
}

bool RunWithService(Machine& machine, const RadioOptions& radio, sim::MbimFunction& function,
                    ServiceHost& host, ServiceLog& log, std::string* reason) {
    Timeline& timeline = machine.timeline();
    if (radio.sysErr) {
        // The first set of the level takes effect, but its answer never leaves the module.
        sim::MbimFault held;
        held.command_type = sim::mbim::kCommandTypeSet;
        held.action = sim::MbimFault::Action::kDrop;
        function.InjectFault(held);
    }
    if (!host.Start(kServiceName, reason)) {
        return false;
    }
    timeline.Note("machine", "service Velmora started");
    const uint32_t offLevel = sim::mbim::kLevelRadioOff;
    auto level = [&] { return function.FunctionalityLevel(); };

    if (!ExpectsFullFunction(radio)) {
        // The service stops at its check: the level stays where the module powered on.
        const char* stopsAt = PlatformRefused(radio) ? "Read Verify Platform = 1" : "GetIsFccMode failed.";
        if (!WaitFor(log, [&] { return log.Count(stopsAt) > 0; }) || !WaitIdle(log)) {
            *reason = std::string("the service did not log \"") + stopsAt + "\"";
            return false;
        }
        if (level() != offLevel || log.Count("GetMbimCfun Mode") != 0) {
            *reason = "the service changed the functionality level: " + std::to_string(level());
            return false;
        }
        timeline.Note("module", "functionality level left at " + std::to_string(level()));
        if (!host.Stop(kServiceName, reason)) {
            return false;
        }
        log.Follow();
        timeline.Note("machine", "service Velmora stopped");
        if (level() != offLevel) {
            *reason = "the functionality level changed to " + std::to_string(level()) +
                      " while the service stopped";
            return false;
        }
        return true;
    }

    if (!WaitFor(log, [&] { return level() == sim::mbim::kLevelFull; })) {
        *reason = "the functionality level did not reach 1 (it is " + std::to_string(level()) + ")";
        return false;
    }
    timeline.Note("module", "functionality level 1: radio on");
    if (radio.sysErr && !SystemErrorDuringTraffic(machine, function, log, reason)) {
        return false;
    }
    if (!WaitIdle(log)) {
        *reason = "the service did not settle after the enable";
        return false;
    }

    if (radio.modemReset) {
        size_t enables = log.Count("SET MBIM FUN SUCCESS!");
        timeline.Note("machine", "modem reset");
        function.ResetModem();
        if (!WaitFor(log, [&] { return log.Count("modem is reset.wait 15s.") > 0; })) {
            *reason = "the service did not see the modem reset";
            return false;
        }
        timeline.Note("module", "functionality level " + std::to_string(level()) + " after the reset");
        if (!WaitFor(log, [&] {
                return log.Count("SET MBIM FUN SUCCESS!") > enables && level() == sim::mbim::kLevelFull;
            })) {
            *reason = "the service did not enable the radio again after the modem reset";
            return false;
        }
        timeline.Note("module", "functionality level 1 again");
    }

    if (radio.suspendResume) {
        // The service withdraws its suspend/resume registration at suspend and closes its device
        // service; the module keeps its level through S3.
        host.NotifySuspend();
        if (!WaitFor(log, [&] { return log.Count("UnregisterSuspendResumeNotification returned") > 0; })) {
            *reason = "the service did not handle the suspend";
            return false;
        }
        if (!machine.Suspend(reason) || !machine.Resume(reason)) {
            return false;
        }
        host.NotifyResume();
        if (!WaitIdle(log)) {
            *reason = "the service did not settle after the resume";
            return false;
        }
        if (log.Count("PowerChanged: Event Type : 18") == 0) {
            timeline.Note("machine", "no resume notification reached the service (registration withdrawn)");
        }
        if (level() != sim::mbim::kLevelFull) {
            *reason = "the functionality level is " + std::to_string(level()) + " after the resume";
            return false;
        }
        timeline.Note("module", "functionality level 1 after the resume");
    }

    if (!host.Stop(kServiceName, reason)) {
        return false;
    }
    log.Follow();
    timeline.Note("machine", "service Velmora stopped");
    if (level() != sim::mbim::kLevelFull) {
        *reason = "the functionality level fell to " + std::to_string(level()) + " while the service stopped";
        return false;
    }
    return true;
}

}  // namespace

RadioFolder::RadioFolder() {
    char pattern[] = "/tmp/pcsim-radio-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        path_ = pattern;
    }
}

RadioFolder::~RadioFolder() {
    if (!path_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
}

std::string RadioFolder::socket() const {
    return path_ + "/mbim.sock";
}

bool RunRadio(Machine& machine, const RadioOptions& radio, const RadioFolder& folder, std::string* reason) {
    if (folder.path().empty()) {
        *reason = "no state folder for the service control manager";
        return false;
    }
    if (!machine.PowerOn(reason) || !machine.BootToMissionMode(reason) || !machine.WaitMbimServed(reason)) {
        return false;
    }
    SetFirmware(radio);
    plat::reg::SetString(kMbimSettings, "Socket", folder.socket());
    sim::MbimFunction& function = machine.mbim();
    machine.timeline().Note("module", "MBIM function behind channels 12/13, functionality level " +
                                          std::to_string(function.FunctionalityLevel()));
    bool reached;
    {
        ServiceHost host(folder.path(), PCSIM_SERVICE_DIR);
        if (!host.Install(std::string(PCSIM_INF_DIR) + "/velmora.inf", reason)) {
            return false;
        }
        ServiceLog log(host, machine.timeline());
        reached = RunWithService(machine, radio, function, host, log, reason);
        if (!reached && !log.Died().empty()) {
            *reason = log.Died() + " (" + *reason + ")";
        }
    }
    return reached;
}

}  // namespace sim::machine
