// Power through the framework: S0 idle to Dx and back when a request arrives or wake is signalled,
// power references that keep the device in D0, the idle settings the framework refuses, system sleep
// and resume in the framework's order (children first on the way down), requests the driver owns
// stopped for the sleep, MSI delivery to the ISR and DPC at their IRQLs, and PoFx directed power with
// the completion routine present and absent.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>
#include <plat/clock.h>

#include <chrono>
#include <thread>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;
using km::io::Caller;

// The trailing 4 is WdfPowerDeviceD3 as the framework numbers its states (D0 is 1), here the
// target state of the exit callbacks. Suspend comes first, while interrupts still work, and
// EvtDeviceD0Exit last, once they are disconnected.
const std::vector<std::string> kDownToD3 = {
    "bus:EvtDeviceSelfManagedIoSuspend",
    "bus:EvtDeviceD0ExitPreInterruptsDisabled 4",
    "bus:EvtDeviceD0Exit 4",
};
// Here the 4 is the state the device comes from. The restart callback ends the list, so tests wait
// for it before they compare.
const std::vector<std::string> kUpFromD3 = {
    "bus:EvtDeviceD0Entry 4",
    "bus:EvtDeviceD0EntryPostInterruptsEnabled 4",
    "bus:EvtDeviceSelfManagedIoRestart",
};

WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Idle(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps,
                                           DEVICE_POWER_STATE state, ULONG timeoutMs = 100) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, caps);
    settings.DxState = state;
    settings.IdleTimeout = timeoutMs;
    return settings;
}

// Polls (real time, generous) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class WdfPowerTest : public ::testing::Test {
  protected:
    // Options must be set before Machine::Start, because BusDeviceAdd reads them while the device
    // is being started. Refused settings do not stop the device, so the status is checked
    // separately.
    std::string StartIdle(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
        Settings().assignIdle = true;
        Settings().idle = Idle(caps, PowerDeviceD3);
        std::string path = machine.Start();
        EXPECT_EQ(Settings().idleStatus, STATUS_SUCCESS);
        return path;
    }

    // Constructed before the test body runs, which resets Settings(), Bus() and Events(); a test
    // therefore changes options after this and before Start.
    Machine machine;
};

TEST_F(WdfPowerTest, IdleDeviceGoesToD3AndARequestBringsItBack) {
    std::string path = StartIdle(IdleCannotWakeFromS0);
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceD0Exit 4"));
    std::vector<std::string> events = Events().Take();
    // The start callbacks come earlier in the same list, so just the last three entries are
    // compared.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()), kDownToD3);
    // The bus's PDO goes down after the driver's last callback.
    EXPECT_TRUE(Eventually([&] { return km::pnp::FindDevice(path)->power == PowerDeviceD3; }));
    // PowerState reads the two low bits of the function's PMCSR, where D3 is 3, unlike the
    // framework's 4 in the event text.
    EXPECT_TRUE(Eventually([&] { return machine.function->PowerState() == 3u; }));

    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
    ASSERT_NE(handle, nullptr);
    // The request waits in the power-managed queue until the device is back in D0.
    const char text[] = "wake";
    km::io::Result result = km::io::DeviceIoControl(handle, IOCTL_TEST_ECHO, text, 4, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "wake");
    events = Events().Take();
    ASSERT_GE(events.size(), 3u);
    // With a time-out of 100 ms the next idle period may have ended already, so entries after the
    // first three are ignored.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), kUpFromD3);
    km::io::Close(handle);
    // And idles out again (perhaps already).
    EXPECT_TRUE(Eventually([&] { return km::pnp::FindDevice(path)->power == PowerDeviceD3; }));
}

