// Reset, READY and M0 as the host sees them, byte by byte, and the faults on that path.
#include <gtest/gtest.h>

#include <cstring>

#include "mhi_test_host.h"

namespace simtest {
namespace {

// Copies the element out of host memory, so the caller keeps a snapshot that later module writes
// cannot change, and no alignment is assumed of the address.
wire::RingElement ElementAt(MhiTestHost& host, uint64_t phys) {
    wire::RingElement e;
    std::memcpy(&e, host.Virt(phys), sizeof e);
    return e;
}

TEST(ModuleBringUp, PowerOnReportsReadyWithMsiZeroAndNoEvent) {
    MhiTestHost host;
    ASSERT_TRUE(host.WaitReady());
    ASSERT_TRUE(host.WaitMsi(0, 1));
    // An exact comparison: READY plus state 1 in the field that starts at bit 8. Any further bit,
    // SYSERR included, would fail it.
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), wire::kStatusReady | 1u << 8);
    EXPECT_EQ(host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset, 0u);
    EXPECT_EQ(host.module().Stats().eventsPosted[0], 0u);
}

TEST(ModuleBringUp, ResetClearsItsBitThenReportsReadyIgnoringTheStateField) {
    sim::ModuleParams p = StayIn(wire::kEePbl);
    p.resetClearDelayMs = 20000;  // long enough to see the bit set
    MhiTestHost host(p);
    host.BringUp();
    host.module().Sync();  // earlier interrupts are in
    // The count is a baseline. Without the Sync before it, a late interrupt from bring-up could
    // satisfy the wait for msiBefore + 1 further down.
    uint64_t msiBefore = host.MsiCount(0);
    // RESET together with an M0 request: the state field is ignored.
    host.Write32(wire::kRegMhiCtrl, wire::kCtrlReset | wire::kStateM0 << 8);
    // This read comes straight after the write, so it depends on the clear delay set above; a
    // module that finished at once could already show the bit clear.
    EXPECT_NE(host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset, 0u)
        << "RESET reads set until the module is done";
    ASSERT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset) == 0; }));
    ASSERT_TRUE(host.WaitReady());
    ASSERT_TRUE(host.WaitMsi(0, msiBefore + 1));
    // The checks below include one for something absent. Sync lets the module finish its pending
    // work first, so an event that was merely late would still be caught.
    host.module().Sync();
    EXPECT_EQ(host.State(), wire::kStateReady);
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus) & wire::kStatusSysErr, 0u);
    EXPECT_TRUE(host.EventRingEmpty(0)) << "READY comes without an event";
    EXPECT_EQ(host.module().Stats().mhiResets, 1u);
}

TEST(ModuleBringUp, M0PostsStateThenExecEnvEventsWithNonZeroPointers) {
    MhiTestHost host(StayIn(wire::kEePbl));
    ASSERT_TRUE(host.WaitReady());
    host.InitContexts();
    host.ProgramRegisters();
    // Ring 0 is handed over before M0 is requested, so the module has credit for both events as
    // soon as it enters the state. EventsWaitForCreditAndNeverOverrunIt leaves this step out on
    // purpose.
    host.HandEventRing(0);
    host.module().Sync();  // earlier interrupts are in
    uint64_t msiBefore = host.MsiCount(0);
    host.RequestState(wire::kStateM0);
    uint64_t ring = host.EventRing(0);
    // Two elements of 16 bytes move the read pointer from ring to ring + 32. Waiting for the
    // second one makes both slots readable below.
    ASSERT_TRUE(host.WaitFor([&] { return host.EventContext(0).rp == ring + 32; }));
    ASSERT_TRUE(host.WaitMsi(0, msiBefore + 1));

    wire::RingElement state = ElementAt(host, ring);
    EXPECT_EQ(state.pointer, ring) << "a non-zero Pointer: the element's own address";
    // The state sits in the top byte of dword2 and the event type in bits 16 to 23 of dword3.
    // Whole words are compared, so the remaining bits must be zero too.
    EXPECT_EQ(state.dword2, uint32_t(wire::kStateM0) << 24);
    EXPECT_EQ(state.dword3, uint32_t(wire::kTypeStateChange) << 16);
    wire::RingElement ee = ElementAt(host, ring + 16);
    EXPECT_EQ(ee.pointer, ring + 16);
    EXPECT_EQ(ee.dword2, uint32_t(wire::kEePbl) << 24);
    EXPECT_EQ(ee.dword3, uint32_t(wire::kTypeExecEnv) << 16);
    // Works because an unused slot still reads as zero; a third event would have left its type
    // here.
    EXPECT_EQ(ElementAt(host, ring + 32).dword3, 0u) << "nothing beyond the two events";

    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), wire::kStatusReady | uint32_t(wire::kStateM0) << 8);
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEePbl);
    EXPECT_EQ(host.Bhi32(wire::kBhiExecEnv), wire::kEePbl);
}

