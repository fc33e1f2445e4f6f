// The runner's command line: what it accepts and the clear error for what it does not.
#include <gtest/gtest.h>

#include <vector>

#include "sim/machine/options.h"
#include "sim/machine/timeline.h"

namespace {

using sim::machine::ParseArguments;
using sim::machine::Requestor;
using sim::machine::RunnerOptions;

// Drives the runner's argument parser, input-byte decoder and timeline directly, without starting
// the runner. Parse puts a program name in front of the arguments and calls ParseArguments, which
// reports through its return value, the options object and the error string. Accepted command
// lines are checked field by field, while refused ones come from a table that pairs arguments with
// a fragment of the expected message. The last two tests need no command line and call the decoder
// and the timeline themselves.
bool Parse(std::vector<const char*> args, RunnerOptions* options, std::string* error) {
    // Takes the argv[0] position, so the test's own first argument lands at index 1. The vector is
    // a by-value copy, which leaves the table entry passed by the refusal test unchanged.
    args.insert(args.begin(), "pcsim");
    return ParseArguments(int(args.size()), args.data(), options, error);
}

TEST(RunnerOptions, ScenarioRunWithRegistryScaleAndFaults) {
    RunnerOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--scenario", "syserr", "--reg", "a.reg", "--time-scale", "0.5", "--fault",
                       "ready-late=40", "--fault", "ready-never", "-v"},
                      &options, &error))
        << error;
    EXPECT_FALSE(options.diag);
    EXPECT_EQ(options.scenario, "syserr");
    EXPECT_EQ(options.regFile, "a.reg");
    EXPECT_DOUBLE_EQ(options.timeScale, 0.5);
    // Must stop the test on a mismatch, because indexing a shorter vector below would be undefined
    // behaviour. Faults keep their command-line order.
    ASSERT_EQ(options.faults.size(), 2u);
    EXPECT_EQ(options.faults[0].name, "ready-late");
    EXPECT_EQ(options.faults[0].value, 40u);
    EXPECT_FALSE(options.faults[1].hasValue);
    EXPECT_TRUE(options.verbose);
}

TEST(RunnerOptions, RadioVariants) {
    RunnerOptions options;
    std::string error;
    // The radio switches precede --scenario radio here, so whether they belong to the scenario
    // can't be decided until the whole line has been read.
    ASSERT_TRUE(Parse({"--no-marker", "--unsupported-platform", "--verify-platform", "0", "--modem-reset",
                       "--scenario", "radio"},
                      &options, &error))
        << error;
    EXPECT_FALSE(options.radio.marker);
    EXPECT_FALSE(options.radio.supportedPlatform);
    // Zero is a legitimate value, so a separate flag tells "--verify-platform 0" from the option
    // being absent.
    EXPECT_TRUE(options.radio.verifyGiven);
    EXPECT_EQ(options.radio.verify, 0u);
    EXPECT_TRUE(options.radio.modemReset);
    EXPECT_FALSE(options.radio.suspendResume);
    EXPECT_FALSE(options.radio.sysErr);
    EXPECT_TRUE(options.usbCapture.empty());

    // A fresh object, so the modemReset set by the first parse can't reach the check that it is
    // false.
    RunnerOptions syserr;
    ASSERT_TRUE(Parse({"--scenario", "radio", "--syserr", "--usb-capture", "bus.pcap"}, &syserr, &error))
        << error;
    EXPECT_TRUE(syserr.radio.sysErr);
    EXPECT_FALSE(syserr.radio.modemReset);
    EXPECT_EQ(syserr.usbCapture, "bus.pcap");
}

