// The command ring: START_CHAN and RESET_CHAN as the host sees their completions, and the command
// faults.
#include <gtest/gtest.h>

#include "mhi_test_host.h"

namespace simtest {
namespace {

class ModuleCommands : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own module with fresh
    // counters. That is why tests below can compare counters with absolute values such as 1u.
    void SetUp() override { host.BringUp(); }
    MhiTestHost host{MissionModeParams()};
};

TEST_F(ModuleCommands, StartChanCompletesWithSuccessAndMarksTheChannelRunning) {
    host.module().Sync();  // earlier interrupts are in
    uint64_t msiBefore = host.MsiCount(0);
    // SendCommand returns the address of the element it queued. The completion carries the same
    // address, which is how a host matches it to its command.
    uint64_t element = host.SendCommand(wire::kTypeStartChannel, 4);
    auto done = host.NextEvent(0);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->pointer, element);
    EXPECT_EQ(done->dword2, uint32_t(wire::kCodeSuccess) << 24);
    EXPECT_EQ(done->dword3, uint32_t(wire::kTypeCommandCompletion) << 16);
    // The whole config word is compared, so a start that set stray bits next to the channel state
    // would fail.
    EXPECT_EQ(host.ChannelContext(4).config, uint32_t(wire::kChStateRunning)) << "CHSTATE 2, BRSTMODE kept 0";
    EXPECT_TRUE(host.WaitMsi(0, msiBefore + 1));
}

TEST_F(ModuleCommands, CommandsCompleteInRingOrder) {
    uint64_t a = host.SendCommand(wire::kTypeStartChannel, 4);
    uint64_t b = host.SendCommand(wire::kTypeStartChannel, 5);
    // A start and a reset of the same channel are queued together, with another channel between
    // them. All three are sent before a completion is read, so the order of the pointers is the
    // module's own.
    uint64_t c = host.SendCommand(wire::kTypeResetChannel, 4);
    for (uint64_t expected : {a, b, c}) {
        auto done = host.NextEvent(0);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->pointer, expected);
        EXPECT_EQ(Code(*done), wire::kCodeSuccess);
    }
}

TEST_F(ModuleCommands, ResetChanStopsTheChannelUntilItStartsAgain) {
    ASSERT_TRUE(host.StartChannel(4));
    auto reset = host.Command(wire::kTypeResetChannel, 4);
    ASSERT_TRUE(reset);
    EXPECT_EQ(Code(*reset), wire::kCodeSuccess);

    // Queues a TRE and rings the doorbell of a channel that is stopped. The TRE stays in the ring
    // and is picked up after the restart below.
    host.SendUnit(4, Pattern(16, 3));
    host.module().Sync();
    EXPECT_EQ(host.module().Stats().ignoredDoorbells, 1u);
    EXPECT_EQ(host.ChannelContext(4).rp, host.ChannelRing(4)) << "the stopped channel consumed nothing";

    ASSERT_TRUE(host.StartChannel(4));
    // The earlier doorbell was ignored, so the module has to be told again about the waiting TRE.
    // No new unit is queued; the EOT event belongs to the old one.
    host.RingChannel(4);
    auto eot = host.NextEvent(0);
    ASSERT_TRUE(eot);
    EXPECT_EQ(Type(*eot), wire::kTypeTransferEvent);
    EXPECT_EQ(Code(*eot), wire::kCodeEot);
}

// One refused command. The text in why serves twice: as the failure message and, through CaseName,
// as the test's name, so it must differ between rows.
struct RefusedStart {
    const char* why;
    uint32_t type;
    unsigned channel;
    uint32_t code;
};

class ModuleRefusedCommands : public ModuleCommands, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(ModuleRefusedCommands, CompleteWithAFailureCodeAndAHostError) {
    const RefusedStart& c = GetParam();
    uint64_t errors = host.module().Stats().hostErrors;
    // Channel 200 has no context to look at, so it gets a placeholder 0 and the comparison at the
    // end is skipped for it.
    uint32_t before = c.channel < 128 ? host.ChannelContext(c.channel).config : 0;
    auto done = host.Command(c.type, c.channel);
    // A refused command still completes. The host learns of the refusal from the code and does not
    // have to run into a timeout.
    ASSERT_TRUE(done);
    EXPECT_EQ(Code(*done), c.code) << c.why;
    EXPECT_GT(host.module().Stats().hostErrors, errors);
    if (c.channel < 128) {
        EXPECT_EQ(host.ChannelContext(c.channel).config, before) << "no channel state written";
    }
}

