// PnP through the framework: a test PCI function is matched against inf/test_wdf.inf, its driver added
// and started in the framework's order, its registry keys filled from the INF, and removed (orderly,
// surprise, vetoed), stopped for rebalancing (vetoed or not) and restarted after a failure.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>
#include <plat/registry.h>

#include <cstring>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;

// Drives a test bus driver through the PnP manager and compares the callbacks it records with
// exact sequences, built by Join from two shared stretches and the steps special to a scenario. A
// test typically starts the machine, empties the event list with Take, triggers a removal,
// rebalance or failure, and then checks events, device state and problem code. The driver's
// answers come from Settings, which must be set before the callback concerned runs. The last test
// loads a driver from its own module and reads that module's counter through an IOCTL.
const std::vector<std::string> kStart = {
    "bus:EvtDriverDeviceAdd",         "bus:EvtDevicePrepareHardware 2",
    "bus:EvtDeviceD0Entry 5",         "bus:EvtDeviceD0EntryPostInterruptsEnabled 5",
    "bus:EvtDeviceSelfManagedIoInit",
};

// Self-managed I/O is suspended while the device is still in D0, and the hardware is released only
// after D0 has been left. Removal, rebalance and a reported failure share this stretch and differ
// in what surrounds it.
const std::vector<std::string> kPowerDownFinal = {
    "bus:EvtDeviceSelfManagedIoSuspend",
    "bus:EvtDeviceD0ExitPreInterruptsDisabled 5",
    "bus:EvtDeviceD0Exit 5",
    "bus:EvtDeviceReleaseHardware",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class WdfPnpTest : public ::testing::Test {
  protected:
    // Test fixtures are built anew for each test, so each one gets a Machine of its own.
    Machine machine;
};

TEST_F(WdfPnpTest, FunctionIsBoundByItsInfAndStartsInFrameworkOrder) {
    std::string path = machine.Start();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(Events().Take(), kStart);
    auto info = km::pnp::FindDevice(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Started);
    EXPECT_EQ(info->service, "WdfTestBus");
    EXPECT_EQ(info->description, "Test PCI Bus Function");
    EXPECT_EQ(info->power, PowerDeviceD0);
    // The list runs from the most specific ID to the more general ones.
    EXPECT_EQ(info->hardwareIds.front(), "PCI\\VEN_1AB4&DEV_7001&SUBSYS_50011AB4&REV_02");
    // A PCI address holds the device number in the upper 16 bits and the function in the lower:
    // device 3, function 0 gives 0x30000.
    EXPECT_EQ(info->address, (3u << 16) | 0u);
    // The INF's AddReg lines: HKR of the .HW section is the device key, HKR of the install section the
    // driver key.
    std::string enumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + path;
    EXPECT_EQ(plat::reg::GetDword(enumKey + "\\Device Parameters", "DeviceSetting"), 42u);
    // The Driver value is a path relative to Control\Class; joined to it, it leads to the driver
    // key.
    auto driver = plat::reg::GetString(enumKey, "Driver");
    ASSERT_TRUE(driver);
    EXPECT_EQ(plat::reg::GetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driver,
                                  "DriverSetting"),
              7u);
    EXPECT_TRUE(km::pnp::DriverLoaded("WdfTestBus"));
    // The function was powered to D0 through its power-management capability.
    EXPECT_EQ(machine.function->PowerState(), 0u);
}

TEST_F(WdfPnpTest, UnmatchedFunctionGetsNoDriver) {
    plat::pci::Attach(kBusSlot, std::make_shared<FakeFunction>(1, 0x7FFF));
    km::pnp::EnumerateRoot();
    auto info = km::pnp::FindByHardwareId("PCI\\VEN_1AB4&DEV_7FFF");
    ASSERT_TRUE(info);
    EXPECT_NE(info->state, km::pnp::DeviceState::Started);
    // Code 28 is the one Device Manager shows for a device without an installed driver.
    EXPECT_EQ(info->problem, 28u);
    EXPECT_TRUE(Events().Take().empty());
}

struct RemovalCase {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    bool surprise;
    std::vector<std::string> expected;
};

class WdfRemovalTest : public WdfPnpTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(WdfRemovalTest, CallbacksRunInFrameworkOrder) {
    std::string path = machine.Start();
    ASSERT_FALSE(path.empty());
    // Drops the events of the start, so the comparison below covers the removal alone.
    Events().Take();
    NTSTATUS status = GetParam().surprise ? km::pnp::SurpriseRemoveDevice(path) : km::pnp::RemoveDevice(path);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Events().Take(), GetParam().expected);
    EXPECT_FALSE(km::pnp::FindDevice(path));
    // The last device of the driver is gone: the driver is unloaded.
    EXPECT_FALSE(km::pnp::DriverLoaded("WdfTestBus"));
}

