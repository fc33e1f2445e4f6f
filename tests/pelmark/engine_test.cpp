// The MHI engine and the driver frame on the simulated PC: boot stages starting their channels, data on
// a software channel and on the hardware pair (split, chained, after M1/M2), the module's faults going
// to recovery (or only traced), and the power framework with and without its completion routine.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>

#include <memory>

#include "plat/clock.h"
#include "plat/trace.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

using sim::machine::Machine;
using sim::machine::MachineConfig;

constexpr uint32_t kWaitMs = 600000;

MachineConfig MissionConfig() {
    MachineConfig config;
    config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    return config;
}

class PelmarkEngine : public ::testing::Test {
  protected:
    void Boot(MachineConfig config) {
        machine_ = std::make_unique<Machine>(config);
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    }
    void TearDown() override { machine_.reset(); }

    std::string Timeline() {
        std::string text = "\n";
        for (const std::string& line : machine_->timeline().Lines()) {
            text += line + "\n";
        }
        return text;
    }
    std::string PelmarkInstance() {
        for (const auto& device : machine_->Devices()) {
            if (device.service == "Pelmark") {
                return device.instance;
            }
        }
        return {};
    }

    std::unique_ptr<Machine> machine_;
};

TEST_F(PelmarkEngine, SblThenMissionModeStartTheirChannelsAndReport) {
    MachineConfig config;
    config.module.bootScript = {{sim::wire::kEeSbl, sim::BootStage::Advance::kAfterDelay, 20000},
                                {sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    Boot(config);
    pelmark_test::ClientStatus status = pelmark_test::ClientSnapshot();
    // Bound in SBL (the child is plugged there) and then told of mission mode, or on a slow machine
    // bound only in mission mode.
    if (status.environmentAtRegister == sim::wire::kEeSbl) {
        ASSERT_FALSE(status.reports.empty());
        EXPECT_EQ(status.reports.back(), sim::wire::kEeAmss);
    } else {
        EXPECT_EQ(status.environmentAtRegister, sim::wire::kEeAmss);
    }
    // The environment's channels are started after its report.
    for (const char* started : {"channel 2 running", "channel 25 running", "channel 101 running"}) {
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        while (!plat::trace::Contains("module", started) && plat::clock::Now() < deadline) {
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
        EXPECT_TRUE(plat::trace::Contains("module", started)) << started;
    }
}

TEST_F(PelmarkEngine, SoftwareChannelSplitsLongTransfersIntoChainedTres) {
    Boot(MissionConfig());
    // A software channel takes one receive longer than a TRE, chained like the send.
    ASSERT_EQ(pelmark_test::ClientOpenPair(14, 15, 2, 262144), MHI_STATUS_SUCCESS);
    std::vector<uint8_t> unit(200000);
    for (size_t i = 0; i < unit.size(); i++) {
        unit[i] = uint8_t(i * 13);
    }
    uint64_t before = pelmark_test::ClientSnapshot().bytesReceived;
    ASSERT_EQ(pelmark_test::ClientSend(unit), MHI_STATUS_SUCCESS);
    // One unit out and back, four chained TREs each way.
    EXPECT_TRUE(pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) { return s.bytesReceived >= before + unit.size(); },
        kWaitMs));
    std::vector<uint8_t> back;
    for (const auto& piece : pelmark_test::ClientReceived()) {
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, unit);
    EXPECT_EQ(machine_->module().Stats().outboundUnits >= 1, true);
}

TEST_F(PelmarkEngine, HardwareInboundChannelRefusesMoreThanOneTre) {
    Boot(MissionConfig());
    EXPECT_EQ(pelmark_test::ClientOpenPair(100, 101, 1, 65536), MHI_STATUS_TRANSFER_TOO_LARGE);
    pelmark_test::ClientClosePair();
}

TEST_F(PelmarkEngine, DataAfterM1WakesTheLinkAndRingsTheDeferredDoorbells) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 1500, &reason)) << reason;
    ASSERT_TRUE(machine_->module().Sync());
    if (machine_->module().EnterM1()) {
        // The driver answers M1 with M2; the next transfer asserts device wake and goes out in M0.
        plat::clock::SleepFor(50 * plat::clock::kTicksPerMillisecond);
    }
    EXPECT_TRUE(machine_->LoopData(8, 16384, &reason)) << reason << Timeline();
}

