// Transfer rings: outbound and inbound transfers with their events, loopback, burst mode, interrupt
// moderation, the control-signal channels and the transfer faults.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "plat/clock.h"
#include "plat/trace.h"
#include "mhi_test_host.h"

namespace simtest {
namespace {

using sim::ByteSink;
using sim::ByteSource;
using sim::kNoChannel;

class ModuleTransfers : public ::testing::Test {
  protected:
    explicit ModuleTransfers(HostOptions options = {}, sim::ModuleParams params = MissionModeParams())
        : host(params, options) {}
    void SetUp() override { host.BringUp(); }

    // Returns a zeroed element when no event came. The failure is recorded here and the caller can
    // go on comparing without reading an empty optional.
    wire::RingElement Event(unsigned ring) {
        auto e = host.NextEvent(ring);
        EXPECT_TRUE(e) << "no event on ring " << ring;
        return e.value_or(wire::RingElement{});
    }
    // Compares whole words, so stray bits fail too. dword2 holds the code in its top byte and the
    // byte count in the 24 bits below; dword3 holds the channel in its top byte and the event type
    // from bit 16. For channel 10 the channel part is 0x0A000000.
    void ExpectTransferEvent(const wire::RingElement& e, uint64_t tre, uint32_t code, uint32_t bytes,
                             unsigned channel) {
        EXPECT_EQ(e.pointer, tre);
        EXPECT_EQ(e.dword2, code << 24 | bytes);
        EXPECT_EQ(e.dword3, uint32_t(wire::kTypeTransferEvent) << 16 | channel << 24);
    }
    // Reads the data buffer's address back out of the TRE in ring memory. PostReceive returns the
    // TRE's address, not the buffer's, so this is how a test finds the received bytes. It works as
    // long as the ring slot has not been reused.
    uint64_t TreBuffer(uint64_t tre) { return reinterpret_cast<wire::RingElement*>(host.Virt(tre))->pointer; }

    MhiTestHost host;
};

TEST_F(ModuleTransfers, OutboundChainIsOneUnitWithAnEventPerRequestingTre) {
    auto sink = std::make_shared<ByteSink>();
    host.module().PlugFunction(10, 11, sink);
    ASSERT_TRUE(host.StartChannel(10));
    std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(50, 2);
    uint64_t bufA = host.AllocBuffer(a.size()), bufB = host.AllocBuffer(b.size());
    host.Fill(bufA, a);
    host.Fill(bufB, b);
    // The chain flag joins this TRE to the next one, so the two buffers form one unit of 150
    // bytes. Each TRE asks for its own event: end of block here, end of transfer on the second.
    uint64_t treA = host.QueueTre(10, bufA, 100, wire::kTreChain | wire::kTreIeob);
    uint64_t treB = host.QueueTre(10, bufB, 50, wire::kTreIeot);
    host.RingChannel(10);

    // Each event counts the bytes of its own TRE, 100 and then 50, not the running total of 150.
    ExpectTransferEvent(Event(0), treA, wire::kCodeEob, 100, 10);
    ExpectTransferEvent(Event(0), treB, wire::kCodeEot, 50, 10);
    ASSERT_TRUE(sink->WaitForUnits(1, kWaitMs));
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(sink->Units(), std::vector<std::vector<uint8_t>>{both});
    EXPECT_EQ(host.ChannelContext(10).rp, host.HostWp(10)) << "rp written back as TREs are consumed";
}

TEST_F(ModuleTransfers, BeiEventRaisesNoInterruptAndATreWithoutFlagsNoEvent) {
    ASSERT_TRUE(host.StartChannel(4));
    uint64_t buf = host.AllocBuffer(8);
    host.QueueTre(4, buf, 8, 0);  // no event wanted
    uint64_t bei = host.QueueTre(4, buf, 8, wire::kTreIeot | wire::kTreBei);
    // Interrupts from the bring-up and the channel start must be counted before the number is
    // taken, or a late one would look like an interrupt from the BEI event.
    host.module().Sync();
    uint64_t msi = host.MsiCount(0);
    host.RingChannel(4);
    host.module().Sync();
    // The first event already belongs to the second TRE, which shows that the one without flags
    // was consumed silently.
    ExpectTransferEvent(Event(0), bei, wire::kCodeEot, 8, 4);
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_EQ(host.MsiCount(0), msi);
}

TEST_F(ModuleTransfers, InboundUnitFillsChainedTresAndSkipsTheRestOfTheChain) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 11, source);
    ASSERT_TRUE(host.StartChannel(11));
    uint64_t b0 = host.AllocBuffer(128), b1 = host.AllocBuffer(128), b2 = host.AllocBuffer(128);
    // Each chained TRE asks for an end-of-transfer event, yet the first one gets none because the
    // unit does not end in it.
    uint32_t chained = wire::kTreChain | wire::kTreIeot;
    host.QueueTre(11, b0, 128, chained);
    uint64_t t1 = host.QueueTre(11, b1, 128, chained);
    host.QueueTre(11, b2, 128, wire::kTreIeot);
    uint64_t single = host.PostReceive(11, 64);

