// The runner's scenarios and its diag subcommand, on a Machine. Each scenario prints its timeline and
// ends with "end state reached" (exit 0) or the reason it was not (exit 1).
#include <cinttypes>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "plat/clock.h"
#include "radio.h"
#include "sim/host/mbim_class_driver.h"
#include "sim/host/wwan_packets.h"
#include "sim/machine/machine.h"
#include "sim/module/ncm_function.h"

namespace sim::machine {
namespace {

// The diag codes a tool names: CTL_CODE(FILE_DEVICE_CONTROLLER, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t Code(uint32_t function) {
    // The function number sits above two method bits and the access bits lie above it, both zero
    // here, so Code(0x900) gives 0x00042400 and Code(0xA18) gives 0x00042860.
    return (4u << 16) | (function << 2);
}

// A code a tool names, and the size of the answer the bus driver gives it (the output buffer a
// request needs; 0 for the codes that answer with nothing).
struct CodeInfo {
    uint32_t code;
    uint32_t outputLength;
};

const std::map<std::string, CodeInfo>& CodeNames() {
    static const std::map<std::string, CodeInfo> names = {
        {"IOCTL_BHI_GET_INFO", {Code(0x900), 296}},
        {"IOCTL_BHI_DOWNLOAD_IMAGE", {Code(0x901), 0}},
        {"IOCTL_MHI_GET_INTERFACE", {Code(0xA00), 112}},
        {"IOCTL_MHI_GET_INTERFACE_V2", {Code(0xA01), 128}},
        {"IOCTL_MHI_NO_OPERATION", {Code(0xA03), 0}},
        {"IOCTL_MHI_WRITE_DOORBELL_PATTERN", {Code(0xA04), 0}},
        {"IOCTL_MHI_SOC_RESET", {Code(0xA05), 0}},
        {"IOCTL_MHI_GET_EXEC_ENV", {Code(0xA06), 4}},
        {"IOCTL_MHI_GET_DEVICE_INFO", {Code(0xA07), 80}},
        {"IOCTL_MHI_GET_COUNTERS", {Code(0xA08), 272}},
        {"IOCTL_MHI_GET_COMMAND_RING", {Code(0xA09), 48}},
        {"IOCTL_MHI_GET_CHANNEL_RING", {Code(0xA0A), 112}},
        {"IOCTL_MHI_GET_EVENT_RING", {Code(0xA0B), 56}},
        {"IOCTL_MHI_GET_DOORBELL_MODE_STATS", {Code(0xA0C), 24}},
        {"IOCTL_MHI_GET_WORKER_STATES", {Code(0xA0D), 8}},
        {"IOCTL_MHI_INJECT_SYS_ERR", {Code(0xA0E), 0}},
        {"IOCTL_MHI_INJECT_READY", {Code(0xA0F), 0}},
        {"IOCTL_MHI_SET_M3", {Code(0xA10), 0}},
        {"IOCTL_MHI_ALLOW_IDLE_EXCLUDE_D3COLD", {Code(0xA11), 0}},
        {"IOCTL_MHI_ALLOW_IDLE", {Code(0xA12), 0}},
        {"IOCTL_MHI_HOLD_POWER", {Code(0xA13), 0}},
        {"IOCTL_MHI_CLEAR_COUNTERS", {Code(0xA14), 0}},
        {"IOCTL_MHI_RESET_CHANNEL", {Code(0xA15), 0}},
        {"IOCTL_MHI_RING_CHANNEL_DOORBELL", {Code(0xA16), 0}},
        {"IOCTL_MHI_RING_EVENT_DOORBELL", {Code(0xA17), 0}},
        {"IOCTL_MHI_GET_DEVICE_STATE", {Code(0xA18), 20}},
        {"IOCTL_MHI_GET_PCI_CONFIG", {Code(0xA19), 48}},
        {"IOCTL_MHI_REQUEST_M0", {Code(0xA1A), 0}},
        {"IOCTL_MHI_DEASSERT_DEVICE_WAKE", {Code(0xA1B), 0}},
        {"IOCTL_MHI_GET_DEVICE_WAKE", {Code(0xA1C), 20}},
        {"IOCTL_MHI_ASSERT_DEVICE_WAKE", {Code(0xA1D), 0}},
        {"IOCTL_MHI_RESERVED_A1E", {Code(0xA1E), 240004}},
    };
    return names;
}

// The code named by `text` (a name above or a number) and its answer's size (0 for a number that
// names no code above).
bool ParseCode(const std::string& text, CodeInfo* info) {
    auto found = CodeNames().find(text);
    if (found != CodeNames().end()) {
        *info = found->second;
        return true;
    }
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) {
        return false;
    }
    *info = {static_cast<uint32_t>(value), 0};
    for (const auto& [name, known] : CodeNames()) {
        if (known.code == info->code) {
            *info = known;
        }
    }
    return true;
}