//
// The module's faults.
//
struct FaultCase {
    const char* name;
    std::function<void(Machine&)> inject;
    bool recovers;  // state 255 reported, then mission mode again
};

class PelmarkModuleFault : public PelmarkEngine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PelmarkModuleFault, EndsInRecoveryOrIsOnlyTraced) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    size_t before = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    GetParam().inject(*machine_);
    if (GetParam().recovers) {
        ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
        machine_->module().ClearFaults();
        ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, before)) << Timeline();
        ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
        // Re-initialisation reset the rings on both sides: the client closes and opens its channels.
        EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << Timeline();
    } else {
        EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason << Timeline();
        EXPECT_EQ(machine_->ReportCount(), before);
    }
}

void SendSome(Machine& machine) {
    std::string reason;
    (void)machine.LoopData(2, 4096, &reason);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PelmarkModuleFault,
    ::testing::Values(FaultCase{"SystemError", [](Machine& m) { m.module().InjectSysErr(); }, true},
                      FaultCase{"EventPointerOutsideTheRing",
                                [](Machine& m) {
                                    // The next four events, the transfers' (one may be a doorbell-mode
                                    // event, whose pointer the host does not use).
                                    m.module().InjectPointerFault(sim::PointerFault::kOutsideRing, 4);
                                    SendSome(m);
                                },
                                true},
                      FaultCase{"EventPointerUnaligned",
                                [](Machine& m) {
                                    // The next four events, the transfers' (one may be a doorbell-mode
                                    // event, whose pointer the host does not use).
                                    m.module().InjectPointerFault(sim::PointerFault::kUnaligned, 4);
                                    SendSome(m);
                                },
                                true},
                      FaultCase{"ContextReadPointerOutsideTheRing",
                                [](Machine& m) {
                                    // Until cleared: a single bad value could be overwritten before the host
                                    // reads it.
                                    m.module().InjectReadPointerFault(sim::PointerFault::kOutsideRing, -1);
                                    SendSome(m);
                                },
                                true},
                      FaultCase{"CommandCompletionLost",
                                [](Machine& m) {
                                    sim::CommandFault lost;
                                    lost.action = sim::CommandFault::Action::kLose;
                                    m.module().InjectCommandFault(lost);
                                    // A channel reset is a command; its completion never comes and the timer
                                    // fires.
                                    const MHI_CLIENT_INTERFACE_V2* iface = pelmark_test::ClientInterface();
                                    MHI_DEVICE_ENTRY entry = pelmark_test::ClientSnapshot().entry;
                                    MHI_CHANNEL_HANDLE handle = nullptr;
                                    ASSERT_EQ(iface->OpenChannel(
                                                  &handle, 16, &entry, [](PMHI_COMPLETION_RECORD) {}, nullptr,
                                                  [](PVOID) {}, nullptr),
                                              MHI_STATUS_SUCCESS);
                                    static int context;
                                    EXPECT_EQ(iface->ResetChannelAsync(
                                                  handle, [](PVOID) {}, &context),
                                              MHI_STATUS_SUCCESS);
                                },
                                true},
                      FaultCase{"UnknownEventType",
                                [](Machine& m) {
                                    m.module().InjectRawEvent(0, sim::wire::RingElement{0, 0, 0x77u << 16});
                                    ASSERT_TRUE(m.module().Sync());
                                },
                                false},
                      FaultCase{"OversizedTransferEvent",
                                [](Machine& m) {
                                    m.module().InjectOversizedTransfers(100000);
                                    SendSome(m);
                                },
                                false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(PelmarkEngine, ByteCountsNeverExceedTheBuffer) {
    Boot(MissionConfig());
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 4, 4096), MHI_STATUS_SUCCESS);
    machine_->module().InjectOversizedTransfers(50000, 4);
    uint64_t before = pelmark_test::ClientSnapshot().receivesCompleted;
    ASSERT_EQ(pelmark_test::ClientSend(std::vector<uint8_t>(4000, 0x11)), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) { return s.receivesCompleted > before; }, kWaitMs));
    for (const auto& unit : pelmark_test::ClientReceived()) {
        EXPECT_LE(unit.size(), 4096u);
    }
}

