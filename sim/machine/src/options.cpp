// Command-line parsing of the runner.
#include "sim/machine/options.h"

#include <cstdlib>
#include <cstring>

namespace sim::machine {

const std::vector<std::string>& ScenarioNames() {
    static const std::vector<std::string> names = {"boot",        "switch",  "usb-syserr", "usb-suspend",
                                                   "client-boot", "suspend", "syserr",     "linkdown",
                                                   "removal",     "radio"};
    return names;
}

// The flag in each entry decides whether ParseFault demands "=VALUE" or refuses it, and whether
// Usage shows "=N" after the name.
const std::vector<FaultInfo>& FaultNames() {
    static const std::vector<FaultInfo> faults = {
        {"ready-late", true, "READY that many milliseconds after reset"},
        {"ready-never", false, "the module never reports READY"},
        {"reset-stuck", false, "MHICTRL RESET never clears"},
        {"command-lost", true, "the completions of that many commands are lost"},
        {"bhi-refuse", false, "the boot loader refuses the first image"},
        {"state-loss-d3", false, "the module loses its MHI state in D3"},
    };
    return faults;
}

namespace {

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. The
// whole text must be consumed, so "12ms" fails. Numbers too large for strtoull come back as its
// maximum and fail the 32-bit limit as well. *value is written only on success.
bool ParseUnsigned(const std::string& text, uint32_t* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    size_t equals = text.find('=');
    // Without '=' the position is npos, and substr(0, npos) takes the whole text as the name.
    fault->name = text.substr(0, equals);
    for (const FaultInfo& info : FaultNames()) {
        if (fault->name != info.name) {
            continue;
        }
        // Both sides are booleans, so this catches the two mismatches at once: "ready-late"
        // without a value and "ready-never=5" with one. "ready-late=" gets past here and fails in
        // ParseUnsigned, which refuses empty text.
        if (info.takesValue != (equals != std::string::npos)) {
            *error = "fault " + fault->name + (info.takesValue ? " needs =VALUE" : " takes no value");
            return false;
        }
        if (info.takesValue) {
            if (!ParseUnsigned(text.substr(equals + 1), &fault->value)) {
                *error = "fault " + fault->name + ": not a number: " + text.substr(equals + 1);
                return false;
            }
            fault->hasValue = true;
        }
        return true;
    }
    *error = "unknown fault: " + fault->name;
    return false;
}

}  // namespace

bool ParseArguments(int argc, const char* const* argv, RunnerOptions* options, std::string* error) {
    int i = 1;
    if (argc > 1 && std::strcmp(argv[1], "diag") == 0) {
        options->diag = true;
        i = 2;
    }
    auto next = [&](const char* flag, std::string* value) {
        if (i + 1 >= argc) {
            *error = std::string(flag) + " needs a value";
            return false;
        }
        *value = argv[++i];
        return true;
    };
    for (int h = 1; h < argc; h++) {
        if (std::strcmp(argv[h], "--help") == 0 || std::strcmp(argv[h], "-h") == 0) {
            options->help = true;
            return true;
        }
    }
    for (; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--scenario" && !options->diag) {
            if (!next("--scenario", &value)) {
                return false;
            }
            bool known = false;
            for (const std::string& name : ScenarioNames()) {
                known = known || name == value;
            }
            if (!known) {
                *error = "unknown scenario: " + value;
                return false;
            }
            options->scenario = value;
        } else if (arg == "--reg") {
            if (!next("--reg", &options->regFile)) {
                return false;
            }
        } else if (arg == "--time-scale") {
            if (!next("--time-scale", &value)) {
                return false;
            }
            char* end = nullptr;
            double scale = std::strtod(value.c_str(), &end);
            if (end == nullptr || *end != '\0' || !(scale > 0.0) || scale > 1000.0) {
                *error = "--time-scale needs a number above 0 and at most 1000: " + value;
                return false;
            }
            options->timeScale = scale;
            options->timeScaleGiven = true;
        } else if (arg == "--fault") {
            Fault fault;
            if (!next("--fault", &value) || !ParseFault(value, &fault, error)) {
                return false;
            }
            options->faults.push_back(fault);
        } else if (!options->diag && arg == "--no-marker") {
            options->radio.marker = false;
            options->radioOptionGiven = true;
        } else if (!options->diag && arg == "--unsupported-platform") {
            options->radio.supportedPlatform = false;
            options->radioOptionGiven = true;
        } else if (!options->diag && arg == "--verify-platform") {
            if (!next("--verify-platform", &value) || !ParseUnsigned(value, &options->radio.verify)) {
                *error = "--verify-platform needs a number";
                return false;
            }
            options->radio.verifyGiven = true;
            options->radioOptionGiven = true;
        } else if (!options->diag && arg == "--modem-reset") {
            options->radio.modemReset = true;
            options->radioOptionGiven = true;
        } else if (!options->diag && arg == "--suspend-resume") {
            options->radio.suspendResume = true;
            options->radioOptionGiven = true;
        } else if (!options->diag && arg == "--syserr") {
            options->radio.sysErr = true;
            options->radioOptionGiven = true;
        } else if (arg == "--usb-capture") {
            if (!next("--usb-capture", &options->usbCapture)) {
                return false;
            }
            if (options->usbCapture.empty()) {
                *error = "--usb-capture needs a file name";
                return false;
            }
        } else if (arg == "--verbose" || arg == "-v") {
            options->verbose = true;
        } else if (options->diag && arg == "--as") {
            if (!next("--as", &value)) {
                return false;
            }
            if (value == "admin" || value == "administrator") {
                options->requestor = Requestor::kAdministrator;
            } else if (value == "user") {
                options->requestor = Requestor::kUser;
            } else if (value == "kernel") {
                options->requestor = Requestor::kKernel;
            } else {
                *error = "--as takes admin, user or kernel: " + value;
                return false;
            }
        } else if (options->diag && arg == "--in") {
            if (!next("--in", &options->input)) {
                return false;
            }
        } else if (options->diag && arg == "--out") {
            if (!next("--out", &value) || !ParseUnsigned(value, &options->outputLength) ||
                options->outputLength > (1u << 20)) {
                *error = "--out needs a byte count of at most 1 MiB";
                return false;
            }
            options->outputLengthGiven = true;
        } else if (options->diag && options->code.empty() && !arg.empty() && arg[0] != '-') {
            options->code = arg;
        } else {
            *error = "unexpected argument: " + arg;
            return false;
        }
    }
    if (options->radioOptionGiven && options->scenario != "radio") {
        *error = "the radio options belong to --scenario radio";
        return false;
    }
    if (int(options->radio.modemReset) + int(options->radio.suspendResume) + int(options->radio.sysErr) > 1) {
        *error = "--modem-reset, --suspend-resume and --syserr are separate runs";
        return false;
    }
    if (options->diag && options->code.empty()) {
        *error = "diag needs a control code";
        return false;
    }
    return true;
}