TEST_F(WdfPowerTest, PowerReferenceKeepsTheDeviceInD0) {
    Settings().holdPowerInSelfManagedIo = true;
    std::string path = StartIdle(IdleCannotWakeFromS0);
    plat::clock::SleepFor(plat::clock::kTicksPerMillisecond * 500);  // five idle time-outs
    EXPECT_EQ(Events().Count("bus:EvtDeviceD0Exit 4"), 0u);
    EXPECT_EQ(km::pnp::FindDevice(path)->power, PowerDeviceD0);
    // Dropping the reference lets it idle.
    WdfDeviceResumeIdle(Bus().device.load());
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceD0Exit 4"));
    // Taking one again without waiting brings it back to D0 (it may be there before the call returns).
    NTSTATUS status = WdfDeviceStopIdle(Bus().device.load(), FALSE);
    EXPECT_TRUE(status == STATUS_PENDING || status == STATUS_SUCCESS) << std::hex << status;
    // No restart can be in the list from earlier: the first start calls EvtDeviceSelfManagedIoInit
    // instead, and the device had not left D0 before.
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceSelfManagedIoRestart"));
    // Second reference; TRUE makes the call wait for D0. The two releases below bring the count
    // from 2 to 0, and the third has nothing to release, so it raises DriverErrors by one.
    EXPECT_EQ(WdfDeviceStopIdle(Bus().device.load(), TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return km::pnp::FindDevice(path)->power == PowerDeviceD0; }));
    WdfDeviceResumeIdle(Bus().device.load());
    WdfDeviceResumeIdle(Bus().device.load());
    uint64_t errors = km::pnp::DriverErrors();
    WdfDeviceResumeIdle(Bus().device.load());
    EXPECT_EQ(km::pnp::DriverErrors(), errors + 1) << "a release without a reference is reported";
}

TEST_F(WdfPowerTest, WakeSignalledWhileIdleArmedReturnsTheDeviceToD0) {
    std::string path = StartIdle(IdleCanWakeFromS0);
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceD0Exit 4"));
    std::vector<std::string> events = Events().Take();
    std::vector<std::string> down = {"bus:EvtDeviceArmWakeFromS0"};
    down.insert(down.end(), kDownToD3.begin(), kDownToD3.end());
    EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()), down);
    ASSERT_TRUE(km::pnp::SignalWake(path));
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceSelfManagedIoRestart"));
    std::vector<std::string> up = {"bus:EvtDeviceD0Entry 4", "bus:EvtDeviceD0EntryPostInterruptsEnabled 4",
                                   "bus:EvtDeviceWakeFromS0Triggered", "bus:EvtDeviceDisarmWakeFromS0",
                                   "bus:EvtDeviceSelfManagedIoRestart"};
    events = Events().Take();
    // Events up to EvtDeviceD0Exit were taken before the signal, so the list starts with the
    // return to D0. Only five entries are compared, as the device may idle again afterwards.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5), up);
}

struct IdleCase {
    const char* name;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps;
    DEVICE_POWER_STATE state;
    NTSTATUS status;
};

class WdfIdleSettingsTest : public WdfPowerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(WdfIdleSettingsTest, AssignmentIsCheckedAgainstTheDevicesPowerCapabilities) {
    // The test function has no D1 or D2 and can wake from D3.
    Settings().assignIdle = true;
    // One minute is far longer than the test, so the device does not idle while it runs.
    Settings().idle = Idle(GetParam().caps, GetParam().state, 60000);
    // BusDeviceAdd stores the framework's answer and carries on, so the device starts in the
    // refused cases as well.
    ASSERT_FALSE(machine.Start().empty());
    EXPECT_EQ(Settings().idleStatus, GetParam().status);
}