TEST_F(PelmarkEngine, FunctionGoneAtSystemErrorRemovesTheChild) {
    Boot(MissionConfig());
    size_t before = machine_->ReportCount();
    machine_->module().SetPresence(sim::Presence::kChanged);
    machine_->module().InjectSysErr();
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before));
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs)) << Timeline();
    machine_->module().SetPresence(sim::Presence::kPresent);
}

//
// Bring-up.
//
TEST_F(PelmarkEngine, ReadyLateStillReachesMissionMode) {
    MachineConfig config = MissionConfig();
    config.module.readyDelayMs = 8000;  // past bring-up's 5-second wait
    Boot(config);
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
}

// With one MSI message every event ring is served from message 0.
TEST_F(PelmarkEngine, OneMessageServesEveryEventRing) {
    MachineConfig config = MissionConfig();
    config.module.msiMessages = 1;
    Boot(config);
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(8, 4096, &reason)) << reason << Timeline();
}

TEST_F(PelmarkEngine, ReadyNeverLeavesTheDeviceStartedWithoutAChild) {
    MachineConfig config = MissionConfig();
    config.module.readyNever = true;
    machine_ = std::make_unique<Machine>(config);
    std::string reason;
    ASSERT_TRUE(machine_->PowerOn(&reason)) << reason;
    EXPECT_FALSE(machine_->WaitChildBound(20000));
}

//
// The power framework.
//
TEST_F(PelmarkEngine, DirectedPowerDownIsCompletedOnce) {
    Boot(MissionConfig());
    std::string instance = PelmarkInstance();
    ASSERT_FALSE(instance.empty());
    km::pnp::PoFxInfo info = km::pnp::PoFx(instance);
    ASSERT_TRUE(info.registered);
    // The power-down is completed when the device leaves D0 (here for a system sleep), exactly once.
    EXPECT_EQ(km::pnp::RequestDirectedPowerDown(instance), STATUS_SUCCESS);
    std::string reason;
    ASSERT_TRUE(machine_->Suspend(&reason)) << reason;
    info = km::pnp::PoFx(instance);
    EXPECT_EQ(info.directedPowerDownsRequested, 1u);
    EXPECT_EQ(info.directedPowerDownsCompleted, 1u);
    ASSERT_TRUE(machine_->Resume(&reason)) << reason;
    EXPECT_EQ(km::pnp::RequestDirectedPowerUp(instance), STATUS_SUCCESS);
    EXPECT_EQ(km::pnp::PoFx(instance).directedPowerDownsCompleted, 1u);
}

TEST_F(PelmarkEngine, WithoutTheCompletionRoutineNoPowerFrameworkWork) {
    km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", false);
    Boot(MissionConfig());
    EXPECT_FALSE(km::pnp::PoFx(PelmarkInstance()).registered);
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    machine_.reset();
    km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", true);
}

TEST_F(PelmarkEngine, RemovalLeavesNoPoolBehind) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason;
    EXPECT_TRUE(machine_->Remove(true, &reason)) << reason;
    EXPECT_TRUE(machine_->CheckNoLeaks(&reason)) << reason;
}

}  // namespace
