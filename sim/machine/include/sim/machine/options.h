// The runner's command line: `pcsim [--scenario NAME] [--reg FILE] [--time-scale X] [--fault F]...
// [--verbose] [radio options]` and `pcsim diag [--as admin|user|kernel] CODE [--in TEXT] [--out BYTES] ...`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::machine {

enum class Requestor { kKernel, kAdministrator, kUser };

// A fault to inject, as named on the command line ("name" or "name=value").
struct Fault {
    std::string name;
    uint32_t value = 0;
    bool hasValue = false;
};

// Variants of the radio scenario: the machine's firmware settings and what happens once the radio is on.
struct RadioOptions {
    bool marker = true;             // the SMBIOS carries the FCC-mode marker
    bool supportedPlatform = true;  // the SMBIOS names a laptop of the supported table
    bool verifyGiven = false;       // SupportVerifyPlatform written (else absent)
    uint32_t verify = 1;
    bool modemReset = false;     // the modem resets once the level is 1
    bool suspendResume = false;  // the PC sleeps and resumes once the level is 1
    bool sysErr = false;         // a system error of the module during MBIM traffic
};

struct RunnerOptions {
    bool diag = false;
    std::string scenario = "boot";
    std::string regFile;  // a .reg file imported before the PC starts
    double timeScale = 1.0;
    bool timeScaleGiven = false;
    std::vector<Fault> faults;
    bool verbose = false;
    RadioOptions radio;
    bool radioOptionGiven = false;
    std::string usbCapture;  // --usb-capture: a usbmon capture of the host's USB buses, written here
    // diag: the control code (a number or an IOCTL_ name), the requestor, the input bytes (text as
    // given; "hex:" introduces hexadecimal bytes) and the output buffer size.
    Requestor requestor = Requestor::kAdministrator;
    std::string code;
    std::string input;
    uint32_t outputLength = 0;  // with outputLengthGiven; else the size the code answers with
    bool outputLengthGiven = false;
    bool help = false;  // --help or -h: print the usage, run nothing
};

// The scenarios the runner knows.
const std::vector<std::string>& ScenarioNames();
// The faults --fault accepts, with whether each takes a value.
struct FaultInfo {
    const char* name;
    bool takesValue;
    const char* help;
};
const std::vector<FaultInfo>& FaultNames();

// Parses argv. False with `error` for anything it does not understand. --help or -h anywhere sets
// `help` and ends the parse successfully.
bool ParseArguments(int argc, const char* const* argv, RunnerOptions* options, std::string* error);
std::string Usage();

// The bytes of a diag input: "hex:0a0b..." as hexadecimal, anything else as its own characters.
bool ParseInputBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace sim::machine
