// The fault hooks that bend what the module writes or how it answers: event pointers and read
// pointers, unknown events, an event ring left full, link down, the function gone or changed, and a
// scenario hook that raises a system error at a boot milestone.
#include <gtest/gtest.h>

#include <cstring>

#include "plat/pcibus.h"
#include "mhi_test_host.h"

namespace simtest {
namespace {

using sim::PointerFault;

class ModuleFaults : public ::testing::Test {
  protected:
    void SetUp() override { host.BringUp(); }
    // Looks at a slot directly, without moving the host's read position as NextEvent does. This
    // shows what the module wrote even while the published read pointer is wrong.
    wire::RingElement RawAt(uint64_t phys) {
        wire::RingElement e;
        std::memcpy(&e, host.Virt(phys), sizeof e);
        return e;
    }
    MhiTestHost host{MissionModeParams()};
};

struct PointerCase {
    PointerFault fault;
    int64_t offset;  // from the correct value; kOutside: rbase + rlen + 64
};
// A marker, not a distance: the tests compare with it and then compute the outside address
// themselves. It must differ from the real offsets, 0 and 4.
constexpr int64_t kOutside = 1 << 30;

// Supplies the test name suffixes, which GoogleTest requires to be unique and free of spaces.
std::string FaultName(PointerFault fault) {
    switch (fault) {
        case PointerFault::kZero:
            return "Zero";
        case PointerFault::kUnaligned:
            return "Unaligned";
        case PointerFault::kOutsideRing:
            return "OutsideRing";
        default:
            return "None";
    }
}

class ModuleEventPointerFaults : public ModuleFaults, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(ModuleEventPointerFaults, BendTheNextEventsPointerOnly) {
    // The count of 1 limits the fault to one event; the second command below checks that it has
    // worn off.
    host.module().InjectPointerFault(GetParam().fault, 1);
    uint64_t element = host.SendCommand(wire::kTypeStartChannel, 4);
    auto bad = host.NextEvent(0);
    ASSERT_TRUE(bad);
    // Three cases: zero stands alone, the marker gives the address 64 bytes past the ring's end,
    // and otherwise the offset is added, so the unaligned case expects element + 4.
    uint64_t expected = GetParam().fault == PointerFault::kZero ? 0
                        : GetParam().offset == kOutside         ? host.EventRing(0) + kRingBytes + 64
                                                                : element + GetParam().offset;
    EXPECT_EQ(bad->pointer, expected);
    // The rest of the event is intact. A host that rejects it must do so because of the pointer.
    EXPECT_EQ(Code(*bad), wire::kCodeSuccess);
    uint64_t next = host.SendCommand(wire::kTypeStartChannel, 5);
    auto good = host.NextEvent(0);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->pointer, next);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModuleEventPointerFaults,
                         ::testing::Values(PointerCase{PointerFault::kZero, 0},
                                           PointerCase{PointerFault::kUnaligned, 4},
                                           PointerCase{PointerFault::kOutsideRing, kOutside}),
                         [](const auto& info) { return FaultName(info.param.fault); });

TEST_F(ModuleFaults, BadReadPointerIsWrittenOnceAndThenCorrected) {
    struct Case {
        PointerFault fault;
        int64_t offset;
    };
    for (Case c : {Case{PointerFault::kUnaligned, 4}, Case{PointerFault::kOutsideRing, kOutside}}) {
        host.module().InjectReadPointerFault(c.fault, 1);
        // Taken before the command is sent: the host's read position is the slot that the
        // completion will land in.
        uint64_t slot = host.HostEventRp(0);
        // On the second pass channel 4 is already running. That does no harm, as the check below
        // looks at the event's type and not at its completion code.
        host.SendCommand(wire::kTypeStartChannel, 4);
        // The pointer a correct module would publish is one element past the slot. The sum does
        // not wrap at the ring's end, which is fine for the few events posted here.
        uint64_t correct = slot + wire::kElementSize;
        uint64_t bad = c.offset == kOutside ? host.EventRing(0) + kRingBytes + 64 : correct + c.offset;
        ASSERT_TRUE(host.WaitFor([&] { return host.EventContext(0).rp == bad; }));
        EXPECT_EQ(wire::ElementType(RawAt(slot).dword3), wire::kTypeCommandCompletion)
            << "the element itself is right";
        // The next event puts a correct read pointer back.
        host.module().InjectRawEvent(0, wire::RingElement{0x1000, 0, wire::kTypeStateChange << 16});
        // Two events have been posted since slot was taken, so the right value is slot + 32. The
        // bad pointer was not used as the base for the next one.
        ASSERT_TRUE(host.WaitFor([&] { return host.EventContext(0).rp == correct + wire::kElementSize; }));
        // Both events are consumed, so that HostEventRp matches the module's position again when
        // the next pass reads it.
        ASSERT_TRUE(host.NextEvent(0));
        ASSERT_TRUE(host.NextEvent(0));
    }
}

TEST_F(ModuleFaults, UnknownEventTypeIsPostedAsGiven) {
    host.module().Sync();  // earlier interrupts are in
    uint64_t msi = host.MsiCount(0);
    // The type 0x23 goes into bits 16 to 23. The pointer is no ring address, which shows that the
    // module passes the fields on without checking or adjusting them.
    host.module().InjectRawEvent(0, wire::RingElement{0x1234, 0x01000000, 0x23u << 16});
    auto e = host.NextEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(Type(*e), 0x23u);
    EXPECT_EQ(e->pointer, 0x1234u);
    EXPECT_EQ(e->dword2, 0x01000000u);
    EXPECT_TRUE(host.WaitMsi(0, msi + 1));
}

TEST_F(ModuleFaults, EventRingLeftFullHoldsEventsUntilReleased) {
    host.module().SetEventRingStalled(0, true);
    uint64_t element = host.SendCommand(wire::kTypeStartChannel, 4);
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    // Separates doing from reporting: the channel context is already updated while the completion
    // is still held.
    EXPECT_EQ(wire::ChState(host.ChannelContext(4).config), wire::kChStateRunning) << "the command ran";
    // Releasing the ring is enough; the held completion follows without another command or
    // doorbell.
    host.module().SetEventRingStalled(0, false);
    auto done = host.NextEvent(0);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->pointer, element);
}

