// The simulated PC: module, registry, INF files and drivers wired together, with the steps the
// scenarios are made of. Runs on the controlling thread; waits are in platform time.
#include "sim/machine/machine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "module_mbim.h"
#include "platform_glue.h"
#include "sim/host/mbim_usb_binding.h"
#include "plat/clock.h"
#include "plat/physmem.h"
#include "plat/registry.h"
#include "plat/trace.h"
#include "test_client.h"

#ifndef PCSIM_INF_DIR
#error "PCSIM_INF_DIR names the folder of the INF files"
#endif
#ifndef TEST_CLIENT_INF_PATH
#error "TEST_CLIENT_INF_PATH names the client driver's INF file"
#endif
#ifndef WENDREL_INF_PATH
#error "WENDREL_INF_PATH names the emulation driver's INF file"
#endif

namespace sim::machine {
namespace {

// Assembles the simulated PC and moves it through its life: the constructor builds the module,
// PowerOn attaches it and starts the drivers, the boot steps bring it to mission mode, and further
// steps act on it until Remove or the destructor takes it apart. Steps act through the platform
// glue, the module or I/O control requests and then poll for the effect, largely through WaitStep,
// which CheckHopeless can cut short. The child setting picks one of two set-ups: the test client,
// or Wendrel with a USB host stack above it. hopeless_ keeps the first cause found that rules out
// success.
constexpr ULONG kPelmarkPoolTag = ULONG('J') | ULONG('M') << 8 | ULONG('H') << 16 | ULONG('I') << 24;
// A tag's first character sits in its lowest byte, so a little-endian memory dump shows the
// letters in the order written here.
constexpr ULONG kWendrelPoolTag = ULONG('M') | ULONG('U') << 8 | ULONG('D') << 16 | ULONG('E') << 24;
constexpr ULONG kWendrelBulkTag = ULONG('B') | ULONG('U') << 8 | ULONG('L') << 16 | ULONG('K') << 24;
constexpr uint32_t kMhiStateM0 = 2;
constexpr uint32_t kMhiStateM3 = 5;
constexpr uint32_t kProblemFailedPostStart = 43;
// Control codes in the CTL_CODE layout: device type 4 in the upper half, the function number from
// bit 2, access and method bits zero. Function 0x900 gives 0x42400, 0x901 gives 0x42404 and 0xA09
// gives 0x42824.
constexpr uint32_t kCodeBhiGetInfo = (4u << 16) | (0x900u << 2);
constexpr uint32_t kCodeBhiDownload = (4u << 16) | (0x901u << 2);
constexpr uint32_t kCodeGetCommandRing = (4u << 16) | (0xA09u << 2);
const char16_t kControlLink[] = u"\\??\\ViZurOra";

// Handles the faults that are construction parameters of the module. ApplyFaults arms others on
// the finished module, Boot handles bhi-refuse itself, and a name not listed here passes through
// without effect.
sim::ModuleParams WithFaults(sim::ModuleParams params, const std::vector<Fault>& faults) {
    for (const Fault& fault : faults) {
        if (fault.name == "ready-late") {
            params.readyDelayMs = fault.value;
        } else if (fault.name == "ready-never") {
            params.readyNever = true;
        } else if (fault.name == "reset-stuck") {
            params.resetNeverClears = true;
        }
    }
    return params;
}

bool PelmarkStarted() {
    for (const DeviceInfo& device : glue::Devices()) {
        if (device.service == "Pelmark" && device.started) {
            return true;
        }
    }
    return false;
}

bool WendrelStarted() {
    for (const DeviceInfo& device : glue::Devices()) {
        if (device.service == "Wendrel" && device.started) {
            return true;
        }
    }
    return false;
}

// The device instance that the bus driver runs on; empty while it runs on none.
std::string BusDriverInstance() {
    std::string instance;
    for (const DeviceInfo& device : glue::Devices()) {
        // The device need not have started, so one whose driver failed to start can still be
        // removed and started anew.
        if (device.service == "Pelmark") {
            instance = device.instance;
        }
    }
    return instance;
}

// A configured device in mission mode (the composite device class of its device descriptor).
bool MissionModeDevice(const std::vector<sim::host::UsbDeviceInfo>& devices) {
    for (const sim::host::UsbDeviceInfo& device : devices) {
        // Byte 4 of the 18-byte device descriptor is the device class, and 0xEF is the
        // miscellaneous class used by composite devices with interface associations. A configured
        // device of another class does not count as mission mode.
        if (device.state == sim::host::UsbDeviceInfo::State::Configured &&
            device.deviceDescriptor.size() >= 18 && device.deviceDescriptor[4] == 0xEF) {
            return true;
        }
    }
    return false;
}

bool ChildPresent() {
    for (const DeviceInfo& device : glue::Devices()) {
        for (const std::string& id : device.hardwareIds) {
            // The backslash ties the match to the start of the device part of an ID, whatever bus
            // name precedes it. A node counts even without a driver or before it starts, so false
            // means that no child node is left.
            if (id.find("\\JX_UDE") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      timeline_(config_.verbose, config_.out),
      module_(std::make_shared<sim::ModemModule>(WithFaults(config_.module, config_.faults))),
      mbim_(std::make_shared<ModuleMbimChannels>()) {
    timeline_.Start();
}

// Takes things down in order: the devices go while the host still runs, then the host stops with
// its capture still open, and the MBIM service goes before the UsbHost it was built on. The
// timeline stops last so that it can record the teardown. After a completed Remove poweredOn_ is
// false and the removal is not repeated.
Machine::~Machine() {
    if (poweredOn_) {
        std::string reason;
        (void)Remove(false, &reason);
    }
    if (host_) {
        host_->Stop();
        host_->StopCapture();
    }
    mbimService_.reset();
    // The module may outlive the machine (the PCI bus keeps it): it lets go of the MBIM function.
    module_->PlugFunction(ModuleMbimChannels::kOutChannel, ModuleMbimChannels::kInChannel, nullptr);
    pelmark_test::ClientClosePair();
    glue::Shutdown();
    timeline_.Stop();
}

// Runs before the module is attached, so the faults are in place by the time the bus driver first
// talks to it.
void Machine::ApplyFaults() {
    for (const Fault& fault : config_.faults) {
        if (fault.name == "command-lost") {
            sim::CommandFault lost;
            lost.action = sim::CommandFault::Action::kLose;
            lost.count = int32_t(fault.value);
            module_->InjectCommandFault(lost);
        } else if (fault.name == "state-loss-d3") {
            module_->SetStateLossInD3(sim::wire::kStateReset);
        }
    }
}

bool Machine::PowerOn(std::string* reason) {
    pelmark_test::SetClientOptions(config_.client);
    ApplyFaults();
    plat::pci::Attach(kModemSlot, module_);
    timeline_.Note("machine", "modem module plugged into PCI slot 02:00.0");
    if (config_.child == ChildDriver::kWendrel) {
        // The host's USB stack attaches to the emulated controller once Wendrel starts it.
        module_->PlugFunction(ModuleMbimChannels::kOutChannel, ModuleMbimChannels::kInChannel, mbim_);
        host_ = std::make_unique<sim::host::UsbHost>();
        // Started ahead of the host so that the capture holds the first URBs of enumeration as
        // well.
        if (!config_.usbCapture.empty()) {
            if (!host_->StartCapture(config_.usbCapture)) {
                *reason = "the USB capture file " + config_.usbCapture + " cannot be written";
                return false;
            }
            timeline_.Note("machine", "USB capture written to " + config_.usbCapture);
        }
        // Without a socket the machine registers the class driver itself and tracks the bound one
        // in mbimDriver_; with one, MbimDriver asks the service instead.
        if (config_.mbimSocket.empty()) {
            sim::host::RegisterMbimClassDriver(
                *host_, {}, [this](const std::shared_ptr<sim::host::MbimClassDriver>& driver, bool bound) {
                    std::lock_guard<std::mutex> guard(mbimMutex_);
                    if (bound) {
                        mbimDriver_ = driver;
                    } else if (mbimDriver_ == driver) {
                        // An unbind that arrives after a newer driver was bound must not clear the
                        // newer one.
                        mbimDriver_.reset();
                    }
                });
        } else {
            mbimService_ = std::make_unique<sim::host::MbimHostService>(*host_, config_.mbimSocket);
        }
        host_->Start();
        glue::UseInfFiles({std::string(PCSIM_INF_DIR) + "/pelmark.inf", WENDREL_INF_PATH});
    } else {
        glue::RegisterDriver(pelmark_test::kClientService, pelmark_test::ClientDriverEntry);
        glue::UseInfFiles({std::string(PCSIM_INF_DIR) + "/pelmark.inf", TEST_CLIENT_INF_PATH});
    }
    glue::EnumerateBus();
    // Set before the wait, so that the destructor removes the devices even when the bus driver
    // never starts.
    poweredOn_ = true;
    if (!WaitStep(PelmarkStarted, kStepMs)) {
        *reason = "the bus driver did not start on the modem's PCI function";
        return false;
    }
    timeline_.Note("machine", "Pelmark started on the modem's PCI function");
    // Wendrel's driver key is made when its device is installed, in the module's boot (BootUntilUsb).
    if (config_.regFile.empty() || config_.child == ChildDriver::kWendrel) {
        return true;
    }
    return ImportRegistryFile(reason);
}

// The installation wrote the INF files' AddReg values; the user's file comes after it, and the device
// is restarted to read it.
bool Machine::ImportRegistryFile(std::string* reason) {
    // Marked before the load, so a machine attempts the import once, whether or not it succeeds.
    registryImported_ = true;
    std::string error;
    if (!plat::reg::LoadFile(config_.regFile, &error)) {
        *reason = "registry file " + config_.regFile + ": " + error;
        return false;
    }
    timeline_.Note("machine", "registry imported from " + config_.regFile);
    return RestartBusDriver(reason);
}

// Wendrel reads its driver key at device add, and the key exists only once the child's device was
// installed: the file is imported when Wendrel has started on it for the first time, and the device
// restarted with the bus driver's (a restart keeps an installed device's keys).
bool Machine::ImportRegistryFileAfterChildInstall() {
    if (config_.regFile.empty() || registryImported_) {
        return true;
    }
    std::string reason;
    // This boot only goes as far as Wendrel's start; if it fails, registryImported_ is still false
    // and a later call tries again.
    if (!Boot(WendrelStarted)) {
        reason = "Wendrel did not start on the child before the registry file's import";
    } else if (ImportRegistryFile(&reason)) {
        return true;
    }
    if (hopeless_.empty()) {
        hopeless_ = reason;
    }
    return false;
}

bool Machine::RestartBusDriver(std::string* reason) {
    const std::string instance = BusDriverInstance();
    if (instance.empty()) {
        *reason = "no bus driver device";
        return false;
    }
    pelmark_test::ClientClosePair();
    if (!glue::RemoveDevice(instance)) {
        *reason = "the removal of " + instance + " was refused";
        return false;
    }
    // The module stays in its slot, so this enumeration finds the same function again and the bus
    // driver starts anew on it.
    glue::EnumerateBus();
    timeline_.Note("machine", "bus driver restarted");
    if (!WaitStep(PelmarkStarted, kStepMs)) {
        *reason = "the bus driver did not start again";
        return false;
    }
    return true;
}

bool Machine::HasFault(const std::string& name) const {
    for (const Fault& fault : config_.faults) {
        if (fault.name == name) {
            return true;
        }
    }
    return false;
}

// Looks for a state that waiting cannot mend: a start failure of Pelmark or the test client, or a
// system error the scenario did not announce. A verdict is final, since hopeless_ is never cleared
// and later calls return at once.
bool Machine::CheckHopeless() {
    if (!config_.stopWhenHopeless) {
        return false;
    }
    if (!hopeless_.empty()) {
        return true;
    }
    for (const DeviceInfo& device : glue::Devices()) {
        // A device failed after its start (43) is restarted by the PnP manager; any other problem of
        // the modem's devices stays until something changes.
        bool modem = device.service == "Pelmark" || device.service == pelmark_test::kClientService;
        if (modem && device.problem != 0 && device.problem != kProblemFailedPostStart) {
            char text[64];
            std::snprintf(text, sizeof(text), " (problem %u)", device.problem);
            hopeless_ = "the PnP manager recorded a start failure of " + device.instance + text;
            return true;
        }
    }
    uint32_t status = uint32_t(module_->BarRead(0, sim::wire::kRegMhiStatus, 4));
    // A function that is gone or without power reads as all ones, which has the error bit set too,
    // so that value is no evidence of a system error.
    if (!expectModuleError_ && status != 0xFFFFFFFFu && (status & sim::wire::kStatusSysErr) != 0) {
        char text[96];
        std::snprintf(text, sizeof(text), "the module reports a system error (MHISTATUS 0x%08X)", status);
        hopeless_ = text;
        return true;
    }
    return false;
}

bool Machine::WaitStep(const std::function<bool()>& done, uint32_t timeoutMs) {
    // Widened before the multiplication: at ten ticks per microsecond kStepMs alone is
    // 6,000,000,000 ticks, more than 32 bits hold.
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    int64_t nextCheck = 0;
    // The condition is tested ahead of everything else, so a step that has already succeeded is
    // never reported as hopeless. The first hopeless check comes at once, further ones at least 20
    // ms apart.
    while (!done()) {
        int64_t now = plat::clock::Now();
        if (now >= nextCheck) {
            if (CheckHopeless()) {
                return false;
            }
            nextCheck = now + 20 * plat::clock::kTicksPerMillisecond;
        }
        if (now >= deadline) {
            return done();
        }
        plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
    }
    return true;
}

// The client's own wait does not run CheckHopeless, so with stopWhenHopeless it is called in
// slices of at most 20 ms with a check after each. A 50 ms timeout, if no other time passes, makes
// slices of 20, 20, 10 and 0 ms before it gives up.
bool Machine::WaitClient(const std::function<bool(const pelmark_test::ClientStatus&)>& done,
                         uint32_t timeoutMs) {
    if (!config_.stopWhenHopeless) {
        return pelmark_test::ClientWaitFor(done, timeoutMs);
    }
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    for (;;) {
        int64_t left = (deadline - plat::clock::Now()) / plat::clock::kTicksPerMillisecond;
        // Clamping at 0 matters once the deadline has passed: a negative remainder would turn into
        // a huge unsigned timeout.
        if (pelmark_test::ClientWaitFor(done, uint32_t(std::clamp<int64_t>(left, 0, 20)))) {
            return true;
        }
        if (CheckHopeless() || left <= 0) {
            return false;
        }
    }
}

bool Machine::WaitSettled(std::string* reason) {
    // The order counts: the command ring can also be empty before the channel starts are written,
    // so it is looked at only after the start has finished.
    if (!WaitMissionStarts(1, kStepMs)) {
        *reason = "mission mode's channels were not started";
        return false;
    }
    if (!WaitStep([this] { return CommandRingEmpty(); }, kStepMs)) {
        *reason = "the bus driver's commands did not complete";
        return false;
    }
    timeline_.Note("machine", "boot settled: channels started, commands completed");
    return true;
}

bool Machine::BootToMissionMode(std::string* reason) {
    if (config_.child == ChildDriver::kWendrel) {
        if (!BootUntilUsb([](const std::vector<sim::host::UsbDeviceInfo>& devices) {
                return WendrelStarted() && MissionModeDevice(devices);
            })) {
            *reason =
                !hopeless_.empty()
                    ? hopeless_
                    : "the module did not reach mission mode with Wendrel's device configured by the host";
            return false;
        }
        timeline_.Note("machine", "mission mode: Wendrel's USB device configured by the host");
        return true;
    }
    if (!Boot([] {
            pelmark_test::ClientStatus client = pelmark_test::ClientSnapshot();
            // Environment 2 is mission mode. The client either found it when it registered or was
            // told later; in the second case the last report decides, so an earlier 2 followed by
            // another value does not count.
            return client.bound && (client.environmentAtRegister == 2 ||
                                    (!client.reports.empty() && client.reports.back() == 2));
        })) {
        *reason =
            !hopeless_.empty() ? hopeless_ : "the module did not reach mission mode with the child bound";
        return false;
    }
    timeline_.Note("client", "child JX_UDE bound to the test client, mission mode reported");
    return true;
}

// The registry import may need a boot of its own, so it comes first; after that every poll notes
// USB changes on the timeline before it asks `done`.
bool Machine::BootUntilUsb(const std::function<bool(const std::vector<sim::host::UsbDeviceInfo>&)>& done) {
    if (!ImportRegistryFileAfterChildInstall()) {
        return false;
    }
    return Boot([&] {
        NoteUsb();
        return done(UsbDevices());
    });
}

// Polls about every 20 ms and plays the flashing tool between two looks at `reached`, which
// WaitStep has no place for. One limit of kStepMs covers all downloads together.
bool Machine::Boot(const std::function<bool()>& reached) {
    std::vector<uint8_t> image(64 * 1024);
    for (size_t i = 0; i < image.size(); i++) {
        // A fixed pattern that wraps at 256 (3, 10, 17, and byte 37 is 262, stored as 6), so each
        // run downloads the same image.
        image[i] = uint8_t(i * 7 + 3);
    }
    bool refuseFirst = false;
    for (const Fault& fault : config_.faults) {
        refuseFirst = refuseFirst || fault.name == "bhi-refuse";
    }
    int64_t deadline = plat::clock::Now() + int64_t(kStepMs) * plat::clock::kTicksPerMillisecond;
    unsigned downloads = 0;
    // After an accepted image the boot loader is given time to move on before it is offered another.
    int64_t nextDownload = 0;
    while (plat::clock::Now() < deadline) {
        if (CheckHopeless()) {
            return false;
        }
        if (reached()) {
            return true;
        }
        // While the module sits in its boot loader, a flashing tool hands it an image.
        IoctlResult info = Ioctl(Requestor::kAdministrator, kCodeBhiGetInfo, {}, 296);
        // Only a successful answer of the full 296 bytes counts as a module in its boot loader;
        // after any other answer this poll downloads nothing.
        if (info.status == 0 && info.information == 296 && plat::clock::Now() >= nextDownload) {
            uint32_t ee;
            std::memcpy(&ee, &info.output[0x28], sizeof(ee));
            std::vector<uint8_t> payload = image;
            if (refuseFirst && downloads == 0) {
                payload.resize(1);  // too short for the boot loader: refused
            }
            IoctlResult download = Ioctl(Requestor::kAdministrator, kCodeBhiDownload, payload, 0);
            downloads++;
            // A refused image leaves nextDownload alone, so the next poll can offer another. With
            // bhi-refuse that second offer is the full 64 KiB image.
            if (download.status == 0) {
                nextDownload = plat::clock::Now() + 30 * plat::clock::kTicksPerSecond;
            }
            char text[96];
            std::snprintf(text, sizeof(text), "boot image of %zu bytes downloaded in EE %u: status 0x%08X",
                          payload.size(), ee, uint32_t(download.status));
            timeline_.Note("machine", text);
        }
        plat::clock::SleepFor(20 * plat::clock::kTicksPerMillisecond);
    }
    return reached();
}

bool Machine::LoopData(unsigned count, size_t size, std::string* reason, bool reopen, bool reset) {
    MHI_STATUS status;
    if (reopen || !pelmark_test::ClientPairOpen()) {
        bool wasOpen = pelmark_test::ClientPairOpen();
        pelmark_test::ClientClosePair(reset);
        // A reset channel is started again by the driver, and closing it forgets that START: the
        // channels are opened anew once the driver is done with its commands, or the first doorbell
        // could reach the module while the START is still on its way.
        if (wasOpen && reset && !WaitStep([this] { return CommandRingEmpty(); }, kStepMs)) {
            *reason = "the bus driver's commands after the channel resets did not complete";
            return false;
        }
        // Receive buffers big enough for every unit any scenario sends.
        status = pelmark_test::ClientOpenPair(100, 101, 16, 65535);
        if (status != MHI_STATUS_SUCCESS) {
            *reason = "channels 100/101 not opened: " + std::to_string(status);
            return false;
        }
    }
    if (size > 65535) {
        *reason = "units of more than 65535 bytes do not fit one receive buffer";
        return false;
    }
    (void)pelmark_test::ClientTakeReceived();
    // The counter runs on across calls, so arrivals are counted from here. The line above drops
    // units left from earlier, which keeps received[0] the first unit of this run.
    uint64_t baseline = pelmark_test::ClientSnapshot().receivesCompleted;
    std::vector<std::vector<uint8_t>> sent;
    for (unsigned u = 0; u < count; u++) {
        std::vector<uint8_t> unit(size);
        for (size_t i = 0; i < size; i++) {
            // Each unit starts 31 higher than the one before (unit 1 at 31, unit 9 at 279, stored
            // as 23), so among up to 256 non-empty units a swapped pair shows up as changed data.
            unit[i] = uint8_t(u * 31 + i);
        }
        status = pelmark_test::ClientSend(unit);
        if (status != MHI_STATUS_SUCCESS) {
            *reason = "transfer not queued on channel 100: " + std::to_string(status);
            return false;
        }
        sent.push_back(std::move(unit));
    }
    bool arrived = WaitClient(
        [&](const pelmark_test::ClientStatus& s) { return s.receivesCompleted >= baseline + count; },
        kStepMs);
    std::vector<std::vector<uint8_t>> received = pelmark_test::ClientReceived();
    if (!arrived || received.size() < count) {
        *reason =
            "only " + std::to_string(received.size()) + " of " + std::to_string(count) + " units came back";
        return false;
    }
    for (unsigned u = 0; u < count; u++) {
        if (received[u] != sent[u]) {
            *reason = "unit " + std::to_string(u) + " came back changed";
            return false;
        }
    }
    timeline_.Note("client", "looped " + std::to_string(count) + " units of " + std::to_string(size) +
                                 " bytes through channels 100/101");
    return true;
}

// Compares the read and write positions that the bus driver reports at offsets 32 and 36; equal
// means nothing is outstanding. A request that fails or answers short counts as not empty, so the
// waits built on it go on polling.
bool Machine::CommandRingEmpty() {
    IoctlResult ring = Ioctl(Requestor::kKernel, kCodeGetCommandRing, {}, 48);
    if (ring.status != 0 || ring.output.size() != 48) {
        return false;
    }
    uint32_t read;
    uint32_t write;
    std::memcpy(&read, &ring.output[32], sizeof(read));
    std::memcpy(&write, &ring.output[36], sizeof(write));
    return read == write;
}

bool Machine::Suspend(std::string* reason, bool hibernate) {
    std::atomic<bool> m3{false};
    // Hooked before the sleep begins, since the module may enter M3 while SystemSleep is still
    // running. The flag is atomic because the hook can run on another thread.
    int hook = module_->AddHook(
        sim::HookPoint::kStateEntered, kMhiStateM3, [&](sim::ModemModule&) { m3 = true; }, true);
    timeline_.Note("machine", hibernate ? "system hibernation (S4)" : "system sleep (S3)");
    bool slept = glue::SystemSleep(hibernate);
    bool reached = slept && WaitStep([&] { return m3.load(); }, kStepMs);
    // The hook refers to a local flag, so it is taken off on success and failure alike before the
    // function returns.
    module_->RemoveHook(hook);
    if (!reached) {
        *reason = slept ? "the module did not enter M3" : "the system did not sleep";
        return false;
    }
    timeline_.Note("machine", "module in M3, function in D3");
    return true;
}

bool Machine::Resume(std::string* reason) {
    std::atomic<bool> m0{false};
    // Same scheme as in Suspend, with M0 hooked before the wake-up.
    int hook = module_->AddHook(
        sim::HookPoint::kStateEntered, kMhiStateM0, [&](sim::ModemModule&) { m0 = true; }, true);
    timeline_.Note("machine", "system resume (S0)");
    bool woke = glue::SystemWake();
    bool reached = woke && WaitStep([&] { return m0.load(); }, kStepMs);
    module_->RemoveHook(hook);
    if (!reached) {
        *reason = woke ? "the module did not return to M0" : "the system did not resume";
        return false;
    }
    timeline_.Note("machine", "module back in M0, function in D0");
    return true;
}

// Both ways end with the slot empty and wait until neither a started Pelmark nor a child node is
// left. In the orderly way the device goes first and the module leaves the slot last; in a
// surprise removal the module vanishes first and the enumeration finds it missing.
bool Machine::Remove(bool surprise, std::string* reason) {
    pelmark_test::ClientClosePair();
    if (surprise) {
        timeline_.Note("machine", "modem module pulled from its slot");
        // A pulled module has no power: work it had queued (a doorbell rung just before) reaches no
        // host memory, which the bus driver frees as the device goes.
        module_->SetPresence(sim::Presence::kGone);
        plat::pci::Detach(kModemSlot);
        glue::EnumerateBus();
    } else {
        for (const DeviceInfo& device : glue::Devices()) {
            if (device.service == "Pelmark" && !glue::RemoveDevice(device.instance)) {
                *reason = "the removal of " + device.instance + " was refused";
                return false;
            }
        }
        glue::WaitIdle();
        plat::pci::Detach(kModemSlot);
    }
    // Cleared before the wait, so the destructor does not try a second removal if this one times
    // out; a refused removal has returned earlier with the flag still set.
    poweredOn_ = false;
    if (!WaitStep([] { return !PelmarkStarted() && !ChildPresent(); }, kStepMs)) {
        *reason = "the modem's devices were not removed";
        return false;
    }
    timeline_.Note("machine", "modem devices removed");
    return true;
}

bool Machine::RestartWithDeviceValues(const std::vector<DeviceValue>& values, std::string* reason) {
    const std::string instance = BusDriverInstance();
    if (instance.empty()) {
        *reason = "no bus driver device";
        return false;
    }
    std::string key =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters";
    for (const DeviceValue& value : values) {
        plat::reg::Value data;
        data.type = value.type;
        size_t width = value.type == plat::reg::kQword ? 8 : 4;
        // Registry numbers are stored low byte first: 0x0102 as a REG_DWORD becomes 02 01 00 00.
        // Any type but REG_QWORD gets 4 bytes.
        for (size_t i = 0; i < width; i++) {
            data.data.push_back(uint8_t(value.value >> (8 * i)));
        }
        // Written before the restart; the device's key outlasts its removal in RestartBusDriver,
        // so the new start reads the values.
        plat::reg::SetValue(key, value.name, data);
    }
    timeline_.Note("machine", "device values written");
    return RestartBusDriver(reason) && BootToMissionMode(reason);
}

IoctlResult Machine::Ioctl(Requestor requestor, uint32_t code, const std::vector<uint8_t>& input,
                           uint32_t outputLength) {
    IoctlResult result;
    result.status =
        glue::Ioctl(kControlLink, requestor, code, input, outputLength, &result.output, &result.information);
    // Cuts the buffer to the bytes reported as returned, so CommandRingEmpty can tell a complete
    // answer by its size. It only shortens the buffer, never extends it.
    if (result.output.size() > result.information) {
        result.output.resize(size_t(result.information));
    }
    return result;
}

std::vector<DeviceInfo> Machine::Devices() {
    return glue::Devices();
}

bool Machine::WaitChildBound(uint32_t timeoutMs) {
    return WaitClient([](const pelmark_test::ClientStatus& s) { return s.bound; }, timeoutMs);
}

bool Machine::WaitChildGone(uint32_t timeoutMs) {
    return WaitStep([] { return !ChildPresent(); }, timeoutMs);
}

// Derived from the trace text, so rewording either message in the bus driver would break the count
// and the waits on it. To wait for a further start, take the count first: with 2 so far, wait for
// 3.
size_t Machine::MissionStarts() {
    size_t count = 0;
    for (const plat::trace::Line& line : plat::trace::Snapshot()) {
        // The control-signal channels opened with fresh receives, or found open with theirs outstanding.
        if (line.component == "pelmark" &&
            (line.text.find("control-signal channels ready") != std::string::npos ||
             line.text.find("control signals: receives still outstanding") != std::string::npos)) {
            count++;
        }
    }
    return count;
}

bool Machine::WaitMissionStarts(size_t count, uint32_t timeoutMs) {
    return WaitStep([&] { return MissionStarts() >= count; }, timeoutMs);
}

bool Machine::WaitCommandsHandled(uint32_t timeoutMs) {
    return WaitStep([this] { return CommandRingEmpty(); }, timeoutMs);
}

size_t Machine::ReportIndex(uint32_t value, size_t after) {
    std::vector<uint32_t> reports = pelmark_test::ClientSnapshot().reports;
    for (size_t i = after; i < reports.size(); i++) {
        if (reports[i] == value) {
            return i;
        }
    }
    return SIZE_MAX;
}

size_t Machine::ReportCount() {
    return pelmark_test::ClientSnapshot().reports.size();
}

bool Machine::WaitReport(uint32_t value, uint32_t timeoutMs, size_t after) {
    // Take `after` from ReportCount before causing the report, or an older one with the same value
    // ends the wait at once. Later reports do not hide a match, unlike in BootToMissionMode.
    return WaitClient(
        [&](const pelmark_test::ClientStatus& s) {
            for (size_t i = after; i < s.reports.size(); i++) {
                if (s.reports[i] == value) {
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

std::vector<sim::host::UsbDeviceInfo> Machine::UsbDevices() {
    if (!host_) {
        return {};
    }
    host_->WaitIdle();
    return host_->Devices();
}

// The caller shares ownership, so the driver object stays alive even if the host unbinds it
// meanwhile.
std::shared_ptr<sim::host::MbimClassDriver> Machine::MbimDriver() {
    if (mbimService_) {
        return mbimService_->Driver();
    }
    std::lock_guard<std::mutex> guard(mbimMutex_);
    return mbimDriver_;
}

bool Machine::WaitMbimUp(uint32_t timeoutMs) {
    using State = sim::host::MbimClassDriver::State;
    // Kept outside the lambda so that the verdict rests on the last state polled; having no driver
    // bound counts as not yet up, and the wait goes on.
    State state = State::kUnbound;
    // A start-up that failed stays failed: the wait ends there too.
    (void)WaitStep(
        [&] {
            auto driver = MbimDriver();
            state = driver != nullptr ? driver->GetState() : State::kUnbound;
            return state == State::kUp || state == State::kFailed;
        },
        timeoutMs);
    return state == State::kUp;
}

bool Machine::WaitUsb(const std::function<bool(const std::vector<sim::host::UsbDeviceInfo>&)>& done,
                      uint32_t timeoutMs) {
    return WaitStep(
        [&] {
            NoteUsb();
            return done(UsbDevices());
        },
        timeoutMs);
}

// Exists from construction on, but PowerOn plugs it into the module only with Wendrel.
sim::MbimFunction& Machine::mbim() {
    return mbim_->function();
}

bool Machine::WaitMbimServed(std::string* reason) {
    if (!mbimService_) {
        *reason = "the class driver's MBIM stream is not served";
        return false;
    }
    if (!WaitStep([this] { return mbimService_->WaitUp(20); }, kStepMs)) {
        *reason = "the MBIM class driver did not start on Wendrel's function";
        return false;
    }
    timeline_.Note("host", "MBIM class driver up, its message stream served at " + mbimService_->path());
    return true;
}

void Machine::InjectSystemError() {
    // Announced before the injection, or CheckHopeless could take the error for a failure of the
    // run. It stays so until ExpectModuleError(false).
    expectModuleError_ = true;
    timeline_.Note("machine", "system error injected: the module's firmware starts again");
    module_->InjectSysErr();
    mbim_->Restart();
}

size_t Machine::TraceCount(const std::string& component, const std::string& text) {
    size_t count = 0;
    for (const plat::trace::Line& line : plat::trace::Snapshot()) {
        if (line.component == component && line.text.find(text) != std::string::npos) {
            count++;
        }
    }
    return count;
}

// Describes all devices in one text and compares it with the last one noted, so the frequent polls
// add lines only on a change. If one device changes, the lines of all present devices are written
// again.
void Machine::NoteUsb() {
    std::string state;
    for (const sim::host::UsbDeviceInfo& device : UsbDevices()) {
        char text[200];
        const char* what = device.state == sim::host::UsbDeviceInfo::State::Configured  ? "configured"
                           : device.state == sim::host::UsbDeviceInfo::State::Failed    ? "failed"
                           : device.state == sim::host::UsbDeviceInfo::State::Suspended ? "suspended"
                                                                                        : "enumerating";
        const std::vector<uint8_t>& config = device.configurationDescriptor;
        // Byte 4 is the class in the device descriptor and the interface count in the
        // configuration descriptor. Where a descriptor is too short to have it, 0 is shown.
        std::snprintf(
            text, sizeof(text),
            "USB device on bus %u port %u %s: class %02X, configuration of %zu bytes, %u interfaces",
            device.bus, device.port, what,
            device.deviceDescriptor.size() > 4 ? device.deviceDescriptor[4] : 0, config.size(),
            config.size() > 4 ? config[4] : 0);
        std::string line = text;
        if (!device.failure.empty()) {
            line += " (" + device.failure + ")";
        }
        for (const std::string& driver : device.boundDrivers) {
            line += "; class driver " + driver + " bound";
        }
        state += line + "\n";
    }
    if (state == usbNoted_) {
        return;
    }
    usbNoted_ = state;
    // Reached only after a device has been noted, as usbNoted_ starts out empty: this line
    // therefore means that the last device went away.
    if (state.empty()) {
        timeline_.Note("host", "no USB device");
        return;
    }
    size_t start = 0;
    while (start < state.size()) {
        size_t end = state.find('\n', start);
        timeline_.Note("host", state.substr(start, end - start));
        start = end + 1;
    }
}

bool Machine::CheckNoLeaks(std::string* reason) {
    // The platform is shut down before counting, so memory the drivers hold while they run is not
    // taken for a leak. Nothing that needs the drivers can follow this call.
    glue::Shutdown();
    size_t blocks = glue::PoolBlocks(kPelmarkPoolTag);
    if (blocks != 0) {
        *reason = std::to_string(blocks) + " pool blocks of Pelmark still allocated";
        return false;
    }
    blocks = glue::PoolBlocks(kWendrelPoolTag) + glue::PoolBlocks(kWendrelBulkTag);
    if (blocks != 0) {
        *reason = std::to_string(blocks) + " pool blocks of Wendrel still allocated";
        return false;
    }
    // Recorded DMA faults fail the check as well, even when every pool block was freed.
    std::vector<plat::phys::Fault> faults = plat::phys::Faults();
    if (!faults.empty()) {
        *reason = std::to_string(faults.size()) + " DMA faults recorded";
        return false;
    }
    timeline_.Note("machine", "no pool or DMA leaks after removal");
    return true;
}

}  // namespace sim::machine
