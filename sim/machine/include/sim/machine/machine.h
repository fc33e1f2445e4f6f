// One simulated PC: the modem module on its PCI slot, the platform's PnP, power and I/O managers with
// the INF files of Pelmark and its test client, the registry, and a timeline of what happened. The
// runner (pcsim) and the system tests build one, start it and drive scenarios on it. Members are called
// from one controlling thread; the timeline may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/options.h"
#include "sim/machine/timeline.h"
#include "sim/host/mbim_host_service.h"
#include "sim/host/usb_host.h"
#include "sim/mbim/mbim_function.h"
#include "sim/module/modem_module.h"
#include "test_client.h"

namespace sim::host {
class MbimClassDriver;
}

namespace sim::machine {

// Generous limits in platform milliseconds for each step of a scenario.
constexpr uint32_t kStepMs = 600000;

// The driver bound to the bus driver's child JX_UDE: Pelmark's test client (Pelmark's own tests), or
// Wendrel with the host's USB stack above it (the runner's scenarios).
enum class ChildDriver { kTestClient, kWendrel };

struct MachineConfig {
    sim::ModuleParams module;
    std::string regFile;
    std::vector<Fault> faults;
    bool verbose = false;
    FILE* out = nullptr;  // timeline output (nullptr: recorded only)
    pelmark_test::ClientOptions client;
    // Every wait of a step also ends, at once and with the reason, when the step cannot succeed any
    // more: the PnP manager recorded a start failure of the modem's devices, or the module reports a
    // system error that the scenario did not cause (see ExpectModuleError).
    bool stopWhenHopeless = false;
    ChildDriver child = ChildDriver::kTestClient;
    // With Wendrel: where the host's MBIM class driver serves the message stream of the function it
    // drives (the path HKLM\HARDWARE\Simulation\MBIM "Socket" names for the Mobile Broadband API);
    // empty: the class driver is not served to anybody.
    std::string mbimSocket;
    // With Wendrel: a usbmon capture (pcap) of every URB on the host's buses, written to this file.
    std::string usbCapture;
};

class ModuleMbimChannels;

// A device node of the PnP manager's tree.
struct DeviceInfo {
    std::string instance;  // instance path
    std::vector<std::string> hardwareIds;
    std::string service;  // the function driver's service, empty when none is installed
    bool started = false;
    uint32_t problem = 0;  // the PnP manager's problem code (CM_PROB_*) of a device that failed, else 0
};

// The answer to an I/O control request.
struct IoctlResult {
    int32_t status = 0;  // an NTSTATUS
    uint64_t information = 0;
    std::vector<uint8_t> output;  // the first `information` bytes of the output buffer
};

class Machine {
  public:
    // The module's slot on the PCI bus.
    static constexpr plat::pci::Address kModemSlot{2, 0, 0};

    explicit Machine(MachineConfig config);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    sim::ModemModule& module() { return *module_; }
    // With Wendrel: the module's MBIM function, served behind its MHI channels 12/13 and reached only
    // through them.
    sim::MbimFunction& mbim();
    Timeline& timeline() { return timeline_; }

    // Plugs the module, installs the INF files and enumerates the bus. A registry file is imported
    // once the drivers are installed, and the bus driver's device restarted to read it, so that its
    // values win over those of the INF files' AddReg, as after a user's edit and a restart. With
    // Wendrel on the child that is after the child's installation, which the module's boot brings: the
    // first boot step imports the file then. False with `reason` when the bus driver did not start.
    bool PowerOn(std::string* reason);
    // Downloads a boot image through the boot host interface whenever the module sits in PBL or EDL,
    // until it reaches mission mode (AMSS) with child "JX_UDE" bound to the test client.
    bool BootToMissionMode(std::string* reason);
    // With Wendrel: the same boot (images downloaded while the module sits in its boot loader) until
    // `done` holds for the USB devices the host sees; false when it did not within a step.
    bool BootUntilUsb(const std::function<bool(const std::vector<sim::host::UsbDeviceInfo>&)>& done);
    // Loops `count` units of `size` bytes through channels 100/101 of the test client. With `reopen`
    // (or when they are not open) the pair is closed and opened anew first, with fresh receives; the
    // channels are reset before they are closed unless a re-initialisation has reset them (`reset`).
    bool LoopData(unsigned count, size_t size, std::string* reason, bool reopen = false, bool reset = true);
    // System sleep (S3, or S4 with `hibernate`: the bus driver's device in D3, the module in M3) and
    // resume (D0 and M0).
    bool Suspend(std::string* reason, bool hibernate = false);
    bool Resume(std::string* reason);
    // Writes numbers into the bus driver's device key (name, registry type, value; the type's width is
    // the value's: REG_DWORD 4 bytes, REG_QWORD 8), then removes and re-enumerates its device so that
    // it starts again and reads them, and boots to mission mode.
    struct DeviceValue {
        std::string name;
        uint32_t type;
        uint64_t value;
    };
    bool RestartWithDeviceValues(const std::vector<DeviceValue>& values, std::string* reason);
    // Removes the modem's device (surprise: the function vanished from the bus first).
    bool Remove(bool surprise, std::string* reason);
    // Sends an I/O control request to "\??\ViZurOra" as `requestor`.
    IoctlResult Ioctl(Requestor requestor, uint32_t code, const std::vector<uint8_t>& input,
                      uint32_t outputLength);