// Text without the "hex:" prefix is copied byte for byte, with no terminator added. "hex:0aFF"
// gives the two bytes 0x0A and 0xFF, and "hex:" alone gives an empty result that still counts as
// success.
bool ParseInputBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (text.rfind("hex:", 0) != 0) {
        bytes->assign(text.begin(), text.end());
        return true;
    }
    std::string hex = text.substr(4);
    if (hex.size() % 2 != 0) {
        *error = "hexadecimal input needs two digits per byte";
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        char digits[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        unsigned long value = std::strtoul(digits, &end, 16);
        // For "1g" the conversion stops after one character, so end is digits + 1 and the pair is
        // refused. Bytes decoded from earlier pairs stay in *bytes.
        if (end != digits + 2) {
            *error = "not hexadecimal: " + std::string(digits);
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

std::string Usage() {
    std::string text =
        "usage: pcsim [--scenario NAME] [--reg FILE] [--time-scale X] [--fault F[=V]]... [--verbose]\n"
        "             [--usb-capture FILE]\n"
        "             [--no-marker] [--unsupported-platform] [--verify-platform N]\n"
        "             [--modem-reset | --suspend-resume | --syserr]   (radio)\n"
        "       pcsim diag [--as admin|user|kernel] CODE [--in TEXT|hex:BYTES] [--out BYTES] [options]\n"
        "       pcsim --help\n"
        "diag waits until the boot has settled; --out defaults to the size of the code's answer.\n"
        "--usb-capture writes every URB of the host's USB buses to FILE (pcap, usbmon), with Wendrel on\n"
        "the bus driver's child (boot, switch, usb-syserr, usb-suspend, radio, diag).\n"
        "scenarios:";
    for (const std::string& name : ScenarioNames()) {
        text += " " + name;
    }
    text += "\nfaults:\n";
    for (const FaultInfo& fault : FaultNames()) {
        text += std::string("  ") + fault.name + (fault.takesValue ? "=N" : "") + "  " + fault.help + "\n";
    }
    return text;
}

}  // namespace sim::machine
