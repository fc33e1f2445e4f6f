// Low power: M1 started by the module, M2 on the host's request, device wake, M3 and back, state
// lost in D3, and the single-message MSI mode.
#include <gtest/gtest.h>

#include "mhi_test_host.h"

namespace simtest {
namespace {

// Drives a simulated module through its power states and checks each change from the host's side.
// A change shows up as a state event on ring 0, which the tests take in order, and in the state
// the host reads back. State requests and the device-wake doorbell are register writes, while D3
// is entered through the function's configuration space. Channels are started first where a test
// asks what a sleeping or reset module does with a doorbell. The last test boots a module of its
// own that has a single interrupt message.
constexpr unsigned kDeviceWake = wire::kChannelDoorbellOffset + 8 * wire::kDeviceWakeDoorbell;

class ModulePower : public ::testing::Test {
  protected:
    void SetUp() override { host.BringUp(); }

    uint32_t NextState() {
        auto e = host.NextEvent(0);
        EXPECT_TRUE(e && Type(*e) == wire::kTypeStateChange);
        return e ? e->dword2 >> 24 : 0xFF;
    }
    MhiTestHost host{MissionModeParams()};
};

TEST_F(ModulePower, M1ThenHostM2ThenDeviceWakeBringsM0) {
    ASSERT_TRUE(host.module().EnterM1());
    EXPECT_EQ(NextState(), wire::kStateM1);
    host.RequestState(wire::kStateM2);
    EXPECT_EQ(NextState(), wire::kStateM2);
    EXPECT_EQ(host.State(), wire::kStateM2);
    host.Write64(kDeviceWake, 1);
    EXPECT_EQ(NextState(), wire::kStateM0);
    // Sync lets the module finish its pending work, so that an empty ring means no event was sent,
    // not that one is still on its way.
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0)) << "no EE event after a wake from M2";
    EXPECT_EQ(host.State(), wire::kStateM0);

    // While device wake is asserted the module stays in M0.
    EXPECT_FALSE(host.module().EnterM1());
    host.Write64(kDeviceWake, 0);
    // The release of device wake must have been taken in before M1 is tried, or the module would
    // refuse it as it did above.
    host.module().Sync();
    ASSERT_TRUE(host.module().EnterM1());
    EXPECT_EQ(NextState(), wire::kStateM1);
    // MHICTRL already holds M2 from before: the same value written again is a request.
    host.RequestState(wire::kStateM2);
    EXPECT_EQ(NextState(), wire::kStateM2);
}

TEST_F(ModulePower, M3StopsDmaAndM0ReportsStateAndEnvironmentAgain) {
    ASSERT_TRUE(host.StartChannel(4));
    host.RequestState(wire::kStateM3);
    EXPECT_EQ(NextState(), wire::kStateM3);
    EXPECT_EQ(host.State(), wire::kStateM3);

    uint64_t tre = host.SendUnit(4, Pattern(12, 1));
    host.module().Sync();
    EXPECT_EQ(host.ChannelContext(4).rp, host.ChannelRing(4)) << "no DMA in M3";
    EXPECT_TRUE(host.EventRingEmpty(0));

    host.RequestState(wire::kStateM0);
    EXPECT_EQ(NextState(), wire::kStateM0);
    auto ee = host.NextEvent(0);
    ASSERT_TRUE(ee);
    EXPECT_EQ(Type(*ee), wire::kTypeExecEnv);
    EXPECT_EQ(ee->dword2 >> 24, wire::kEeAmss);
    auto eot = host.NextEvent(0);  // the doorbell rung in M3 is served now
    ASSERT_TRUE(eot);
    EXPECT_EQ(eot->pointer, tre);
    EXPECT_EQ(Code(*eot), wire::kCodeEot);
}

TEST_F(ModulePower, RequestsOutOfTurnAreIgnored) {
    host.RequestState(wire::kStateM2);  // M2 only follows M1
    host.module().Sync();
    EXPECT_EQ(host.State(), wire::kStateM0);
    EXPECT_TRUE(host.EventRingEmpty(0));
    EXPECT_GE(host.module().Stats().hostErrors, 1u);
}

struct StateLoss {
    wire::MhiState target;
    // Expected value of the whole status register, not of the state field alone. For Ready that is
    // the ready bit plus a 1 at bit 8.
    uint32_t status;
};

