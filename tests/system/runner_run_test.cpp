// The runner as a user runs it: its exit status and what it writes on standard output and standard
// error, NCM datagrams in the boot's timeline, a user's registry file against the INF's values, diag
// answers once the boot has settled, a step that cannot succeed reported at once, and the traces of its
// timeline.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plat/registry.h"

#ifndef PCSIM_PATH
#error "PCSIM_PATH names the runner"
#endif
#ifndef WENDREL_LOG_PACKETS_REG
#error "WENDREL_LOG_PACKETS_REG names the registry file that turns Wendrel's message log on"
#endif

namespace {

struct Outcome {
    int status = -1;  // the exit status
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pcsim_run_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        (void)!std::system(command.c_str());
    }
    // Runs pcsim with `args` at the system tests' time scale.
    Outcome Pcsim(const std::vector<std::string>& args) {
        std::string command = "cd '" + dir_ + "' && PLATFORM_TIME_SCALE=0.05 '" PCSIM_PATH "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        command += " > out.txt 2> err.txt";
        int status = std::system(command.c_str());
        Outcome run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = Slurp(dir_ + "/out.txt");
        run.err = Slurp(dir_ + "/err.txt");
        return run;
    }
    // A registry file for the bus driver's device key.
    std::string RegFile(const std::string& name, const std::string& values) {
        std::string path = dir_ + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&"
               "REV_01\\3&1e4ede85&0&00\\Device Parameters]\r\n"
            << values << "\r\n";
        return path;
    }
    // The bytes of a diag answer's hexadecimal dump.
    static std::vector<unsigned> Answer(const std::string& out) {
        std::vector<unsigned> bytes;
        std::istringstream lines(out);
        std::regex row("^  [0-9a-f]{6} ((?: [0-9a-f]{2})+)$");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, row)) {
                std::istringstream values(match[1].str());
                for (std::string value; values >> value;) {
                    bytes.push_back(unsigned(std::stoul(value, nullptr, 16)));
                }
            }
        }
        return bytes;
    }
    static unsigned Le32(const std::vector<unsigned>& b, size_t at) {
        return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | b.at(at + 3) << 24;
    }

    std::string dir_;
};

TEST_F(Runner, HelpPrintsTheUsageOnStandardOutputAndExitsZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"diag", "--help"}, {"--scenario", "boot", "-h"}}) {
        Outcome run = Pcsim(args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out.rfind("usage: pcsim", 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Runner, ErrorsGoToStandardErrorWithANonZeroStatus) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 {"--scenario", "nowhere"},
                                                 {"diag"},
                                                 {"diag", "IOCTL_NONE"},
                                                 {"diag", "IOCTL_MHI_GET_EXEC_ENV", "--in", "hex:0"}}) {
        Outcome run = Pcsim(args);
        EXPECT_NE(run.status, 0) << args.back();
        EXPECT_EQ(run.out, "") << args.back();
        EXPECT_EQ(run.err.rfind("pcsim", 0), 0u) << run.err;
    }
    // A request the driver refuses is an error too: the answer is shown, the status is not 0.
    Outcome refused = Pcsim({"diag", "--as", "user", "IOCTL_MHI_GET_EXEC_ENV"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("status 0xC0000022"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("failed with status 0xC0000022"), std::string::npos) << refused.err;
}

// make run: the boot through Wendrel ends with the WWAN adapter's datagrams echoed by the module's
// network, across the class driver, Wendrel, Pelmark and the module's NCM function both ways.
TEST_F(Runner, TheBootShowsNcmDatagramsCrossingTheWholeStackBothWays) {
    Outcome run = Pcsim({"--scenario", "boot"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const size_t up = run.out.find("mbimclass function up");
    const size_t sent = run.out.find("machine  NCM: 32 datagrams of 1400 bytes sent by the WWAN adapter");
    const size_t back = run.out.find(
        "machine  NCM: 32 datagrams echoed by the module's network received, in order and whole");
    const size_t end = run.out.find("machine  end state reached");
    ASSERT_NE(up, std::string::npos) << run.out;
    ASSERT_NE(sent, std::string::npos) << run.out;
    ASSERT_NE(back, std::string::npos) << run.out;
    EXPECT_LT(up, sent);
    EXPECT_LT(sent, back);
    EXPECT_LT(back, end);
    // Wendrel posts its receives as soon as mission mode is reported, before the bus driver has started
    // the channels: those doorbells wait for the STARTs, and none reaches the module before. (The boot
    // loader's channels 2, 3 and 25 are stopped by the module itself when it leaves the boot loader; a
    // doorbell the host writes before it has the report may still meet them stopped.)
    std::regex ignored("doorbell 0x[0-9a-f]+ for channel ([0-9]+), which is not running");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), ignored), none; it != none; ++it) {
        std::string channel = (*it)[1].str();
        EXPECT_TRUE(channel == "2" || channel == "3" || channel == "25") << it->str() << "\n" << run.out;
    }
}

