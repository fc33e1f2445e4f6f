// Static children of a framework bus driver: a plugged child is enumerated with the identity its bus
// gave it, bound by the INF that matches its hardware ID, started below its driver and removed when it
// is marked missing; requests through the child reach the parent with the sender's identity; query
// interfaces follow the size and version rule.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <plat/registry.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;
using km::io::Caller;

// The tests start a simulated machine, send plug and unplug codes through a kernel-mode handle to
// the bus, and compare the driver callbacks and the resulting device records with fixed
// expectations. Everything hangs on the shared event log. A step is measured by emptying the log
// first, causing the change, letting the plug-and-play work settle and only then reading the log.
// The parameterized fixtures add a caller or an interface request to the same setup.
class WdfChildTest : public ::testing::Test {
  protected:
    // A fatal assertion here makes googletest skip the test body, so tests can use busPath and bus
    // without checking them again.
    void SetUp() override {
        busPath = machine.Start();
        ASSERT_FALSE(busPath.empty());
        bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override { km::io::Close(bus); }

    // Sends no input and asks for no output, so it suits only codes whose whole answer is the
    // status.
    NTSTATUS Send(ULONG code) { return km::io::DeviceIoControl(bus, code, nullptr, 0, 0).status; }

    // Earlier events are dropped first, so the log afterwards begins with this plug. The wait is
    // needed because the child is enumerated and started after the request itself has returned.
    // The status check is an EXPECT because googletest's ASSERT macros do not compile in a
    // function that returns a value; callers assert on the path instead.
    std::string Plug() {
        Events().Take();
        EXPECT_EQ(Send(IOCTL_TEST_PLUG), STATUS_SUCCESS);
        km::pnp::WaitIdle();
        return PathOf(kChildHardwareId);
    }

    // Members are destroyed after TearDown has run, so the bus handle is closed while the machine
    // still exists.
    Machine machine;
    std::string busPath;
    // Owned by the fixture and closed in TearDown. A test that closes it early must set it back to
    // null, or the same handle would be closed twice.
    km::io::Handle* bus = nullptr;
};

TEST_F(WdfChildTest, PluggedChildIsBoundByItsInfAndStartedBelowItsDriver) {
    std::string path = Plug();
    ASSERT_FALSE(path.empty());
    // The comparison is exact, including the number after a callback's name. The function driver's
    // device add comes first, then the whole power-up of the PDO, and only then that of the child
    // driver above it, which may need a working device beneath it.
    std::vector<std::string> expected = {
        "child:EvtDriverDeviceAdd",
        "pdo:EvtDeviceD0Entry 5",
        "pdo:EvtDeviceD0EntryPostInterruptsEnabled 5",
        "pdo:EvtDeviceSelfManagedIoInit",
        "child:EvtDeviceD0Entry 5",
        "child:EvtDeviceD0EntryPostInterruptsEnabled 5",
        "child:EvtDeviceSelfManagedIoInit",
    };
    EXPECT_EQ(Events().Take(), expected);
    auto info = km::pnp::FindDevice(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Started);
    EXPECT_EQ(info->parent, busPath);
    EXPECT_EQ(info->service, "WdfTestChild");
    EXPECT_EQ(info->hardwareIds, std::vector<std::string>{kChildHardwareId});
    EXPECT_EQ(info->description, "Test Child Device");
    EXPECT_EQ(info->busDescription, "TEST_CHILD_NODE_00");
    EXPECT_EQ(info->location, "TEST_BUS_00");
    // The instance ID is not unique by itself: the parent's prefix precedes it.
    EXPECT_EQ(path.rfind(std::string(kChildHardwareId) + "\\", 0), 0u);
    // Compares the last three characters, the separator and the bus's own two-digit ID, because
    // what stands before them depends on the parent.
    EXPECT_EQ(path.substr(path.size() - 3), "&00");
    EXPECT_EQ(info->address, 0u);
    EXPECT_EQ(info->deviceWake, PowerDeviceD3);
    // PowerSystemWorking is 1 and stands for S0, hence the s - 1 in the message: the loop runs
    // from 1 to 6 and reports S0 to S5. Entry 0, the unspecified state, is left out.
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
        EXPECT_EQ(info->deviceState[s], PowerDeviceD3) << "S" << s - 1;
    }
    EXPECT_TRUE(info->wakeFromD3);
    // The device path doubles as the path below the Enum key, so the setting is read straight from
    // the registry without going through the child driver.
    std::string enumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + path;
    EXPECT_EQ(plat::reg::GetDword(enumKey + "\\Device Parameters", "ChildSetting"), 5u);
}

struct ForwardCase {
    Caller caller;
    ULONG mode;
    ULONG admin;
};

class WdfChildForwardTest : public WdfChildTest, public ::testing::WithParamInterface<ForwardCase> {};