TEST(RunnerOptions, DiagNamesCodeRequestorAndBuffers) {
    RunnerOptions options;
    std::string error;
    ASSERT_TRUE(
        Parse({"diag", "--as", "user", "IOCTL_MHI_GET_CHANNEL_RING", "--in", "hex:31303000", "--out", "112"},
              &options, &error))
        << error;
    EXPECT_TRUE(options.diag);
    EXPECT_EQ(options.requestor, Requestor::kUser);
    EXPECT_EQ(options.code, "IOCTL_MHI_GET_CHANNEL_RING");
    EXPECT_EQ(options.outputLength, 112u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(sim::machine::ParseInputBytes(options.input, &bytes, &error));
    // Two digits make one byte, and the trailing 00 is kept: 31303000 gives four bytes, the text
    // "100" and its terminator.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x31, 0x30, 0x30, 0x00}));
}

// The pointers refer to string literals, which outlive the stored test parameters.
struct Refused {
    std::vector<const char*> args;
    const char* error;
};

class RunnerOptionsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RunnerOptionsRefused, WithAClearError) {
    RunnerOptions options;
    std::string error;
    EXPECT_FALSE(Parse(GetParam().args, &options, &error));
    // A substring match, so the rest of the message may be reworded without breaking the test.
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RunnerOptionsRefused,
    ::testing::Values(
        Refused{{"--scenario", "reboot"}, "unknown scenario"}, Refused{{"--scenario"}, "needs a value"},
        Refused{{"--time-scale", "0"}, "--time-scale"}, Refused{{"--time-scale", "fast"}, "--time-scale"},
        Refused{{"--fault", "melt"}, "unknown fault"}, Refused{{"--fault", "ready-late"}, "needs =VALUE"},
        Refused{{"--fault", "ready-never=1"}, "takes no value"},
        Refused{{"--fault", "ready-late=soon"}, "not a number"}, Refused{{"diag"}, "needs a control code"},
        Refused{{"diag", "--as", "root", "1"}, "--as takes"},
        Refused{{"diag", "1", "--out", "99999999"}, "--out"}, Refused{{"--bogus"}, "unexpected argument"},
        Refused{{"--no-marker"}, "belong to --scenario radio"},
        Refused{{"--scenario", "radio", "--verify-platform", "x"}, "--verify-platform needs a number"},
        Refused{{"--scenario", "radio", "--modem-reset", "--suspend-resume"}, "separate runs"},
        Refused{{"--scenario", "radio", "--syserr", "--suspend-resume"}, "separate runs"},
        Refused{{"--scenario", "radio", "--modem-reset", "--syserr"}, "separate runs"},
        Refused{{"--syserr"}, "belong to --scenario radio"}, Refused{{"--usb-capture"}, "needs a value"},
        Refused{{"--usb-capture", ""}, "needs a file name"},
        Refused{{"diag", "1", "--modem-reset"}, "unexpected argument"}));

TEST(RunnerInput, HexNeedsWholeBytes) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(sim::machine::ParseInputBytes("hex:313", &bytes, &error));
    // An even digit count, so the refusal comes from the digits and not from the length.
    EXPECT_FALSE(sim::machine::ParseInputBytes("hex:zz", &bytes, &error));
    // Without the hex: prefix the characters themselves are the bytes, with no terminator added.
    ASSERT_TRUE(sim::machine::ParseInputBytes("7x", &bytes, &error));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'7', 'x'}));
}

TEST(RunnerTimeline, ModuleStateLinesAreMilestonesRingDetailIsNot) {
    plat::trace::Line line{0, "module", 4, 0x02, "state M0"};
    EXPECT_TRUE(sim::machine::Timeline::IsMilestone(line));
    // Flags alone change here, so they decide the result for this module line.
    line.flags = 0x04;
    EXPECT_FALSE(sim::machine::Timeline::IsMilestone(line));
    line = {0, "pelmark", 2, 0, "anything failing"};
    EXPECT_TRUE(sim::machine::Timeline::IsMilestone(line));
    // Time counts 100 ns ticks: 15000000 / 10000000 = 1.500 s, right-aligned in ten columns.
    EXPECT_EQ(sim::machine::Timeline::Format(15000000, "pelmark", "x"), "[     1.500 s] pelmark  x");
}

}  // namespace