TEST(ModuleBringUp, EventsWaitForCreditAndNeverOverrunIt) {
    MhiTestHost host(StayIn(wire::kEePbl));
    ASSERT_TRUE(host.WaitReady());
    host.InitContexts();
    host.ProgramRegisters();
    host.RequestState(wire::kStateM0);  // ring 0 not handed over: rp == wp, no credit
    // The state register reaches M0 although no event can be posted: missing credit holds back the
    // report, not the transition.
    ASSERT_TRUE(host.WaitFor([&] { return host.State() == wire::kStateM0; }));
    host.module().Sync();
    uint64_t ring = host.EventRing(0);
    // Read pointer unmoved and first slot still zero: the events are being held, not written past
    // the credit.
    EXPECT_EQ(host.EventContext(0).rp, ring);
    EXPECT_EQ(ElementAt(host, ring).dword3, 0u);

    // One element of credit: exactly one event.
    host.SetEventWp(0, ring + 16);
    // The context's wp is set before the doorbell, because the module may act as soon as the
    // doorbell arrives. Both carry ring + 16.
    host.Write64(wire::kEventDoorbellOffset, ring + 16);
    ASSERT_TRUE(host.WaitFor([&] { return host.EventContext(0).rp == ring + 16; }));
    // The read pointer has already arrived; the Sync gives a module that ignored its credit time
    // to post the second event, which the next three checks would then show.
    host.module().Sync();
    EXPECT_EQ(host.EventContext(0).rp, ring + 16);
    EXPECT_EQ(wire::ElementType(ElementAt(host, ring).dword3), wire::kTypeStateChange);
    EXPECT_EQ(ElementAt(host, ring + 16).dword3, 0u);

    // The rest of the ring: the held EE event follows, found by the module's credit poll even
    // without a doorbell.
    host.SetEventWp(0, ring + wire::kElementSize * 255);
    // Only the context's wp changed since the last check, so this wait passes only if the module
    // looks at the context by itself. The held event takes the second slot and moves rp from ring
    // + 16 to ring + 32.
    ASSERT_TRUE(host.WaitFor([&] { return host.EventContext(0).rp == ring + 32; }));
    EXPECT_EQ(wire::ElementType(ElementAt(host, ring + 16).dword3), wire::kTypeExecEnv);
}

TEST(ModuleBringUp, MissingEventRingsMakeM0ASystemError) {
    MhiTestHost host;
    ASSERT_TRUE(host.WaitReady());
    host.InitContexts();
    host.ProgramRegisters();
    // Must follow ProgramRegisters, which this write overrides, and precede the M0 request. The
    // value 128 fills the low byte, the channel count, and leaves the event ring count at zero.
    host.Write32(wire::kRegMhiCfg, 128);  // NER 0
    host.module().Sync();                 // earlier interrupts are in
    uint64_t msiBefore = host.MsiCount(0);
    host.RequestState(wire::kStateM0);
    // With no event ring the module cannot report the failure as an event, so the test looks for
    // it in the status register and on MSI 0.
    ASSERT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiStatus) & wire::kStatusSysErr) != 0; }));
    EXPECT_TRUE(host.WaitMsi(0, msiBefore + 1));
    EXPECT_GE(host.module().Stats().hostErrors, 1u);
}