// PowerDeviceMaximum leaves the choice of the state to the framework and is accepted. A missing D1
// or D2 gives STATUS_POWER_STATE_INVALID, whereas a request that makes no sense on any device,
// such as idling in D0, gives STATUS_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Settings, WdfIdleSettingsTest,
    ::testing::Values(
        IdleCase{"WakeFromD3", IdleCanWakeFromS0, PowerDeviceD3, STATUS_SUCCESS},
        IdleCase{"WakeFromDeepest", IdleCanWakeFromS0, PowerDeviceMaximum, STATUS_SUCCESS},
        IdleCase{"WakeFromMissingD2", IdleCanWakeFromS0, PowerDeviceD2, STATUS_POWER_STATE_INVALID},
        IdleCase{"NoWakeMissingD1", IdleCannotWakeFromS0, PowerDeviceD1, STATUS_POWER_STATE_INVALID},
        IdleCase{"SelectiveSuspend", IdleUsbSelectiveSuspend, PowerDeviceMaximum, STATUS_SUCCESS},
        IdleCase{"InvalidCaps", IdleCapsInvalid, PowerDeviceD3, STATUS_INVALID_PARAMETER},
        IdleCase{"D0", IdleCannotWakeFromS0, PowerDeviceD0, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

using WdfPowerDeathTest = WdfPowerTest;

TEST_F(WdfPowerDeathTest, IdleSettingsArePassiveLevelOnly) {
    // The threadsafe style runs this test again in a fresh process, which suits a program with
    // other threads running. The IRQL raised inside EXPECT_DEATH is lost with that process, so
    // this one stays at PASSIVE_LEVEL.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_FALSE(machine.Start().empty());
    WDFDEVICE device = Bus().device.load();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings = Idle(IdleCannotWakeFromS0, PowerDeviceD3);
            (void)WdfDeviceAssignS0IdleSettings(device, &settings);
        },
        "BUGCHECK: WdfDeviceAssignS0IdleSettings called at IRQL 2");
}

TEST_F(WdfPowerTest, SystemSleepPowersChildrenDownFirstAndResumesParentsFirst) {
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(km::io::DeviceIoControl(bus, IOCTL_TEST_PLUG, nullptr, 0, 0).status, STATUS_SUCCESS);
    // The child has to be fully started before the events are cleared, or its start callbacks
    // would end up in the list compared below.
    km::pnp::WaitIdle();
    Events().Take();
    ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    // "child" is the function driver's device and "pdo" the bus driver's device beneath it in the
    // same stack, so power leaves the stack from the top. The bus follows once its child is down.
    std::vector<std::string> down = {
        "child:EvtDeviceSelfManagedIoSuspend",
        "child:EvtDeviceD0ExitPreInterruptsDisabled 4",
        "child:EvtDeviceD0Exit 4",
        "pdo:EvtDeviceSelfManagedIoSuspend",
        "pdo:EvtDeviceD0ExitPreInterruptsDisabled 4",
        "pdo:EvtDeviceD0Exit 4",
    };
    down.insert(down.end(), kDownToD3.begin(), kDownToD3.end());
    // The whole list is compared, so an extra callback fails the test too. None of the drivers
    // assigns Sx wake settings, which is why no arming callback is expected.
    EXPECT_EQ(Events().Take(), down);
    ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    std::vector<std::string> up = kUpFromD3;
    // On the way up the order within the child's stack is reversed: its PDO must be in D0 before
    // the function driver can use it.
    for (const char* who : {"pdo", "child"}) {
        up.push_back(std::string(who) + ":EvtDeviceD0Entry 4");
        up.push_back(std::string(who) + ":EvtDeviceD0EntryPostInterruptsEnabled 4");
        up.push_back(std::string(who) + ":EvtDeviceSelfManagedIoRestart");
    }
    EXPECT_EQ(Events().Take(), up);
    km::io::Close(bus);
}

TEST_F(WdfPowerTest, RequestTheDriverOwnsIsStoppedForSleepAndHeldAcrossIt) {
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
    ASSERT_NE(handle, nullptr);
    km::io::Pending* pending = km::io::SendIoControl(handle, IOCTL_TEST_PEND, nullptr, 0, 0);
    ASSERT_NE(Bus().parked.load(), nullptr);
    Events().Take();
    ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    std::vector<std::string> events = Events().Take();
    ASSERT_FALSE(events.empty());
    // Record prints the flags as one decimal number. Suspend tells the driver that the queue stops
    // for a power change, the other flag that the request is still marked cancelable.
    EXPECT_EQ(events.front(), "bus:EvtIoStop " + std::to_string(WdfRequestStopActionSuspend |
                                                                WdfRequestStopRequestCancelable));
    ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    km::io::Result result;
    // A wait of 0 just looks. BusIoStop acknowledged the stop without requeueing, so the request
    // still belongs to the driver after resume and is neither completed nor delivered a second
    // time.
    EXPECT_FALSE(km::io::Wait(pending, 0, &result));
    km::io::Cancel(pending);
    ASSERT_TRUE(km::io::Wait(pending, -1, &result));
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    km::io::Release(pending);
    km::io::Close(handle);
}