// The scenarios that run Wendrel on the bus driver's child, with the host's USB stack above it; the
// others drive the child through Pelmark's test client.
bool WithWendrel(const std::string& scenario) {
    return scenario == "boot" || scenario == "switch" || scenario == "usb-syserr" ||
           scenario == "usb-suspend" || scenario == "radio";
}

MachineConfig ConfigFor(const RunnerOptions& options, FILE* out) {
    MachineConfig config;
    config.child = WithWendrel(options.scenario) ? ChildDriver::kWendrel : ChildDriver::kTestClient;
    config.regFile = options.regFile;
    config.usbCapture = options.usbCapture;
    config.faults = options.faults;
    config.verbose = options.verbose;
    config.out = out;
    config.stopWhenHopeless = true;
    // PBL waits for a boot image, then SBL, then mission mode.
    config.module.bootScript = {
        {sim::wire::kEePbl, sim::BootStage::Advance::kOnImage, 500},
        {sim::wire::kEeSbl, sim::BootStage::Advance::kAfterDelay, 200},
        {sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0},
    };
    if (options.scenario == "switch") {
        // The secondary boot loader stays until the host has enumerated its composition.
        config.module.bootScript[1] = {sim::wire::kEeSbl, sim::BootStage::Advance::kHold, 0};
    }
    return config;
}

using Step = std::function<bool(Machine&, std::string*)>;

// The steps depend on each other and stop at the first failure, so the reason is the one given by
// the step that failed. The suspend, syserr, linkdown and removal scenarios begin here, which
// means that data has already passed once before they disturb anything.
bool Boot(Machine& machine, std::string* reason) {
    return machine.PowerOn(reason) && machine.BootToMissionMode(reason) && machine.LoopData(8, 4096, reason);
}

// A configured USB device in mission mode (composite device class).
bool MissionDevice(const std::vector<sim::host::UsbDeviceInfo>& devices) {
    for (const sim::host::UsbDeviceInfo& device : devices) {
        if (device.state == sim::host::UsbDeviceInfo::State::Configured &&
            device.deviceDescriptor.size() >= 18 && device.deviceDescriptor[4] == 0xEF) {
            return true;
        }
    }
    return false;
}

// Datagrams through the whole stack both ways: the WWAN adapter's test packets go out through the
// class driver, Wendrel and Pelmark to the module's NCM function, whose network echoes each one back.
bool NcmBothWays(Machine& machine, std::string* reason) {
    constexpr uint32_t kCount = 32;
    constexpr size_t kSize = 1400;
    std::shared_ptr<sim::host::MbimClassDriver> driver = machine.MbimDriver();
    if (driver == nullptr || !driver->WaitUp(kStepMs)) {
        *reason = "the MBIM class driver did not bring its function up";
        return false;
    }
    auto sink = std::make_shared<sim::host::WwanPacketSink>();
    driver->SetPacketSink([sink](uint8_t session, const uint8_t* packet, size_t length) {
        sink->Take(session, packet, length);
    });
    for (uint32_t sequence = 0; sequence < kCount; sequence++) {
        const std::vector<uint8_t> packet = sim::host::WwanTestPacket(sequence, kSize);
        if (!driver->SendPacket(0, packet.data(), packet.size())) {
            *reason = "the MBIM class driver refused an uplink datagram";
            return false;
        }
    }
    machine.timeline().Note("machine", "NCM: " + std::to_string(kCount) + " datagrams of " +
                                           std::to_string(kSize) + " bytes sent by the WWAN adapter");
    const bool echoed = sink->WaitForReceived(kCount, kStepMs);
    driver->SetPacketSink(nullptr);
    const sim::host::WwanSinkStats stats = sink->Stats();
    if (!echoed || stats.lost != 0 || stats.badChecksum != 0 || stats.malformed != 0) {
        *reason = "NCM: " + std::to_string(stats.received) + " of " + std::to_string(kCount) +
                  " datagrams came back whole";
        return false;
    }
    machine.timeline().Note("machine",
                            "NCM: " + std::to_string(stats.received) +
                                " datagrams echoed by the module's network received, in order and whole");
    return true;
}