    std::vector<uint8_t> unit = Pattern(200, 9);
    source->Push(unit);
    // The 200 bytes fill the first buffer with 128 and leave 72 for the second. The event names
    // the TRE in which the unit ended and counts the bytes in that TRE, not in the whole unit.
    ExpectTransferEvent(Event(0), t1, wire::kCodeEot, 72, 11);
    EXPECT_EQ(host.Bytes(b0, 128), std::vector<uint8_t>(unit.begin(), unit.begin() + 128));
    EXPECT_EQ(host.Bytes(b1, 72), std::vector<uint8_t>(unit.begin() + 128, unit.end()));
    // The third TRE of the chain is skipped without an event, so the read pointer has to stand at
    // the separate transfer behind it. It is polled because the event alone does not say that the
    // pointer has been written back.
    ASSERT_TRUE(host.WaitFor([&] { return host.ChannelContext(11).rp == single; })) << "past all three";

    source->Push(Pattern(10, 4));  // the next unit takes the next transfer
    ExpectTransferEvent(Event(0), single, wire::kCodeEot, 10, 11);
}

TEST_F(ModuleTransfers, InboundUnitLargerThanItsTransferOverflows) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 11, source);
    ASSERT_TRUE(host.StartChannel(11));
    uint64_t tre = host.PostReceive(11, 64);
    std::vector<uint8_t> unit = Pattern(100, 1);
    source->Push(unit);
    // The count is what fitted, 64 of 100 bytes, and the overflow code tells the host that the
    // unit was longer.
    ExpectTransferEvent(Event(0), tre, wire::kCodeOverflow, 64, 11);
    EXPECT_EQ(host.Bytes(TreBuffer(tre), 64), std::vector<uint8_t>(unit.begin(), unit.begin() + 64));
}

TEST_F(ModuleTransfers, InboundDataWaitsForAPostedBuffer) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 11, source);
    ASSERT_TRUE(host.StartChannel(11));
    source->Push(Pattern(30, 5));
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_EQ(source->Pending(), 1u);
    uint64_t tre = host.PostReceive(11, 64);
    ExpectTransferEvent(Event(0), tre, wire::kCodeEot, 30, 11);
    // The source counts a unit once the port has taken it, which is after its event became visible.
    EXPECT_TRUE(host.WaitFor([&] { return source->Delivered() == 1u; }));
    EXPECT_EQ(source->Pending(), 0u);
}