class ModuleStateLossInD3 : public ModulePower, public ::testing::WithParamInterface<StateLoss> {};

TEST_P(ModuleStateLossInD3, FallsBackWhenTheHostPutsTheFunctionInD3) {
    ASSERT_TRUE(host.StartChannel(4));
    host.module().SetStateLossInD3(GetParam().target);
    host.RequestState(wire::kStateM3);
    EXPECT_EQ(NextState(), wire::kStateM3);
    // The low two bits select the power state, 3 for D3hot and 0 for D0. The other bits are kept:
    // 0x0008 would become 0x000B and later 0x0008 again.
    uint32_t pmcsr = host.ConfigPort32(0x44);
    host.ConfigPortWrite32(0x44, (pmcsr & ~3u) | 3);  // D3hot
    // Lost on the way into D3: a host that reads the status right after the write sees it already.
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), GetParam().status);
    host.module().Sync();
    host.ConfigPortWrite32(0x44, pmcsr & ~3u);  // back to D0
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), GetParam().status);
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEeAmss) << "the environment survives";
    // Channel 4 was running before the loss, so a doorbell counted as ignored shows that its
    // running state went too.
    host.SendUnit(4, Pattern(4, 1));
    host.module().Sync();
    EXPECT_EQ(host.module().Stats().ignoredDoorbells, 1u) << "the channels are gone";
    // The host re-initialises: reset, READY, M0.
    ASSERT_TRUE(host.ResetToReady());
    EXPECT_EQ(host.BringUp(), wire::kEeAmss);
}

INSTANTIATE_TEST_SUITE_P(Targets, ModuleStateLossInD3,
                         ::testing::Values(StateLoss{wire::kStateReset, 0u},
                                           StateLoss{wire::kStateReady, wire::kStatusReady | 1u << 8}),
                         [](const auto& info) {
                             return std::string(info.param.target == wire::kStateReset ? "Reset" : "Ready");
                         });

// Counterpart to the test above: the same trip through D3, but with no state loss set, leaves the
// module in M3.
TEST_F(ModulePower, D3WithoutTheFaultKeepsM3) {
    host.RequestState(wire::kStateM3);
    EXPECT_EQ(NextState(), wire::kStateM3);
    host.ConfigPortWrite32(0x44, 3);
    host.module().Sync();
    host.ConfigPortWrite32(0x44, 0);
    EXPECT_EQ(host.State(), wire::kStateM3);
}

TEST(ModuleSingleMsi, EveryInterruptIsMessageZero) {
    sim::ModuleParams p;
    p.msiMessages = 1;
    p.bootScript = {{wire::kEePbl, sim::BootStage::Advance::kOnImage, 0},
                    {wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    MhiTestHost host(p);
    host.BringUp();
    EXPECT_EQ(host.EventContext(2).index, 0u) << "the host gives every ring vector 0";
    // A BHI download asking for vector 5.
    uint64_t buffer = host.AllocBuffer(64);
    host.WriteBhi32(wire::kBhiImgAddrLow, static_cast<uint32_t>(buffer));
    host.WriteBhi32(wire::kBhiImgAddrHigh, static_cast<uint32_t>(buffer >> 32));
    host.WriteBhi32(wire::kBhiImgSize, 64);
    host.WriteBhi32(wire::kBhiIntVec, 5);
    host.module().Sync();  // earlier interrupts are in
    uint64_t before = host.MsiCount(0);
    host.WriteBhi32(wire::kBhiImgTxDb, 1);
    ASSERT_TRUE(host.WaitFor([&] { return host.Bhi32(wire::kBhiStatus) == 0x80000001u; }));
    EXPECT_TRUE(host.WaitMsi(0, before + 1));
    ASSERT_EQ(host.ReenterM0(), wire::kEeAmss);
    ASSERT_TRUE(host.StartChannel(100));
    ASSERT_TRUE(host.StartChannel(101));
    host.PostReceive(101, 128);
    host.SendUnit(100, Pattern(100, 1));
    ASSERT_TRUE(host.NextEvent(1));
    ASSERT_TRUE(host.NextEvent(2));
    host.module().Sync();
    for (unsigned v = 1; v < 8; ++v) {
        EXPECT_EQ(host.MsiCount(v), 0u) << "vector " << v;
    }
}

}  // namespace
}  // namespace simtest