// The child is opened as the caller under test, while the fixture's own bus handle is always a
// kernel one. If forwarding replaced the sender with the child driver, the User case would come
// back as KernelMode and 1 instead of UserMode and 0.
TEST_P(WdfChildForwardTest, RequestThroughTheChildReachesTheParentWithTheSendersIdentity) {
    ASSERT_FALSE(Plug().empty());
    km::io::Handle* child = OpenAs(u"\\\\.\\WdfTestChild", GetParam().caller);
    ASSERT_NE(child, nullptr);
    km::io::Result result = km::io::DeviceIoControl(child, IOCTL_TEST_WHO, nullptr, 0, sizeof(WhoAnswer));
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    // The size must be asserted before the copy, since memcpy reads sizeof(answer) bytes whatever
    // the output holds.
    ASSERT_EQ(result.output.size(), sizeof(WhoAnswer));
    WhoAnswer answer;
    memcpy(&answer, result.output.data(), sizeof(answer));
    EXPECT_EQ(answer.requestorMode, GetParam().mode);
    EXPECT_EQ(answer.admin, GetParam().admin);
    km::io::Close(child);
}

// Administrator shares its mode with User and its admin flag with Kernel, so neither field can be
// derived from the other without failing a case.
INSTANTIATE_TEST_SUITE_P(Callers, WdfChildForwardTest,
                         ::testing::Values(ForwardCase{Caller::Kernel, KernelMode, 1},
                                           ForwardCase{Caller::Administrator, UserMode, 1},
                                           ForwardCase{Caller::User, UserMode, 0}));

TEST_F(WdfChildTest, MissingChildIsRemovedTopDown) {
    std::string path = Plug();
    ASSERT_FALSE(path.empty());
    Events().Take();
    EXPECT_EQ(Send(IOCTL_TEST_UNPLUG), STATUS_SUCCESS);
    km::pnp::WaitIdle();
    // Only the report of the missing child starts at the PDO. Surprise removal then runs from the
    // top down, the child driver powers down and releases its hardware before the PDO begins to,
    // and the final cleanup keeps the same order.
    std::vector<std::string> expected = {
        "pdo:EvtDeviceReportedMissing",
        "child:EvtDeviceSurpriseRemoval",
        "pdo:EvtDeviceSurpriseRemoval",
        "child:EvtDeviceSelfManagedIoSuspend",
        "child:EvtDeviceD0ExitPreInterruptsDisabled 5",
        "child:EvtDeviceD0Exit 5",
        "child:EvtDeviceReleaseHardware",
        "pdo:EvtDeviceSelfManagedIoSuspend",
        "pdo:EvtDeviceD0ExitPreInterruptsDisabled 5",
        "pdo:EvtDeviceD0Exit 5",
        "pdo:EvtDeviceReleaseHardware",
        "child:EvtDeviceSelfManagedIoFlush",
        "child:EvtDeviceSelfManagedIoCleanup",
        "child:EvtCleanupCallback",
        "pdo:EvtDeviceSelfManagedIoFlush",
        "pdo:EvtDeviceSelfManagedIoCleanup",
        "pdo:EvtCleanupCallback",
    };
    EXPECT_EQ(Events().Take(), expected);
    EXPECT_FALSE(km::pnp::FindDevice(path));
    EXPECT_FALSE(km::pnp::DriverLoaded("WdfTestChild"));
    // Nothing is left to mark missing.
    EXPECT_EQ(Send(IOCTL_TEST_UNPLUG), STATUS_NOT_FOUND);
}

// A child removed while its bus walks the child list and reads the children's contexts: it is freed
// only after the walk that was handed it (under ThreadSanitizer a child freed during the walk shows
// as a race on its context).
TEST_F(WdfChildTest, ChildRemovedDuringAWalkOfTheListIsFreedAfterTheWalk) {
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread walker([&] {
        while (!stop.load()) {
            failed += Send(IOCTL_TEST_WALK_CHILDREN) != STATUS_SUCCESS ? 1 : 0;
        }
    });
    for (int i = 0; i < 20; i++) {
        ASSERT_FALSE(Plug().empty());
        EXPECT_EQ(Send(IOCTL_TEST_UNPLUG), STATUS_SUCCESS);
        km::pnp::WaitIdle();
    }
    stop = true;
    walker.join();
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(WdfChildTest, NewChildWithTheSameIdentityFollowsTheOldOnesRemoval) {
    ASSERT_FALSE(Plug().empty());
    Events().Take();
    // Unplug and plug again without waiting: the old stack goes first, then the new child starts.
    EXPECT_EQ(Send(IOCTL_TEST_UNPLUG), STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_TEST_PLUG), STATUS_SUCCESS);
    km::pnp::WaitIdle();
    std::vector<std::string> events = Events().Take();
    auto cleaned = std::find(events.begin(), events.end(), "pdo:EvtCleanupCallback");
    auto added = std::find(events.begin(), events.end(), "child:EvtDriverDeviceAdd");
    // Both assertions matter for the comparison below: if the new child were never added, added
    // would equal end() and any found cleanup would still compare as earlier.
    ASSERT_NE(cleaned, events.end());
    ASSERT_NE(added, events.end());
    EXPECT_LT(cleaned, added);
    auto info = km::pnp::FindByHardwareId(kChildHardwareId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, km::pnp::DeviceState::Started);
}