// Wendrel on the child: the composition of each environment built, the device enumerated by the
// host in mission mode, and NCM datagrams crossing both ways.
bool UsbBoot(Machine& machine, std::string* reason) {
    machine.module().PlugFunction(100, 101,
                                  std::make_shared<sim::NcmDataFunction>(std::make_shared<sim::NcmEcho>()));
    return machine.PowerOn(reason) && machine.BootToMissionMode(reason) && NcmBothWays(machine, reason);
}

// The secondary boot loader's composition (one vendor function, 44 bytes) enumerated first, then
// switched to mission mode's.
bool Switch(Machine& machine, std::string* reason) {
    if (!machine.PowerOn(reason)) {
        return false;
    }
    if (!machine.BootUntilUsb([](const std::vector<sim::host::UsbDeviceInfo>& devices) {
            for (const sim::host::UsbDeviceInfo& device : devices) {
                if (device.state == sim::host::UsbDeviceInfo::State::Configured &&
                    device.configurationDescriptor.size() == 44) {
                    return true;
                }
            }
            return false;
        })) {
        *reason = "the secondary boot loader's composition was not configured by the host";
        return false;
    }
    machine.timeline().Note("machine", "the secondary boot loader moves on to mission mode");
    machine.module().AdvanceBootStage();
    return machine.BootToMissionMode(reason);
}

// A system error: the device is removed while the module recovers, and rebuilt in mission mode.
bool UsbSysErr(Machine& machine, std::string* reason) {
    if (!UsbBoot(machine, reason)) {
        return false;
    }
    const size_t errors = machine.TraceCount("wendrel", "execution environment 255 reported");
    const size_t plugOuts = machine.TraceCount("wendrel", "plug-out done");
    const size_t builds = machine.TraceCount("wendrel", "composition of environment 2 built");
    machine.timeline().Note("machine", "system error injected");
    machine.ExpectModuleError(true);
    machine.module().InjectSysErr();
    if (!machine.WaitUsb(
            [&](const std::vector<sim::host::UsbDeviceInfo>&) {
                return machine.TraceCount("wendrel", "execution environment 255 reported") > errors &&
                       machine.TraceCount("wendrel", "plug-out done") > plugOuts;
            },
            kStepMs)) {
        *reason = "the USB device was not removed on the system error";
        return false;
    }
    if (!machine.WaitUsb(
            [&](const std::vector<sim::host::UsbDeviceInfo>& devices) {
                return machine.TraceCount("wendrel", "composition of environment 2 built") > builds &&
                       MissionDevice(devices);
            },
            kStepMs)) {
        *reason = "the USB device was not rebuilt in mission mode after the recovery";
        return false;
    }
    return true;
}

// Hibernation and resume (Wendrel's device goes to D3 only from S4; sleep takes it to D2): the device
// stays plugged in, the pipes are restarted once the module reports mission mode again, and NCM
// datagrams cross both ways as before the sleep.
bool UsbSuspend(Machine& machine, std::string* reason) {
    if (!UsbBoot(machine, reason)) {
        return false;
    }
    const size_t restarts = machine.TraceCount("wendrel", "pipes restarted");
    const size_t plugOuts = machine.TraceCount("wendrel", "plug-out");
    if (!machine.Suspend(reason, true) || !machine.Resume(reason)) {
        return false;
    }
    if (!machine.WaitUsb(
            [&](const std::vector<sim::host::UsbDeviceInfo>&) {
                return machine.TraceCount("wendrel", "pipes restarted") > restarts;
            },
            kStepMs)) {
        *reason = "the pipes were not restarted after the resume";
        return false;
    }
    if (machine.TraceCount("wendrel", "plug-out") != plugOuts || !MissionDevice(machine.UsbDevices())) {
        *reason = "the USB device did not stay plugged in across the sleep";
        return false;
    }
    return NcmBothWays(machine, reason);
}