TEST_F(Runner, RegistryFileValuesWinOverTheInfAddReg) {
    // The INF sets HwInERIntMod to 0; the user's file sets 7, read as event ring 2's moderation.
    std::string reg = RegFile("intmod.reg", "\"HwInERIntMod\"=dword:00000007");
    Outcome run = Pcsim({"diag", "--reg", reg, "IOCTL_MHI_GET_EVENT_RING", "--in", "2"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Without --out the buffer is the size the code answers with.
    EXPECT_NE(run.out.find("status 0x00000000, 56 bytes"), std::string::npos) << run.out;
    std::vector<unsigned> answer = Answer(run.out);
    ASSERT_EQ(answer.size(), 56u) << run.out;
    EXPECT_EQ(Le32(answer, 40), 7u) << run.out;
}

// The tree's file that turns Wendrel's MBIM message log on is what regedit writes when it exports that
// one value of Wendrel's driver key (UTF-16LE with its byte-order mark, CRLF lines).
TEST_F(Runner, TheMessageLogFileIsTheRegeditExportOfLogPacketsInWendrelsDriverKey) {
    const char* key =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e97d-e325-11ce-bfc1-"
        "08002be10318}"
        "\\0001";
    plat::reg::Clear();
    plat::reg::SetDword(key, "LogPackets", 1);
    EXPECT_EQ(Slurp(WENDREL_LOG_PACKETS_REG), plat::reg::ExportText(key));
    plat::reg::Clear();
}

// Wendrel's driver key exists only once its device is installed: the file is imported then, the device
// restarted, and the driver reads the file's value in place of the INF's.
TEST_F(Runner, TheMessageLogFileReachesWendrelAfterItsInstallation) {
    Outcome run = Pcsim({"--reg", WENDREL_LOG_PACKETS_REG, "--scenario", "boot", "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t installed = run.out.find("wendrel  LogPackets = 0x0");
    const size_t imported = run.out.find("machine  registry imported from");
    const size_t restarted = run.out.find("machine  bus driver restarted", imported);
    ASSERT_NE(installed, std::string::npos) << run.out;
    ASSERT_NE(imported, std::string::npos) << run.out;
    ASSERT_NE(restarted, std::string::npos) << run.out;
    EXPECT_LT(installed, imported) << "the INF's value first";
    EXPECT_NE(run.out.find("wendrel  LogPackets = 0x1", imported), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("wendrel  LogPackets = 0x0", imported), std::string::npos) << run.out;
    // The boot's NCM datagrams cross the bulk paths in transfer blocks: no MBIM message (their first
    // word is the block's signature), so one line of the two lengths and the hex of the first bytes.
    EXPECT_TRUE(std::regex_search(
        run.out,
        std::regex("\\] wendrel  mbim_dump: MessageLength [0-9]+, buffer length [0-9]+: not decoded\n")))
        << run.out;
    EXPECT_NE(run.out.find("] wendrel   4e 43 4d 48 0c 00"), std::string::npos) << "NTH16, \"NCMH\"";
}

// The radio scenario with the log on: each MBIM message of the service's enable is in the verbose
// timeline, decoded, the ones sent to the module and the ones received. A path's records follow each
// other in order (commands go out one at a time on the control-OUT worker, responses one at a time
// through the control endpoint), while the two paths and other records interleave: each direction is
// checked as an ordered subsequence of its own lines.
TEST_F(Runner, TheRadioScenarioShowsTheEnableDecodedWithTheMessageLogOn) {
    Outcome run = Pcsim({"--reg", WENDREL_LOG_PACKETS_REG, "--scenario", "radio", "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto direction = [&](const std::regex& lead) {
        std::vector<std::string> lines;
        std::istringstream text(run.out);
        for (std::string line; std::getline(text, line);) {
            std::smatch match;
            if (std::regex_search(line, match, lead)) {
                lines.push_back(match[1].str());
            }
        }
        return lines;
    };
    auto inOrder = [](const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
        size_t at = 0;
        for (const std::string& line : lines) {
            if (at < expected.size() && line == expected[at]) {
                at++;
            }
        }
        return at == expected.size() ? std::string() : "missing from the point of: " + expected[at];
    };
    const std::string vendor = "DeviceServiceId UNKNOWN 84604960-8059-1605-65dc-adefabaaed27";
    const std::vector<std::string> sent = direction(std::regex("\\] wendrel  (S( .*)?)$"));
    EXPECT_EQ(
        inOrder(sent, {"S MessageType MBIM_OPEN_MSG (0x00000001)", "S   MaxControlTransfer 4096",
                       "S   " + vendor, "S   CID UNKNOWN (1)", "S   CommandType MBIM_CID_CMD_TYPE_QUERY (0)",
                       "S   InformationBufferLength 0", "S   " + vendor, "S   CID UNKNOWN (1)",
                       "S   CommandType MBIM_CID_CMD_TYPE_SET (1)", "S   InformationBufferLength 4",
                       "S     mbim_dump_cid_empty"}),
        "")
        << run.out;
    const std::vector<std::string> received = direction(std::regex("\\] wendrel  ([RI]( .*)?)$"));
    EXPECT_EQ(inOrder(received,
                      {"R MessageType MBIM_OPEN_DONE (0x80000001)", "R   Status MBIM_STATUS_SUCCESS (0)",
                       "R MessageType MBIM_COMMAND_DONE (0x80000003)", "R   " + vendor, "R   CID UNKNOWN (1)",
                       "R   Status MBIM_STATUS_SUCCESS (0)", "R   InformationBufferLength 4",
                       "R     mbim_dump_cid_empty", "R   " + vendor, "R   CID UNKNOWN (1)",
                       "R   Status MBIM_STATUS_SUCCESS (0)", "R     mbim_dump_cid_empty"}),
              "")
        << run.out;
    // The first 32 bytes of every buffer follow in hex: the OPEN's 16.
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\\] wendrel   01 00 00 00 10 00 00 00 [0-9a-f]{2} 00 00 00 00 10 00 00\n")))
        << run.out;

    // Without the file the driver key keeps the INF's 0: nothing of the exchange is traced.
    Outcome off = Pcsim({"--scenario", "radio", "--verbose"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("wendrel  LogPackets = 0x0"), std::string::npos) << off.out;
    EXPECT_FALSE(std::regex_search(off.out, std::regex("\\] wendrel  [SRI] MessageType"))) << off.out;
}

TEST_F(Runner, DiagAsksOnceTheBootHasSettled) {
    // Every command the driver wrote for mission mode has completed: the command ring is empty.
    Outcome ring = Pcsim({"diag", "IOCTL_MHI_GET_COMMAND_RING"});
    ASSERT_EQ(ring.status, 0) << ring.out << ring.err;
    std::vector<unsigned> answer = Answer(ring.out);
    ASSERT_EQ(answer.size(), 48u) << ring.out;
    EXPECT_EQ(Le32(answer, 32), Le32(answer, 36)) << ring.out;
    // The last channel mission mode starts runs (its number is four decimal digits).
    Outcome channel = Pcsim({"diag", "IOCTL_MHI_GET_CHANNEL_RING", "--in", "0102"});
    ASSERT_EQ(channel.status, 0) << channel.out << channel.err;
    answer = Answer(channel.out);
    ASSERT_EQ(answer.size(), 112u) << channel.out;
    EXPECT_EQ(answer.at(40), 2u) << "channel state";
}

TEST_F(Runner, StepThatCannotSucceedIsReportedAtOnceWithTheReason) {
    // A data window too small for the shared area: the bus driver's restart with it fails.
    std::string reg = RegFile("window.reg", "\"PelmarkMemSize\"=hex(b):00,10,00,00,00,00,00,00");
    Outcome run = Pcsim({"--reg", reg});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("start failure"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(problem 10)"), std::string::npos) << run.err;
    // Stamped in platform seconds: the failure is reported as soon as the restart that met it is
    // over, not after a step's 600 s.
    std::smatch restarted;
    std::smatch reported;
    ASSERT_TRUE(std::regex_search(run.out, restarted,
                                  std::regex("\\[ *([0-9.]+) s\\] machine +bus driver restarted")))
        << run.out;
    ASSERT_TRUE(std::regex_search(run.out, reported,
                                  std::regex("\\[ *([0-9.]+) s\\] machine +end state not reached")))
        << run.out;
    EXPECT_LT(std::stod(reported[1].str()) - std::stod(restarted[1].str()), 5.0) << run.out;
}

// tshark (Debian package tshark) reading `arguments`; its standard output. A reader that fails, or
// says anything on its error stream but its warning about running as root, fails the test.
std::string Tshark(const std::string& arguments, const std::string& dir) {
    const std::string errors = dir + "/tshark-err.txt";
    const std::string command = "tshark " + arguments + " 2>'" + errors + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << "tshark is needed (Debian package tshark)";
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::istringstream lines(Slurp(errors));
    for (std::string text; std::getline(lines, text);) {
        if (text.find("Running as user") == std::string::npos &&
            text.find("dangerous") == std::string::npos) {
            ADD_FAILURE() << "tshark: " << text;
        }
    }
    return output;
}

// The radio scenario's USB capture as a standard reader sees it: the enumerations, the class
// driver's start-up requests, the MBIM messages with RESPONSE_AVAILABLE and GET_ENCAPSULATED_RESPONSE,
// and the vendor service's functionality-level query (answered 4) and set (to 1), nothing malformed.
TEST_F(Runner, TheUsbCaptureOfTheRadioScenarioReadsBackInTshark) {
    const std::string capture = dir_ + "/bus.pcap";
    Outcome run = Pcsim({"--scenario", "radio", "--usb-capture", capture});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("USB capture written to " + capture), std::string::npos) << run.out;
    const std::string summary = Tshark("-r '" + capture + "'", dir_);
    for (const char* text :
         {"GET DESCRIPTOR Response CONFIGURATION", "SET CONFIGURATION Request", "GET NTB PARAMETERS Response",
          "SET NTB INPUT SIZE Request", "SET NTB FORMAT Request", "RESET FUNCTION Request",
          "SET INTERFACE Request", "OPEN_MSG", "OPEN_DONE", "COMMAND_MSG", "COMMAND_DONE",
          "RESPONSE AVAILABLE", "GET ENCAPSULATED RESPONSE Request"}) {
        EXPECT_NE(summary.find(text), std::string::npos) << text << " not decoded:\n" << summary;
    }
    EXPECT_EQ(summary.find("Malformed"), std::string::npos) << summary;
    EXPECT_TRUE(Tshark("-r '" + capture + "' -Y _ws.malformed", dir_).empty());
    // Message type, command type and information buffer of the vendor service's messages, in order.
    const std::string vendor = Tshark("-r '" + capture +
                                          "' -Y 'mbim.control.device_service_id == "
                                          "84604960-8059-1605-65dc-adefabaaed27 && mbim.control.cid == 1' -T "
                                          "fields -e mbim.control.header.message_type -e "
                                          "mbim.control.command_type -e mbim.control.info_buffer",
                                      dir_);
    // The service may check the level once more after an indication: answered 1, with no second set.
    const std::string enable =
        "0x00000003\t0\t\n"
        "0x80000003\t\t04000000\n"
        "0x00000003\t1\t01000000\n"
        "0x80000003\t\t01000000\n";
    ASSERT_EQ(vendor.substr(0, enable.size()), enable) << vendor;
    std::string rest = vendor.substr(enable.size());
    while (rest.rfind("0x00000003\t0\t\n0x80000003\t\t01000000\n", 0) == 0) {
        rest = rest.substr(std::string("0x00000003\t0\t\n0x80000003\t\t01000000\n").size());
    }
    EXPECT_TRUE(rest.empty()) << vendor;
}

TEST_F(Runner, AUsbCaptureNeedsAScenarioWithTheHostsUsbStack) {
    Outcome run = Pcsim({"--scenario", "syserr", "--usb-capture", dir_ + "/bus.pcap"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("--usb-capture needs a scenario with Wendrel"), std::string::npos) << run.err;
    run = Pcsim({"--usb-capture", dir_ + "/no/such/folder/bus.pcap"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot be written"), std::string::npos) << run.err;
}

TEST_F(Runner, TracesNameD3FinalAndMarkHexadecimalNumbers) {
    Outcome run = Pcsim({"--verbose", "--scenario", "removal"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("MhiEvtDeviceD0Entry entry from D3Final"), std::string::npos);
    EXPECT_NE(run.out.find("MhiEvtDeviceD0Exit to D3Final"), std::string::npos);
    // No eight hexadecimal digits without their 0x in the bus driver's lines.
    std::istringstream lines(run.out);
    std::regex bare("(^|[^x0-9A-Fa-f])[0-9A-F]{8}([^0-9A-Fa-f]|$)");
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] pelmark ") != std::string::npos) {
            EXPECT_FALSE(std::regex_search(line, bare)) << line;
        }
    }
}

}  // namespace
