// One simulated PC: the modem module on its PCI slot, the platform's PnP, power and I/O managers with
// the INF files of Pelmark and its test client, the registry, and a timeline of what happened. The
// runner (pcsim) and the system tests build one, start it and drive scenarios on it. Members are called
// from one controlling thread; the timeline may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/options.h"
#include "sim/machine/timeline.h"
#include "sim/module/modem_module.h"
#include "test_client.h"

namespace sim::machine {

// Generous limits in platform milliseconds for each step of a scenario.
constexpr uint32_t kStepMs = 600000;

struct MachineConfig {
    sim::ModuleParams module;
    std::string regFile;
    std::vector<Fault> faults;
    bool verbose = false;
    FILE* out = nullptr;  // timeline output (nullptr: recorded only)
    pelmark_test::ClientOptions client;
};

// A device node of the PnP manager's tree.
struct DeviceInfo {
    std::string instance;  // instance path
    std::vector<std::string> hardwareIds;
    std::string service;  // the function driver's service, empty when none is installed
    bool started = false;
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
    Timeline& timeline() { return timeline_; }

    // Plugs the module, imports the registry file, installs the INF files and enumerates the bus.
    // False with `reason` when the bus driver did not start.
    bool PowerOn(std::string* reason);
    // Downloads a boot image through the boot host interface whenever the module sits in PBL or EDL,
    // until it reaches mission mode (AMSS) with child "JX_UDE" bound to the test client.
    bool BootToMissionMode(std::string* reason);
    // Loops `count` units of `size` bytes through channels 100/101 of the test client. With `reopen`
    // (or when they are not open) the pair is closed and opened anew first, with fresh receives; the
    // channels are reset before they are closed unless a re-initialisation has reset them (`reset`).
    bool LoopData(unsigned count, size_t size, std::string* reason, bool reopen = false, bool reset = true);
    // System sleep (S3: D3 and M3) and resume (D0 and M0).
    bool Suspend(std::string* reason);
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
    // Waits (platform time) until every command the bus driver wrote has been completed and handled:
    // no channel has a START, STOP or RESET outstanding.
    bool WaitCommandsHandled(uint32_t timeoutMs);
    // Leaks of the drivers' pool and of physical memory after everything was removed.
    bool CheckNoLeaks(std::string* reason);

  private:
    void ApplyFaults();
    // Every command the bus driver wrote has been completed and handled (IOCTL_MHI_GET_COMMAND_RING).
    bool CommandRingEmpty();

    MachineConfig config_;
    Timeline timeline_;
    std::shared_ptr<sim::ModemModule> module_;
    bool poweredOn_ = false;
};

// Runs a scenario by name on a new machine. Returns 0 when its end state was reached, else 1 with the
// reason printed.
int RunScenario(const RunnerOptions& options, FILE* out);
// The diag subcommand: boots the PC, sends the request and prints the answer.
int RunDiag(const RunnerOptions& options, FILE* out);

}  // namespace sim::machine