// The rows differ in the reason for refusal: the command type itself, a channel of another
// execution environment, a channel number not in use, and one past the channel count. The last
// three share a completion code.
INSTANTIATE_TEST_SUITE_P(Cases, ModuleRefusedCommands,
                         ::testing::Values(RefusedStart{"unknown type", 0x13, 4, wire::kCodeUndefinedCommand},
                                           RefusedStart{"SBL channel in AMSS", wire::kTypeStartChannel, 2,
                                                        wire::kCodeChannelUnavailable},
                                           RefusedStart{"invalid channel", wire::kTypeStartChannel, 24,
                                                        wire::kCodeChannelUnavailable},
                                           RefusedStart{"beyond NCH", wire::kTypeStartChannel, 200,
                                                        wire::kCodeChannelUnavailable}),
                         [](const auto& info) { return CaseName(info.param.why); });

TEST_F(ModuleCommands, StartOfAChannelWhoseRingLiesOutsideTheHostRangesFails) {
    // Reads the context, changes it and writes it back, so the other fields keep valid values and
    // the ring address is the one thing wrong.
    wire::RingContext ctx = host.ChannelContext(6);
    ctx.rbase = host.dataBase() + (1u << 20) + 0x10000;  // beyond both ranges
    // All three pointers move together. If rp and wp stayed in the old ring, the start could fail
    // for that reason instead.
    ctx.rp = ctx.wp = ctx.rbase;
    host.SetChannelContext(6, ctx);
    auto done = host.Command(wire::kTypeStartChannel, 6);
    ASSERT_TRUE(done);
    EXPECT_EQ(Code(*done), wire::kCodeContextError);
}

TEST_F(ModuleCommands, DoorbellOutsideTheCommandRingIsIgnored) {
    // 0x2000 bytes is 512 elements of 16 bytes past the ring's base.
    host.Write64(wire::kRegCrDb, host.CommandRingBase() + 0x2000);
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_EQ(host.module().Stats().commandsCompleted, 0u);
    EXPECT_GE(host.module().Stats().hostErrors, 1u);
}

// ---- command faults ----

TEST_F(ModuleCommands, LostCompletionTakesEffectButIsNeverPosted) {
    // The fault is armed first and taken by the next command the module handles.
    host.module().InjectCommandFault({sim::CommandFault::Action::kLose});
    host.SendCommand(wire::kTypeStartChannel, 4);
    // No event will come to wait for, so Sync marks the point at which the command has been dealt
    // with.
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_EQ(host.module().Stats().commandsLost, 1u);
    EXPECT_EQ(wire::ChState(host.ChannelContext(4).config), wire::kChStateRunning);
    // The next command completes normally.
    uint64_t next = host.SendCommand(wire::kTypeStartChannel, 5);
    auto done = host.NextEvent(0);
    ASSERT_TRUE(done);
    // The first event seen belongs to the second command, so the lost completion was dropped and
    // not just postponed.
    EXPECT_EQ(done->pointer, next);
}

TEST_F(ModuleCommands, LateCompletionHoldsLaterCommandsBehindIt) {
    host.module().InjectCommandFault({sim::CommandFault::Action::kDelay, 20000});
    uint64_t first = host.SendCommand(wire::kTypeStartChannel, 4);
    uint64_t second = host.SendCommand(wire::kTypeStartChannel, 5);
    // Sync returns while the delay is still running, so the empty ring below is seen in time. The
    // second command has no fault of its own and waits only to keep the ring order.
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0)) << "both wait for the late one";
    auto a = host.NextEvent(0);
    auto b = host.NextEvent(0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pointer, first);
    EXPECT_EQ(b->pointer, second);
}

TEST_F(ModuleCommands, FailingCompletionChangesNothing) {
    // The fields are action, delay and completion code: no delay here, and 0x30 as the code to
    // report.
    host.module().InjectCommandFault({sim::CommandFault::Action::kFail, 0, 0x30});
    auto done = host.Command(wire::kTypeStartChannel, 4);
    ASSERT_TRUE(done);
    EXPECT_EQ(Code(*done), 0x30u);
    // Still enabled, as before the command: an injected failure leaves the channel state alone,
    // whereas a lost completion has already set it to running.
    EXPECT_EQ(wire::ChState(host.ChannelContext(4).config), wire::kChStateEnabled);
    EXPECT_TRUE(host.StartChannel(4)) << "the fault applied to one command";
}

TEST_F(ModuleCommands, HookOnACommandCanLoseThatCommandsCompletion) {
    // The 5 selects the channel, so the start of channel 4 passes untouched. The hook runs when
    // the command is received, before its completion is decided, so the fault it injects hits that
    // same command.
    host.module().AddHook(sim::HookPoint::kCommandReceived, 5, [](sim::ModemModule& m) {
        m.InjectCommandFault({sim::CommandFault::Action::kLose});
    });
    ASSERT_TRUE(host.StartChannel(4));
    host.SendCommand(wire::kTypeStartChannel, 5);
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_EQ(host.module().Stats().commandsLost, 1u);
}

}  // namespace
}  // namespace simtest