bool Suspend(Machine& machine, std::string* reason) {
    if (!Boot(machine, reason)) {
        return false;
    }
    size_t starts = machine.MissionStarts();
    size_t reports = machine.ReportCount();
    if (!machine.Suspend(reason) || !machine.Resume(reason)) {
        return false;
    }
    // Back in M0 the module reports mission mode again and the bus driver starts its channels, every
    // one anew when the module lost its state in D3. Then the client restarts its channels, as it must
    // in that case: a reset of its own while the driver still starts them would start a channel twice.
    if (!machine.WaitMissionStarts(starts + 1, kStepMs)) {
        *reason = "mission mode's channels were not started again after the resume";
        return false;
    }
    if (!machine.HasFault("command-lost")) {
        return machine.LoopData(8, 16384, reason, true);
    }
    // A command whose completion was lost raises a system error at its deadline (MhiDevResetTimer,
    // counted again from the return to M0): the device recovers, and data moves on channels opened
    // anew on the rings the re-initialisation reset. The starts are counted before the error: its
    // recovery may be over by the time the error's report is seen.
    starts = machine.MissionStarts();
    if (!machine.WaitReport(0xFF, kStepMs, reports)) {
        *reason = "the lost command completion was not detected";
        return false;
    }
    // Mission mode reported after the error, its channels started and their STARTs completed.
    size_t error = machine.ReportIndex(0xFF, reports);
    if (!machine.WaitReport(2, kStepMs, error + 1) || !machine.WaitMissionStarts(starts + 1, kStepMs) ||
        !machine.WaitCommandsHandled(kStepMs)) {
        *reason = "the module did not return to mission mode after the command time-out";
        return false;
    }
    machine.timeline().Note("machine", "recovered from the lost command completion");
    return machine.LoopData(8, 16384, reason, true, false);
}

bool SysErr(Machine& machine, std::string* reason) {
    if (!Boot(machine, reason)) {
        return false;
    }
    size_t before = machine.ReportCount();
    size_t starts = machine.MissionStarts();
    machine.timeline().Note("machine", "system error injected during traffic");
    machine.ExpectModuleError(true);
    machine.module().InjectSysErr();
    if (!machine.WaitReport(0xFF, kStepMs, before)) {
        *reason = "the client was not told of the system error";
        return false;
    }
    if (!machine.WaitReport(2, kStepMs, before)) {
        *reason = "the module did not return to mission mode after recovery";
        return false;
    }
    // Re-initialisation reset the rings: once the channels are started again the client posts its
    // receives anew.
    if (!machine.WaitMissionStarts(starts + 1, kStepMs)) {
        *reason = "mission mode's channels were not started again";
        return false;
    }
    // Their STARTs are completed before the client closes and reopens them: a reopened channel's
    // first doorbell must not reach the module behind a START still on its way.
    if (!machine.WaitCommandsHandled(kStepMs)) {
        *reason = "the channel starts after the recovery did not complete";
        return false;
    }
    return machine.LoopData(8, 4096, reason, true, false);
}

bool LinkDown(Machine& machine, std::string* reason) {
    if (!Boot(machine, reason)) {
        return false;
    }
    // Marked before the link goes down, so that a report of the loss is counted even if it arrives
    // while the request below is still running.
    size_t before = machine.ReportCount();
    machine.timeline().Note("machine", "link lost");
    machine.module().SetLinkDown(true);
    // A tool's read of the device state finds the link down.
    IoctlResult result = machine.Ioctl(Requestor::kAdministrator, Code(0xA18), {}, 20);
    // Only this one status passes: a success, or a failure with another code, ends the scenario.
    // The cast is needed because the status is signed and the constant is not.
    if (result.status != (int32_t)0xC0000001) {
        *reason = "the device-state request did not fail on the lost link";
        return false;
    }
    if (!machine.WaitReport(0xFF, kStepMs, before)) {
        *reason = "the client was not told of the lost link";
        return false;
    }
    // The last thing awaited is the child's removal, so the end state covers the device tree as
    // well as the report to the client.
    if (!machine.WaitChildGone(kStepMs)) {
        *reason = "child JX_UDE was not removed";
        return false;
    }
    machine.timeline().Note("machine", "child JX_UDE removed after the link loss");
    return true;
}

// The leak check has to come last, since what the running device holds is due back only once the
// removal has finished.
bool Removal(Machine& machine, std::string* reason) {
    return Boot(machine, reason) && machine.Remove(true, reason) && machine.CheckNoLeaks(reason);
}