TEST_F(WdfChildTest, RemovingTheParentRemovesTheChildFirst) {
    ASSERT_FALSE(Plug().empty());
    km::io::Close(bus);
    bus = nullptr;
    Events().Take();
    // There is no wait before the log is read, so the test also relies on the removal being
    // complete when this call returns.
    ASSERT_EQ(km::pnp::RemoveDevice(busPath), STATUS_SUCCESS);
    std::vector<std::string> events = Events().Take();
    // The PDO's cleanup is the last event of a child's removal, so finding it before the bus
    // leaves D0 shows that the whole child stack was gone while its parent still had power.
    auto childGone = std::find(events.begin(), events.end(), "pdo:EvtCleanupCallback");
    auto busDown = std::find(events.begin(), events.end(), "bus:EvtDeviceD0Exit 5");
    ASSERT_NE(childGone, events.end());
    ASSERT_NE(busDown, events.end());
    EXPECT_LT(childGone, busDown);
    EXPECT_TRUE(km::pnp::Devices().empty());
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
struct InterfaceCase {
    const char* name;
    USHORT size;
    USHORT version;
    NTSTATUS status;
};

class WdfQueryInterfaceTest : public WdfChildTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(WdfQueryInterfaceTest, StoredCopyIsServedOnlyForItsVersionAndNoMoreThanItsSize) {
    TEST_INTERFACE iface;
    // The fill pattern keeps leftover stack contents from passing for a correctly filled
    // interface.
    memset(&iface, 0xCC, sizeof(iface));
    NTSTATUS status =
        km::pnp::QueryInterface(busPath, kTestInterface, &iface.Header, GetParam().size, GetParam().version);
    EXPECT_EQ(status, GetParam().status);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(iface.Header.Size, GetParam().size);
        // Calling through the returned pointer with the returned context shows that both were
        // copied, not just the header's size.
        EXPECT_EQ(iface.GetMagic(iface.Header.Context), 0x5A5Au);
        EXPECT_EQ(Bus().interfaceReferences, 1u) << "the copy's reference routine is called";
        // A successful query hands the caller one reference, which the caller has to give back. A
        // refused query takes none, as the other branch checks.
        iface.Header.InterfaceDereference(iface.Header.Context);
    } else {
        EXPECT_EQ(Bus().interfaceReferences, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WdfQueryInterfaceTest,
    ::testing::Values(InterfaceCase{"Exact", sizeof(TEST_INTERFACE), 2, STATUS_SUCCESS},
                      InterfaceCase{"Larger", sizeof(TEST_INTERFACE) + 8, 2, STATUS_INVALID_PARAMETER},
                      InterfaceCase{"OlderVersion", sizeof(TEST_INTERFACE), 1, STATUS_NOT_SUPPORTED},
                      InterfaceCase{"NewerVersion", sizeof(TEST_INTERFACE), 3, STATUS_NOT_SUPPORTED}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

TEST_F(WdfChildTest, ChildOffersTheParentsPciBusInterface) {
    std::string path = Plug();
    ASSERT_FALSE(path.empty());
    BUS_INTERFACE_STANDARD pci;
    ASSERT_EQ(km::pnp::QueryInterface(path, GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<PINTERFACE>(&pci),
                                      sizeof(pci), BUS_INTERFACE_STANDARD_VERSION),
              STATUS_SUCCESS);
    UCHAR header[64];
    EXPECT_EQ(pci.GetBusData(pci.Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header)), 64u);
    // PCI configuration space is little-endian, with the vendor ID in bytes 0 and 1 and the device
    // ID in bytes 2 and 3. Bytes 0x34 0x12, for example, give 0x1234.
    EXPECT_EQ(header[0] | (header[1] << 8), kVendor);
    EXPECT_EQ(header[2] | (header[3] << 8), kDevice);
    // A short read as the bus can report it.
    km::pnp::SetConfigReadLimit(kBusSlot, 16);
    EXPECT_EQ(pci.GetBusData(pci.Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header)), 16u);
    // Lifts the limit again so that the 16-byte cut applies to the one read above.
    km::pnp::SetConfigReadLimit(kBusSlot, 0xFFFFFFFF);
    pci.InterfaceDereference(pci.Context);
    // The version-2 test interface lives on the parent only.
    TEST_INTERFACE other;
    EXPECT_EQ(km::pnp::QueryInterface(path, kTestInterface, &other.Header, sizeof(other), 2),
              STATUS_NOT_SUPPORTED);
}

}  // namespace