// The cases differ in their first event only: an orderly removal asks the driver, a surprise
// removal just tells it. From the power-down to the clean-up both take the same way.
INSTANTIATE_TEST_SUITE_P(
    Removal, WdfRemovalTest,
    ::testing::Values(RemovalCase{"Orderly", false,
                                  Join({{"bus:EvtDeviceQueryRemove"},
                                        kPowerDownFinal,
                                        {"bus:EvtDeviceSelfManagedIoFlush",
                                         "bus:EvtDeviceSelfManagedIoCleanup", "bus:EvtCleanupCallback"}})},
                      RemovalCase{"Surprise", true,
                                  Join({{"bus:EvtDeviceSurpriseRemoval"},
                                        kPowerDownFinal,
                                        {"bus:EvtDeviceSelfManagedIoFlush",
                                         "bus:EvtDeviceSelfManagedIoCleanup", "bus:EvtCleanupCallback"}})}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

TEST_F(WdfPnpTest, QueryRemoveVetoKeepsTheDevice) {
    std::string path = machine.Start();
    Settings().queryRemove = STATUS_UNSUCCESSFUL;
    Events().Take();
    EXPECT_EQ(km::pnp::RemoveDevice(path), STATUS_UNSUCCESSFUL);
    // The query is the sole event, so the veto took effect before any power-down began.
    EXPECT_EQ(Events().Take(), std::vector<std::string>{"bus:EvtDeviceQueryRemove"});
    EXPECT_EQ(km::pnp::FindDevice(path)->state, km::pnp::DeviceState::Started);
}

TEST_F(WdfPnpTest, RebalanceStopsAndRestartsUnlessQueryStopVetoes) {
    std::string path = machine.Start();
    Settings().queryStop = STATUS_UNSUCCESSFUL;
    Events().Take();
    EXPECT_EQ(km::pnp::RebalanceDevice(path), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Events().Take(), std::vector<std::string>{"bus:EvtDeviceQueryStop"});

    Settings().queryStop = STATUS_SUCCESS;
    // The device object survives a rebalance: neither EvtDriverDeviceAdd nor EvtCleanupCallback is
    // expected, unlike in the restart after a failure.
    EXPECT_EQ(km::pnp::RebalanceDevice(path), STATUS_SUCCESS);
    // Stopped with the final D3, prepared again, and self-managed I/O restarted rather than initialised.
    EXPECT_EQ(Events().Take(),
              Join({{"bus:EvtDeviceQueryStop"},
                    kPowerDownFinal,
                    {"bus:EvtDevicePrepareHardware 2", "bus:EvtDeviceD0Entry 5",
                     "bus:EvtDeviceD0EntryPostInterruptsEnabled 5", "bus:EvtDeviceSelfManagedIoRestart"}}));
    EXPECT_EQ(km::pnp::FindDevice(path)->state, km::pnp::DeviceState::Started);
}

TEST_F(WdfPnpTest, FailedPrepareHardwareLeavesTheDeviceWithAProblem) {
    // Set before Start, because the callback runs during the start.
    Settings().prepareHardware = STATUS_DEVICE_CONFIGURATION_ERROR;
    std::string path = machine.Start();
    ASSERT_FALSE(path.empty());
    auto info = km::pnp::FindDevice(path);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Failed);
    // Code 10 is Device Manager's code for a device that cannot start.
    EXPECT_EQ(info->problem, 10u);
    // The hardware is released even though preparing it failed. No D0 or self-managed I/O callback
    // appears, as the device never reached D0.
    EXPECT_EQ(Events().Take(),
              (std::vector<std::string>{"bus:EvtDriverDeviceAdd", "bus:EvtDevicePrepareHardware 2",
                                        "bus:EvtDeviceReleaseHardware", "bus:EvtCleanupCallback"}));
    EXPECT_FALSE(km::pnp::DriverLoaded("WdfTestBus"));
}

TEST_F(WdfPnpTest, SetFailedWithRestartTearsDownAndStartsAgain) {
    std::string path = machine.Start();
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", km::io::Caller::Kernel);
    ASSERT_NE(handle, nullptr);
    Events().Take();
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_FAIL, nullptr, 0, 0).status, STATUS_SUCCESS);
    km::io::Close(handle);
    // The teardown and restart may go on after the IOCTL has completed, so the events are read
    // only once the manager is idle.
    km::pnp::WaitIdle();
    std::vector<std::string> expected = Join(
        {kPowerDownFinal,
         {"bus:EvtDeviceSelfManagedIoFlush", "bus:EvtDeviceSelfManagedIoCleanup", "bus:EvtCleanupCallback"},
         kStart});
    EXPECT_EQ(Events().Take(), expected);
    EXPECT_EQ(Bus().driverEntries, 2) << "the driver is unloaded with its last device and loaded again";
    EXPECT_EQ(km::pnp::FindDevice(path)->state, km::pnp::DeviceState::Started);
}