const std::map<std::string, Step>& Scenarios() {
    static const std::map<std::string, Step> scenarios = {
        {"boot", UsbBoot},     {"switch", Switch},   {"usb-syserr", UsbSysErr}, {"usb-suspend", UsbSuspend},
        {"client-boot", Boot}, {"suspend", Suspend}, {"syserr", SysErr},        {"linkdown", LinkDown},
        {"removal", Removal},  {"radio", nullptr},
    };
    return scenarios;
}

// Each row holds up to 16 bytes after its offset in hexadecimal. 20 bytes give a row at 000000
// with 16 and a row at 000010 with 4; an empty vector prints nothing.
void HexDump(FILE* out, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::fprintf(out, "  %06zx ", i);
        for (size_t j = i; j < i + 16 && j < bytes.size(); j++) {
            std::fprintf(out, " %02x", bytes[j]);
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace

int RunScenario(const RunnerOptions& options, FILE* out, FILE* err) {
    auto scenario = Scenarios().find(options.scenario);
    if (scenario == Scenarios().end()) {
        std::fprintf(err, "pcsim: unknown scenario %s\n", options.scenario.c_str());
        return 1;
    }
    if (!options.usbCapture.empty() && !WithWendrel(options.scenario)) {
        std::fprintf(err,
                     "pcsim: --usb-capture needs a scenario with Wendrel on the bus driver's child; %s has "
                     "the test client\n",
                     options.scenario.c_str());
        return 1;
    }
    std::string reason;
    bool reached;
    // The radio scenario's folder outlives the machine: the host serves the MBIM socket in it.
    std::unique_ptr<RadioFolder> radioFolder;
    MachineConfig config = ConfigFor(options, out);
    if (!scenario->second) {
        radioFolder = std::make_unique<RadioFolder>();
        config.mbimSocket = radioFolder->socket();
    }
    {
        Machine machine(config);
        machine.timeline().Note("machine", "scenario " + options.scenario);
        reached = scenario->second ? scenario->second(machine, &reason)
                                   : RunRadio(machine, options.radio, *radioFolder, &reason);
        // A step that found itself hopeless names the cause; the step's own words follow.
        if (!reached && !machine.Hopeless().empty() && reason.find(machine.Hopeless()) == std::string::npos) {
            reason = machine.Hopeless() + " (" + reason + ")";
        }
        machine.timeline().Note("machine",
                                reached ? "end state reached" : "end state not reached: " + reason);
    }
    if (!reached) {
        std::fprintf(err, "pcsim: scenario %s failed: %s\n", options.scenario.c_str(), reason.c_str());
        return 1;
    }
    std::fprintf(out, "pcsim: scenario %s: end state reached\n", options.scenario.c_str());
    return 0;
}

int RunDiag(const RunnerOptions& options, FILE* out, FILE* err) {
    CodeInfo code;
    std::vector<uint8_t> input;
    std::string reason;
    if (!ParseCode(options.code, &code)) {
        std::fprintf(err, "pcsim diag: unknown control code %s\n", options.code.c_str());
        return 1;
    }
    if (!ParseInputBytes(options.input, &input, &reason)) {
        std::fprintf(err, "pcsim diag: %s\n", reason.c_str());
        return 1;
    }
    MachineConfig config = ConfigFor(options, options.verbose ? out : nullptr);
    Machine machine(config);
    if (!machine.PowerOn(&reason) || !machine.BootToMissionMode(&reason) || !machine.WaitSettled(&reason)) {
        if (!machine.Hopeless().empty() && reason.find(machine.Hopeless()) == std::string::npos) {
            reason = machine.Hopeless() + " (" + reason + ")";
        }
        std::fprintf(err, "pcsim diag: the PC did not boot: %s\n", reason.c_str());
        return 1;
    }
    const char* as = options.requestor == Requestor::kKernel          ? "kernel"
                     : options.requestor == Requestor::kAdministrator ? "administrator"
                                                                      : "user";
    uint32_t outputLength = options.outputLengthGiven ? options.outputLength : code.outputLength;
    IoctlResult result = machine.Ioctl(options.requestor, code.code, input, outputLength);
    std::fprintf(out, "request 0x%08X as %s: status 0x%08X, %" PRIu64 " bytes\n", code.code, as,
                 (uint32_t)result.status, result.information);
    HexDump(out, result.output);
    if (result.status < 0) {
        std::fprintf(err, "pcsim diag: request 0x%08X failed with status 0x%08X\n", code.code,
                     (uint32_t)result.status);
        return 1;
    }
    return 0;
}

}  // namespace sim::machine