TEST_F(ModuleTransfers, LoopbackCarriesUnitsBothWaysInOrder) {
    ASSERT_TRUE(host.StartChannel(4));
    ASSERT_TRUE(host.StartChannel(5));
    std::vector<uint64_t> receives;
    // The buffers are posted before anything is sent, so each returned unit finds one. The
    // 256-byte unit fills its buffer exactly and must still end as a normal transfer, not as an
    // overflow.
    for (int i = 0; i < 3; ++i) {
        receives.push_back(host.PostReceive(5, 256));
    }
    std::vector<std::vector<uint8_t>> units = {Pattern(17, 1), Pattern(256, 2), Pattern(1, 3)};
    std::vector<uint64_t> sends;
    for (const auto& u : units) {
        sends.push_back(host.SendUnit(4, u));
    }
    // Both channels share ring 0 and their events may interleave in different ways. The order is
    // therefore checked within each channel, with one counter for sends and one for receives.
    size_t out = 0, in = 0;
    while (out < units.size() || in < units.size()) {
        wire::RingElement e = Event(0);
        // Event returns a zeroed element when nothing arrives. Stopping here keeps the loop from
        // waiting again and again for events that do not come.
        ASSERT_EQ(Type(e), wire::kTypeTransferEvent);
        if (Channel(e) == 4) {
            ExpectTransferEvent(e, sends[out], wire::kCodeEot, static_cast<uint32_t>(units[out].size()), 4);
            ++out;
        } else {
            ASSERT_EQ(Channel(e), 5u);
            ExpectTransferEvent(e, receives[in], wire::kCodeEot, static_cast<uint32_t>(units[in].size()), 5);
            EXPECT_EQ(host.Bytes(TreBuffer(receives[in]), units[in].size()), units[in]);
            ++in;
        }
    }
}

TEST_F(ModuleTransfers, HardwareChannelsUseTheirOwnEventRingsAndVectors) {
    ASSERT_TRUE(host.StartChannel(100));
    ASSERT_TRUE(host.StartChannel(101));
    uint64_t rx = host.PostReceive(101, 2048);
    std::vector<uint8_t> unit = Pattern(1500, 7);
    uint64_t tx = host.SendUnit(100, unit);
    ExpectTransferEvent(Event(1), tx, wire::kCodeEot, 1500, 100);
    ExpectTransferEvent(Event(2), rx, wire::kCodeEot, 1500, 101);
    // Rings 1 and 2 signal on vectors of the same number, apart from the vector 0 that ring 0
    // uses.
    EXPECT_TRUE(host.WaitMsi(1, 1));
    EXPECT_TRUE(host.WaitMsi(2, 1));
}

TEST_F(ModuleTransfers, AuxiliaryChannelCompletesOneTrePerTransferInOrder) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 102, source);
    ASSERT_TRUE(host.StartChannel(102));
    std::vector<uint64_t> tres;
    for (int i = 0; i < 3; ++i) {
        tres.push_back(host.PostReceive(102, 512));
        // The lengths differ, 100, 101 and 102 bytes, so a swapped or merged completion shows up
        // in the event's byte count.
        source->Push(Pattern(100 + i, static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < 3; ++i) {
        ExpectTransferEvent(Event(3), tres[i], wire::kCodeEot, 100 + i, 102);
    }
}

TEST_F(ModuleTransfers, DoorbellToAStoppedChannelIsIgnored) {
    plat::trace::Enable(true);
    host.SendUnit(6, Pattern(8, 1));
    host.module().Sync();
    EXPECT_EQ(host.module().Stats().ignoredDoorbells, 1u);
    EXPECT_EQ(host.ChannelContext(6).rp, host.ChannelRing(6));
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_TRUE(plat::trace::Contains("module", "channel 6, which is not running, ignored"));
    // Tracing is switched through a free function and not through the fixture, so the test turns
    // it off again itself.
    plat::trace::Enable(false);
}

// Register writes reach the module in the order the host made them, also while its worker is busy: a
// doorbell rung before the channel's START was written is taken (and ignored) before that START, so it
// cannot move the started channel's write pointer back behind what the START found.
TEST_F(ModuleTransfers, DoorbellRungBeforeAStartIsTakenBeforeIt) {
    auto sink = std::make_shared<ByteSink>();
    host.module().PlugFunction(4, kNoChannel, sink);
    // Handshake between the test and the module's worker: the hook sets held once it is blocking,
    // and the test sets released to let it go on. Both flags change under the mutex, so no wake-up
    // is lost. The hook keeps its own shared pointer, which keeps the struct alive even if the
    // test returns early.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    host.module().AddHook(sim::HookPoint::kCommandReceived, 8, [hold](sim::ModemModule&) {
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->held = true;
        hold->changed.notify_all();
        // The wait has a deadline so that a test that fails before releasing the hook does not
        // block the worker for good.
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        (void)plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->released; });
    });
    host.SendCommand(wire::kTypeStartChannel, 8);
    {
        // Nothing below may be sent before the worker is known to be blocked, or the writes would
        // be handled one at a time and their order would not be put to the test.
        std::unique_lock<std::mutex> lock(hold->mutex);
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        ASSERT_TRUE(plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->held; }));
    }
    // While the worker is held: a command, the doorbell of channel 4 (not started) for one TRE, two more
    // TREs, then channel 4's START.
    host.SendCommand(wire::kTypeStartChannel, 10);
    host.SendUnit(4, Pattern(8, 1));
    // These two TREs are queued without a doorbell. The START finds a write pointer that covers
    // three TREs, while the earlier doorbell covered one. Applied after the START, that doorbell
    // would move the pointer back and two units would be missing.
    host.QueueTre(4, host.AllocBuffer(8), 8, wire::kTreIeot);
    host.QueueTre(4, host.AllocBuffer(8), 8, wire::kTreIeot);
    host.SendCommand(wire::kTypeStartChannel, 4);
    {
        std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    }
    ASSERT_TRUE(sink->WaitForUnits(3, kWaitMs));
    host.module().Sync();
    EXPECT_EQ(sink->Units().size(), 3u);
    EXPECT_EQ(host.module().Stats().ignoredDoorbells, 1u);
    EXPECT_EQ(host.ChannelContext(4).rp, host.HostWp(4));
    EXPECT_EQ(host.module().Stats().hostErrors, 1u) << "only the ignored doorbell";
}