TEST_F(ModuleFaults, LinkDownReadsAllOnesDropsWritesAndKeepsState) {
    ASSERT_TRUE(host.StartChannel(4));
    host.module().Sync();  // the completion's MSI is in
    uint64_t msi = host.MsiCount(0);
    host.module().SetLinkDown(true);
    // Reads of different widths through registers and config space all give ones, as a PCI read
    // without an answer does: 32, 64 and 16 bits.
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), 0xFFFFFFFFu);
    EXPECT_EQ(host.Read64(wire::kRegCcaBap), ~0ull);
    EXPECT_EQ(host.ConfigPort32(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(plat::pci::ConfigRead(MhiTestHost::kSlot, 0x2C, 2), 0xFFFFu);
    // The TRE itself goes into host memory and survives; the doorbell is a register write and is
    // lost. This is why the channel is rung again after the link returns.
    host.SendUnit(4, Pattern(16, 1));  // the doorbell never reaches the module
    host.module().InjectRawEvent(0, wire::RingElement{0x1, 0, 0x23u << 16});
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0)) << "no DMA while the link is down";
    EXPECT_EQ(host.MsiCount(0), msi);

    host.module().SetLinkDown(false);
    EXPECT_EQ(host.State(), wire::kStateM0);
    // The event injected while the link was down comes out first. It has to be taken off the ring
    // before the transfer event can be read.
    auto held = host.NextEvent(0);
    ASSERT_TRUE(held);
    EXPECT_EQ(Type(*held), 0x23u);
    // No second unit is sent: this doorbell makes the module find the TRE queued during the
    // outage.
    host.RingChannel(4);
    auto eot = host.NextEvent(0);
    ASSERT_TRUE(eot);
    EXPECT_EQ(Code(*eot), wire::kCodeEot);
}

TEST_F(ModuleFaults, FunctionGoneReadsAllOnesAndComesBackPoweredOn) {
    host.module().SetPresence(sim::Presence::kGone);
    EXPECT_EQ(host.ConfigPort32(0x00), 0xFFFFFFFFu);
    EXPECT_EQ(host.Read32(wire::kRegMhiRegLen), 0xFFFFFFFFu);
    // Presence returns as a power-on, unlike the end of a link outage, which keeps the module in
    // M0 with its registers.
    host.module().SetPresence(sim::Presence::kPresent);
    EXPECT_EQ(host.ConfigPort32(0x00) & 0xFFFF, module_identity::kPciVendorId);
    ASSERT_TRUE(host.WaitReady());
    EXPECT_EQ(host.State(), wire::kStateReady) << "a fresh module, not the M0 of before";
    // The context address written in bring-up is gone, so a host would have to program the
    // registers again before using the module.
    EXPECT_EQ(host.Read64(wire::kRegCcaBap), 0u);
}

TEST_F(ModuleFaults, FunctionChangedShowsAnotherDeviceId) {
    host.module().SetPresence(sim::Presence::kChanged);
    // The first config dword holds the vendor ID in its low half and the device ID in its high
    // half.
    uint32_t id = host.ConfigPort32(0x00);
    EXPECT_EQ(id & 0xFFFF, module_identity::kPciVendorId);
    EXPECT_EQ(id >> 16, module_identity::kPciDeviceIdModel2);
    EXPECT_EQ(host.Read32(wire::kRegMhiRegLen), 0x100u) << "the registers still answer";
    host.module().SetPresence(sim::Presence::kPresent);
    EXPECT_EQ(host.ConfigPort32(0x00) >> 16, module_identity::kPciDeviceIdModel1);
}