TEST_F(WdfPowerTest, MsiReachesTheIsrAtDeviceIrqlThenTheDpcAtDispatchLevel) {
    ASSERT_FALSE(machine.Start().empty());
    plat::pci::RaiseMsi(kBusSlot, 1);
    ASSERT_TRUE(Eventually([] { return Bus().dpcCalls.load() == 1; }));
    EXPECT_EQ(Bus().isrMessage, 1u);
    EXPECT_GT(Bus().isrIrql, DISPATCH_LEVEL);
    EXPECT_EQ(Bus().dpcIrql, DISPATCH_LEVEL);
    // A message without an interrupt object reaches no ISR.
    plat::pci::RaiseMsi(kBusSlot, 7);
    // Message 0 gives the test something to wait for: after its DPC, a count of 2 ISR calls
    // (messages 1 and 0) shows that message 7 caused none.
    plat::pci::RaiseMsi(kBusSlot, 0);
    ASSERT_TRUE(Eventually([] { return Bus().dpcCalls.load() == 2; }));
    EXPECT_EQ(Bus().isrCalls, 2);
}

TEST_F(WdfPowerTest, MsiRaisedWhileInterruptsAreDisconnectedReachesNoIsr) {
    std::string path = StartIdle(IdleCannotWakeFromS0);
    ASSERT_TRUE(Events().WaitFor("bus:EvtDeviceD0Exit 4"));
    // The framework disconnects interrupts before it calls EvtDeviceD0Exit, so having seen that
    // event is enough to know they are off.
    plat::pci::RaiseMsi(kBusSlot, 0);
    plat::clock::SleepFor(plat::clock::kTicksPerMillisecond * 50);
    EXPECT_EQ(Bus().isrCalls, 0);
}

class WdfPoFxTest : public WdfPowerTest {
  protected:
    // googletest runs TearDown after a failed assertion too, so a test that hid the routine cannot
    // leave it hidden for the next one.
    void TearDown() override { km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", true); }
};

TEST_F(WdfPoFxTest, DirectedPowerDownAndUpReachTheRegisteredDevice) {
    Settings().pofx = true;
    std::string path = machine.Start();
    km::pnp::PoFxInfo info = km::pnp::PoFx(path);
    ASSERT_TRUE(info.registered);
    EXPECT_EQ(info.components, 1u);
    // The request reaches BusDirectedPowerDown, which counts it and calls the completion routine;
    // power-up reaches BusDirectedPowerUp, which reports the device powered on.
    EXPECT_EQ(km::pnp::RequestDirectedPowerDown(path), STATUS_SUCCESS);
    EXPECT_EQ(km::pnp::RequestDirectedPowerUp(path), STATUS_SUCCESS);
    info = km::pnp::PoFx(path);
    EXPECT_EQ(info.directedPowerDownsCompleted, 1u);
    EXPECT_EQ(info.poweredOnReports, 1u);
    EXPECT_EQ(Bus().directedDowns, 1);
    EXPECT_EQ(Bus().directedUps, 1);
}

TEST_F(WdfPoFxTest, WithoutTheCompletionRoutineTheDriverDoesNoPowerFrameworkWork) {
    // Has to precede Start: BusDeviceAdd looks the routine up once, and BusD0Entry registers with
    // PoFx only if the lookup gave an address.
    km::test::SetSystemRoutinePresent("PoFxCompleteDirectedPowerDown", false);
    Settings().pofx = true;
    std::string path = machine.Start();
    EXPECT_FALSE(km::pnp::PoFx(path).registered);
    EXPECT_EQ(km::pnp::RequestDirectedPowerDown(path), STATUS_NOT_FOUND);
    EXPECT_EQ(Bus().directedDowns, 0);
}

}  // namespace