TEST_F(ModuleTransfers, BufferOutsideTheHostRangesStopsTheChannelWithAnErrorEvent) {
    ASSERT_TRUE(host.StartChannel(4));
    // The address lies 0x110000 bytes above the data base: 1 MiB and another 64 KiB.
    uint64_t outside = host.dataBase() + (1u << 20) + 0x10000;
    uint64_t tre = host.QueueTre(4, outside, 16, wire::kTreIeot);
    host.RingChannel(4);
    // The event names the failing TRE with a count of 0, as no data was moved.
    ExpectTransferEvent(Event(0), tre, wire::kCodeRingElementError, 0, 4);
    host.SendUnit(4, Pattern(4, 1));  // a channel in error takes no more
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    // A reset command is still accepted for a channel that is in error.
    auto reset = host.Command(wire::kTypeResetChannel, 4);
    ASSERT_TRUE(reset);
    EXPECT_EQ(Code(*reset), wire::kCodeSuccess);
}

TEST_F(ModuleTransfers, OversizedTransferFaultReportsMoreBytesThanTheTre) {
    ASSERT_TRUE(host.StartChannel(4));
    // The fault adds 10 bytes to the reported length of one transfer: the first 20-byte unit is
    // reported as 30, the second as 20 again.
    host.module().InjectOversizedTransfers(10, 1);
    uint64_t first = host.SendUnit(4, Pattern(20, 1));
    ExpectTransferEvent(Event(0), first, wire::kCodeEot, 30, 4);
    uint64_t second = host.SendUnit(4, Pattern(20, 1));
    ExpectTransferEvent(Event(0), second, wire::kCodeEot, 20, 4);
}

// ---- interrupt moderation ----

class ModuleModeratedRing : public ModuleTransfers {
  protected:
    // The third host option turns on interrupt moderation for the event rings. With the default
    // options a BEI event raises no interrupt, as tested further up.
    ModuleModeratedRing() : ModuleTransfers(HostOptions{4, false, 5}) {}
};

TEST_F(ModuleModeratedRing, BeiOnlyEventsStillRaiseTheModeratedInterrupt) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 101, source);
    ASSERT_TRUE(host.StartChannel(101));
    uint64_t buf = host.AllocBuffer(64);
    uint64_t tre = host.QueueTre(101, buf, 64, wire::kTreIeot | wire::kTreBei);
    host.RingChannel(101);
    source->Push(Pattern(10, 1));
    ExpectTransferEvent(Event(2), tre, wire::kCodeEot, 10, 101);
    EXPECT_TRUE(host.WaitMsi(2, 1)) << "the moderation timer signals the BEI-only event";
}