TEST(ModuleScenarioHooks, SystemErrorWhenMissionModeIsReported) {
    MhiTestHost host;  // PBL, SBL, AMSS on timers
    int fired = 0;
    // Installed before BringUp, so the timed boot cannot reach AMSS before the hook exists.
    host.module().AddHook(sim::HookPoint::kExecEnvReported, wire::kEeAmss, [&fired](sim::ModemModule& m) {
        ++fired;
        m.InjectSysErr();
    });
    host.BringUp();
    host.ReenterM0();  // SBL
    ASSERT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiStatus) & wire::kStatusSysErr) != 0; }));
    // The status bit becomes visible from inside the hook's work; the Sync lets that work finish
    // before fired is read.
    host.module().Sync();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEeAmss);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// Bounds on what the host may ask of the module.

TEST(ModuleBounds, ChannelContextsBeyond128AreNeverRead) {
    sim::ModuleParams p = MissionModeParams();
    // Raises the advertised channel count above the 128 contexts, so the two limits can be told
    // apart.
    p.channelCount = 200;
    MhiTestHost host(p);
    host.BringUp();
    EXPECT_EQ(host.Read32(wire::kRegMhiCfg) & 0xFF, 200u);
    // Channel 130 lies below the count of 200, so the refusal must come from the limit of 128
    // contexts and not from the channel count.
    auto done = host.Command(wire::kTypeStartChannel, 130);
    ASSERT_TRUE(done);
    EXPECT_EQ(Code(*done), wire::kCodeChannelUnavailable);
    EXPECT_TRUE(host.StartChannel(4));
}

TEST(ModuleBounds, ChainedTransferBeyondTheLimitIsDroppedButItsTresComplete) {
    sim::ModuleParams p = MissionModeParams();
    // Two chained TREs of 40000 bytes make 80000, over this limit, though either would fit alone.
    p.maxTransferSize = 65535;
    MhiTestHost host(p);
    host.BringUp();
    auto sink = std::make_shared<sim::ByteSink>();
    host.module().PlugFunction(10, 11, sink);
    ASSERT_TRUE(host.StartChannel(10));
    uint64_t buffer = host.AllocBuffer(40000);
    host.QueueTre(10, buffer, 40000, wire::kTreChain);
    // Uses the same buffer as the first TRE, as its contents do not matter here. Only this TRE
    // asks for an event, so one event covers the whole chain.
    uint64_t last = host.QueueTre(10, buffer, 40000, wire::kTreIeot);
    host.RingChannel(10);
    auto e = host.NextEvent(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pointer, last);
    EXPECT_EQ(Code(*e), wire::kCodeEot);
    uint64_t small = host.SendUnit(10, Pattern(10, 1));  // the next transfer is whole again
    ASSERT_TRUE(sink->WaitForUnits(1, kWaitMs));
    // The first unit the sink received is the small one, so no part of the oversized transfer was
    // delivered.
    EXPECT_EQ(sink->Units().front(), Pattern(10, 1));
    // With value_or a missing event compares as pointer 0 and fails the check, instead of
    // dereferencing an empty optional.
    EXPECT_EQ(host.NextEvent(0).value_or(wire::RingElement{}).pointer, small);
    EXPECT_GE(host.module().Stats().hostErrors, 1u);
}

TEST(ModuleBounds, EventsBeyondTheHeldBoundAreDroppedWhileTheHostGivesNoCredit) {
    sim::ModuleParams p = MissionModeParams();
    p.maxPendingEvents = 2;
    MhiTestHost host(p);
    host.BringUp();
    // Automatic credit has to be off, or the write pointer set next might not stay where the test
    // puts it.
    host.SetAutoCredit(false);
    // Take back all credit: wp at the module's read position.
    host.SetEventWp(0, host.EventContext(0).rp);
    for (int i = 0; i < 3; ++i) {
        host.module().InjectRawEvent(0, wire::RingElement{0x10, 0, 0x23u << 16});
    }
    host.module().Sync();
    // With room for two held events, the third of three is dropped. The two reads below get the
    // survivors, and the ring is then empty.
    EXPECT_EQ(host.module().Stats().eventsDropped, 1u);
    host.GiveCredit(0);
    ASSERT_TRUE(host.NextEvent(0));
    ASSERT_TRUE(host.NextEvent(0));
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
}

}  // namespace
}  // namespace simtest