    // The PnP manager's device nodes.
    std::vector<DeviceInfo> Devices();

    // Waits (platform time) for the child to be bound to the test client, or to be gone.
    bool WaitChildBound(uint32_t timeoutMs);
    bool WaitChildGone(uint32_t timeoutMs);
    // Status reports the test client has received so far, and a wait for the report `value` among
    // those after the first `after`.
    size_t ReportCount();
    // How often the bus driver has finished starting mission mode's channels: its last step opens the
    // control-signal channels (or finds them open, after M3). A client that resets its channels waits
    // for the start to finish.
    size_t MissionStarts();
    bool WaitMissionStarts(size_t count, uint32_t timeoutMs);
    bool WaitReport(uint32_t value, uint32_t timeoutMs, size_t after = 0);
    // The index of the first report `value` among those after the first `after` (SIZE_MAX: none).
    size_t ReportIndex(uint32_t value, size_t after);
    // Waits (platform time) until every command the bus driver wrote has been completed and handled:
    // no channel has a START, STOP or RESET outstanding.
    bool WaitCommandsHandled(uint32_t timeoutMs);
    // With Wendrel: the USB devices the host sees, and a wait (platform time) until `done` holds for them.
    std::vector<sim::host::UsbDeviceInfo> UsbDevices();
    // With Wendrel: the host's MBIM class driver bound to the device now (nullptr when none is).
    std::shared_ptr<sim::host::MbimClassDriver> MbimDriver();
    // With Wendrel: waits (platform time) until a class driver is bound and has started the function;
    // false at once when its start-up failed.
    bool WaitMbimUp(uint32_t timeoutMs);
    bool WaitUsb(const std::function<bool(const std::vector<sim::host::UsbDeviceInfo>&)>& done,
                 uint32_t timeoutMs);
    // With Wendrel and an MBIM socket: waits until the class driver has started on the function and
    // serves its stream; false with `reason` when it did not within a step.
    bool WaitMbimServed(std::string* reason);
    // A system error of the module while the host is using it: its firmware starts again, with the
    // MBIM function closed and at its power-on level.
    void InjectSystemError();
    // Trace lines of a component that contain `text`, so far.
    size_t TraceCount(const std::string& component, const std::string& text);
    // Leaks of the drivers' pool and of physical memory after everything was removed.
    bool CheckNoLeaks(std::string* reason);
    // Waits until the boot has settled: mission mode's channels started and every command the bus
    // driver wrote completed and handled, so that what a tool reads then does not vary from run to run.
    bool WaitSettled(std::string* reason);

    // Whether the run was configured with the fault `name`.
    bool HasFault(const std::string& name) const;
    // The scenario is about to make the module report a system error itself (stopWhenHopeless).
    void ExpectModuleError(bool expected) { expectModuleError_ = expected; }
    // Why the steps could not succeed any more, once a wait found that out; empty before.
    const std::string& Hopeless() const { return hopeless_; }

  private:
    void ApplyFaults();
    // Records in hopeless_ (and returns true) when a step cannot succeed any more. Checked by the
    // waits with stopWhenHopeless, every few milliseconds of platform time.
    bool CheckHopeless();
    // Waits (platform time) for `done`, ending early when CheckHopeless finds the step hopeless.
    bool WaitStep(const std::function<bool()>& done, uint32_t timeoutMs);
    // The same for a condition on the test client's status.
    bool WaitClient(const std::function<bool(const pelmark_test::ClientStatus&)>& done, uint32_t timeoutMs);
    // Removes the bus driver's device and enumerates the bus, so that it starts anew.
    bool RestartBusDriver(std::string* reason);
    // Imports the registry file, and restarts the bus driver's device (its child with it) to read it.
    bool ImportRegistryFile(std::string* reason);
    // With Wendrel: boots until Wendrel's device was installed and started, then imports the registry
    // file (once per machine). False with hopeless_ set when that failed.
    bool ImportRegistryFileAfterChildInstall();
    // Downloads boot images whenever the module sits in PBL or EDL until `reached` holds (a step at most).
    bool Boot(const std::function<bool()>& reached);
    // Every command the bus driver wrote has been completed and handled (IOCTL_MHI_GET_COMMAND_RING).
    bool CommandRingEmpty();

    // Notes what the host sees of the emulated device (each configured device once per change).
    void NoteUsb();

    MachineConfig config_;
    Timeline timeline_;
    std::unique_ptr<sim::host::UsbHost> host_;
    std::unique_ptr<sim::host::MbimHostService> mbimService_;
    std::mutex mbimMutex_;
    std::shared_ptr<sim::host::MbimClassDriver> mbimDriver_;
    std::string usbNoted_;
    std::shared_ptr<sim::ModemModule> module_;
    std::shared_ptr<ModuleMbimChannels> mbim_;
    bool poweredOn_ = false;
    bool registryImported_ = false;
    bool expectModuleError_ = false;
    std::string hopeless_;
};

// Runs a scenario by name on a new machine, its timeline on `out`. Returns 0 when its end state was
// reached, else 1 with the reason on `err`.
int RunScenario(const RunnerOptions& options, FILE* out, FILE* err);
// The diag subcommand: boots the PC, waits for the boot to settle, sends the request and prints the
// answer on `out`; a failure to get there goes to `err` (exit status 1), as does a failed request.
int RunDiag(const RunnerOptions& options, FILE* out, FILE* err);

}  // namespace sim::machine