// ---- burst mode ----

// A polled channel goes back to doorbell mode after `idleMs` without TREs.
sim::ModuleParams BurstParams(uint32_t idleMs) {
    sim::ModuleParams p = MissionModeParams();
    p.burstIdleMs = idleMs;
    return p;
}

// Burst mode with an idle limit that has to run out while the test waits for its last event, since
// that event is the report of the return to doorbell mode.
class ModuleBurstChannels : public ModuleTransfers {
  protected:
    ModuleBurstChannels() : ModuleTransfers(HostOptions{4, true}, BurstParams(20000)) {}
};

// Burst mode with an idle limit of 600000 ms, so that a return to doorbell mode does not put an
// extra event between the expected ones.
class ModuleBurstChannelsNeverIdle : public ModuleTransfers {
  protected:
    ModuleBurstChannelsNeverIdle() : ModuleTransfers(HostOptions{4, true}, BurstParams(600000)) {}
};

TEST_F(ModuleBurstChannels, PolledOutboundChannelTakesTresWithoutDoorbellsThenReportsDbMode) {
    ASSERT_TRUE(host.StartChannel(100));
    uint64_t first = host.SendUnit(100, Pattern(64, 1));  // the doorbell puts the channel in poll mode
    ExpectTransferEvent(Event(1), first, wire::kCodeEot, 64, 100);
    // No doorbell: the module finds the TRE by polling the context's write pointer.
    uint64_t buf = host.AllocBuffer(32);
    // The data must be in the buffer before the TRE is queued. A polling module can take the TRE
    // as soon as the write pointer moves, without waiting for a doorbell.
    host.Fill(buf, Pattern(32, 2));
    uint64_t second = host.QueueTre(100, buf, 32, wire::kTreIeot);
    ExpectTransferEvent(Event(1), second, wire::kCodeEot, 32, 100);
    // Idle: back to doorbell mode, naming where it stopped.
    wire::RingElement db = Event(1);
    // The event carries no data: its count is 0 and its pointer is the write pointer at which the
    // module stopped.
    ExpectTransferEvent(db, host.HostWp(100), wire::kCodeDbMode, 0, 100);
}

// Idle long enough that the first polls certainly come before it (a poll is due every 10 us of real
// time at most), short enough to be waited for.
class ModuleBurstChannelsIdleLater : public ModuleTransfers {
  protected:
    static constexpr uint32_t kIdleMs = 30000;
    ModuleBurstChannelsIdleLater() : ModuleTransfers(HostOptions{4, true}, BurstParams(kIdleMs)) {}
};

TEST_F(ModuleBurstChannelsIdleLater, PollOfAnUnmovedWritePointerTouchesNothingElseUntilDbMode) {
    auto sink = std::make_shared<ByteSink>();
    host.module().PlugFunction(100, kNoChannel, sink);
    ASSERT_TRUE(host.StartChannel(100));
    int64_t sent = plat::clock::Now();
    uint64_t tre = host.SendUnit(100, Pattern(64, 1));  // the doorbell puts the channel in poll mode
    ExpectTransferEvent(Event(1), tre, wire::kCodeEot, 64, 100);
    ASSERT_TRUE(host.module().Sync());  // the doorbell's pass is over: its event and interrupt are out
    sim::ModuleStats before = host.module().Stats();
    ASSERT_TRUE(host.WaitFor([&] { return host.module().Stats().burstPolls >= before.burstPolls + 10; }));
    sim::ModuleStats after = host.module().Stats();
    // The idle time cannot have run out yet: the ring was found empty after `sent`.
    ASSERT_LT(plat::clock::Now() - sent, int64_t(kIdleMs) * plat::clock::kTicksPerMillisecond)
        << "the test thread was held up for longer than the idle time";

    // Each poll read the write pointer and did nothing else.
    EXPECT_EQ(after.dmaReads - before.dmaReads, after.burstPolls - before.burstPolls);
    EXPECT_EQ(after.dmaWrites, before.dmaWrites);
    for (unsigned e = 0; e < wire::kMaxEventRings; ++e) {
        EXPECT_EQ(after.eventsPosted[e], before.eventsPosted[e]) << "event ring " << e;
    }
    for (unsigned v = 0; v < 32; ++v) {
        EXPECT_EQ(after.msiRaised[v], before.msiRaised[v]) << "MSI " << v;
    }
    EXPECT_EQ(after.hostErrors, before.hostErrors);
    EXPECT_EQ(sink->Units().size(), 1u);

    // After the idle time the channel still goes back to doorbell mode, and a doorbell polls again.
    ExpectTransferEvent(Event(1), host.HostWp(100), wire::kCodeDbMode, 0, 100);
    ASSERT_TRUE(host.module().Sync());
    uint64_t polls = host.module().Stats().burstPolls;
    uint64_t next = host.SendUnit(100, Pattern(32, 2));
    ExpectTransferEvent(Event(1), next, wire::kCodeEot, 32, 100);
    EXPECT_TRUE(host.WaitFor([&] { return host.module().Stats().burstPolls > polls; }));
    ASSERT_TRUE(sink->WaitForUnits(2, kWaitMs));
}