TEST_F(WdfPnpTest, SetFailedWithoutRestartLeavesTheDeviceFailed) {
    std::string path = machine.Start();
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", km::io::Caller::Kernel);
    ASSERT_NE(handle, nullptr);
    Events().Take();
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_FAIL_FOR_GOOD, nullptr, 0, 0).status,
              STATUS_SUCCESS);
    km::io::Close(handle);
    km::pnp::WaitIdle();
    // The same teardown as with a restart, but kStart does not follow it.
    EXPECT_EQ(Events().Take(), Join({kPowerDownFinal,
                                     {"bus:EvtDeviceSelfManagedIoFlush", "bus:EvtDeviceSelfManagedIoCleanup",
                                      "bus:EvtCleanupCallback"}}));
    auto info = km::pnp::FindDevice(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Failed);
    // Code 43 is Device Manager's code for a device that was stopped because its driver reported a
    // failure.
    EXPECT_EQ(info->problem, 43u);
    EXPECT_FALSE(km::pnp::DriverLoaded("WdfTestBus"));
}

TEST_F(WdfPnpTest, ExtraResourcesReachPrepareHardware) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR port = {};
    port.Type = CmResourceTypePort;
    port.Flags = CM_RESOURCE_PORT_IO;
    port.u.Port.Start.QuadPart = 0x3F8;
    port.u.Port.Length = 8;
    km::pnp::SetExtraResources(kBusSlot, {port}, {port});
    ASSERT_FALSE(machine.Start().empty());
    // Index 1 follows EvtDriverDeviceAdd. The count of 2 in kStart becomes 3 through the one added
    // port range.
    EXPECT_EQ(Events().Take()[1], "bus:EvtDevicePrepareHardware 3");
}

// The module's own statics show whether DriverEntry ran in a fresh load of the module.
ULONG ModuleEntries() {
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestModule", km::io::Caller::Kernel);
    if (handle == nullptr) {
        // 0 stands for a failed query. It cannot be a real answer, since DriverEntry raises the
        // counter before the module's device can exist.
        return 0;
    }
    // The module answers any control code alike, but needs room for a ULONG in the output. Each
    // answered call also makes it create one more memory object, which matters to a caller that
    // counts pool blocks.
    km::io::Result result = km::io::DeviceIoControl(handle, IOCTL_TEST_ECHO, nullptr, 0, sizeof(ULONG));
    km::io::Close(handle);
    ULONG entries = 0;
    if (result.status == STATUS_SUCCESS && result.output.size() == sizeof(entries)) {
        memcpy(&entries, result.output.data(), sizeof(entries));
    }
    return entries;
}

TEST_F(WdfPnpTest, DriverModuleIsLoadedByItsInfAndUnloadedWithItsLastDevice) {
    constexpr plat::pci::Address slot{0, 5, 0};
    plat::pci::Attach(slot, std::make_shared<FakeFunction>(1, 0x7002));
    km::pnp::EnumerateRoot();
    std::string path = PathOf("PCI\\VEN_1AB4&DEV_7002");
    ASSERT_FALSE(path.empty());
    auto info = km::pnp::FindDevice(path);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Started) << "problem " << info->problem;
    EXPECT_EQ(info->service, "WdfTestModule");
    EXPECT_TRUE(km::pnp::DriverLoaded("WdfTestModule"));
    EXPECT_EQ(ModuleEntries(), 1u);
    // The module made a memory object on a thread of its own; it belongs to the driver.
    constexpr ULONG kModuleTag = km::test::Tag("TMod");
    // One block because ModuleEntries has been called once so far; another call before this line
    // would make it two.
    EXPECT_EQ(km::test::PoolInUse(kModuleTag).blocks, 1u);
    ASSERT_EQ(km::pnp::RemoveDevice(path), STATUS_SUCCESS);
    EXPECT_FALSE(km::pnp::DriverLoaded("WdfTestModule"));
    // Nothing deletes the memory object by hand, so the unload must have returned its block.
    EXPECT_EQ(km::test::PoolInUse(kModuleTag).blocks, 0u);
    // Enumerated again: the module is loaded anew, with fresh statics.
    km::pnp::EnumerateRoot();
    // A module kept in memory would answer 2 here, because DriverEntry increments a static.
    EXPECT_EQ(ModuleEntries(), 1u);
    // The test does not remove the device of this second load itself, so the manager is reset
    // before the function leaves its slot.
    km::pnp::Reset();
    plat::pci::Detach(slot);
}

}  // namespace