// ---- faults on the way to READY ----

TEST(ModuleReadyFaults, LateReadyComesAfterItsDelay) {
    MhiTestHost host;
    ASSERT_TRUE(host.WaitReady());
    // Set after the first READY, so it applies to the reset below and not to power-on.
    host.module().SetReadyDelay(20000);
    host.Reset();
    ASSERT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset) == 0; }));
    host.module().Sync();
    // RESET has cleared but READY is still off, which shows the two as separate steps. The delay
    // has to outlast these lines and still end within WaitReady's limit.
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus) & wire::kStatusReady, 0u);
    EXPECT_TRUE(host.WaitReady());
}

TEST(ModuleReadyFaults, ReadyNeverComesUntilTheFaultIsCleared) {
    sim::ModuleParams p;
    // Passed in the parameters and not through a setter, because the module starts with the host
    // object and could report READY before a later call took hold.
    p.readyNever = true;
    MhiTestHost host(p);
    // A shorter limit than the default, since this wait is expected to run out.
    EXPECT_FALSE(host.WaitReady(5000));
    EXPECT_EQ(host.MsiCount(0), 0u);
    // No reset follows: lifting the fault is enough for the withheld READY to arrive.
    host.module().ClearFaults();
    EXPECT_TRUE(host.WaitReady());
}

TEST(ModuleReadyFaults, ResetThatNeverClears) {
    MhiTestHost host;
    ASSERT_TRUE(host.WaitReady());
    host.module().SetResetNeverClears(true);
    host.Reset();
    EXPECT_FALSE(
        host.WaitFor([&] { return (host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset) == 0; }, 5000));
    // The READY from before the reset is gone as well, so a host cannot mistake the stuck module
    // for a usable one.
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus) & wire::kStatusReady, 0u);
    // Lifting the fault lets the reset already requested run to its end; RESET is not written a
    // second time.
    host.module().SetResetNeverClears(false);
    EXPECT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiCtrl) & wire::kCtrlReset) == 0; }));
    EXPECT_TRUE(host.WaitReady());
}

TEST(ModuleSysErr, RaisesTheBitWithMsiZeroStopsRingsAndClearsOnReset) {
    MhiTestHost host(MissionModeParams());
    host.BringUp();
    // The channel must be running before the error. Otherwise the unconsumed TRE below would prove
    // nothing, as a stopped channel ignores its doorbell anyway.
    ASSERT_TRUE(host.StartChannel(4));
    host.module().Sync();  // earlier interrupts are in
    uint64_t msiBefore = host.MsiCount(0);
    uint64_t posted = host.module().Stats().eventsPosted[0];
    host.module().InjectSysErr();
    ASSERT_TRUE(host.WaitFor([&] { return (host.Read32(wire::kRegMhiStatus) & wire::kStatusSysErr) != 0; }));
    EXPECT_TRUE(host.WaitMsi(0, msiBefore + 1));
    host.SendUnit(4, Pattern(32, 1));
    // After the Sync the module has had its chance at the doorbell, so an unchanged event count
    // and a read pointer still at the ring base mean it chose not to act.
    host.module().Sync();
    EXPECT_EQ(host.module().Stats().eventsPosted[0], posted) << "no ring activity in SYSERR";
    EXPECT_EQ(host.ChannelContext(4).rp, host.ChannelRing(4)) << "the TRE was not consumed";

    ASSERT_TRUE(host.ResetToReady());
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus) & wire::kStatusSysErr, 0u);
}

}  // namespace
}  // namespace simtest