TEST_F(ModuleBurstChannelsNeverIdle, PolledInboundChannelReportsOobWhenDataFindsNoBuffer) {
    auto source = std::make_shared<ByteSource>();
    host.module().PlugFunction(kNoChannel, 101, source);
    ASSERT_TRUE(host.StartChannel(101));
    uint64_t tre = host.PostReceive(101, 256);
    source->Push(Pattern(40, 1));
    ExpectTransferEvent(Event(2), tre, wire::kCodeEot, 40, 101);
    source->Push(Pattern(41, 2));
    // The second unit finds the ring empty. The event points at the write pointer, where the next
    // buffer will go, and counts 0 bytes.
    ExpectTransferEvent(Event(2), host.HostWp(101), wire::kCodeOob, 0, 101);
    uint64_t next = host.PostReceive(101, 256);  // the host rings again
    // The waiting unit was kept: its 41 bytes go into the new buffer without another push.
    ExpectTransferEvent(Event(2), next, wire::kCodeEot, 41, 101);
}

// ---- control signals ----

TEST_F(ModuleTransfers, HostStateMessagesAreCheckedAndKeptPerTargetChannel) {
    ASSERT_TRUE(host.StartChannel(18));
    std::vector<uint8_t> good = {0x4C, 0x52, 0x54, 0x43, 0x10, 0, 0, 0, 0x64, 0,
                                 0,    0,    4,    0,    0,    0, 3, 0, 0,    0};
    uint64_t tre = host.SendUnit(18, good);
    ExpectTransferEvent(Event(0), tre, wire::kCodeEot, 20, 18);
    EXPECT_EQ(host.module().HostSignalState(100), 3u);

    std::vector<uint8_t> bad = good;
    bad[0] = 0x00;  // wrong preamble
    // The damaged message also names another channel, 0x0C or 12. The state kept for channel 100
    // therefore cannot hide the message having been accepted.
    bad[8] = 0x0C;
    uint64_t errors = host.module().Stats().hostErrors;
    tre = host.SendUnit(18, bad);
    // The transfer itself still completes normally; the message is refused for its content, which
    // shows in the missing state and the error count.
    ExpectTransferEvent(Event(0), tre, wire::kCodeEot, 20, 18);
    EXPECT_FALSE(host.module().HostSignalState(12).has_value());
    EXPECT_EQ(host.module().Stats().hostErrors, errors + 1);
}

TEST_F(ModuleTransfers, DeviceStateMessageGoesOutOnChannel19) {
    ASSERT_TRUE(host.StartChannel(19));
    uint64_t tre = host.PostReceive(19, 20);
    host.module().SendDeviceState(101, 3);
    ExpectTransferEvent(Event(0), tre, wire::kCodeEot, 20, 19);
    uint64_t buffer = TreBuffer(tre);
    std::vector<uint8_t> expected = {0x4C, 0x52, 0x54, 0x43, 0x11, 0, 0, 0, 0x65, 0,
                                     0,    0,    4,    0,    0,    0, 3, 0, 0,    0};
    EXPECT_EQ(host.Bytes(buffer, 20), expected);
}

}  // namespace
}  // namespace simtest
