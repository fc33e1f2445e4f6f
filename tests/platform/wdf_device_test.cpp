// Device-level framework calls: device names with collisions, the device and driver registry keys,
// properties of the physical device, the child bus information, the D3cold interface of the PCI bus,
// synchronous sends from a child's device add, and wait-wake at a child PDO.
#include <gtest/gtest.h>

#include <km/pnp.h>

#include <cstring>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;
using km::io::Caller;

// The tests call framework and I/O manager routines directly on the device handles that the test
// drivers publish through Bus(), and compare the answers with the INF's values, the PCI slot and
// the configured behavior. Settings() has to be filled in before the machine starts, so each test
// starts it itself. Tests that need a child then plug one through a bus handle and wait until it
// is there before using Bus().child. Name() copies nothing: the UNICODE_STRING points at the
// caller's text, which must outlive it.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

class WdfDeviceTest : public ::testing::Test {
  protected:
    Machine machine;
};

TEST_F(WdfDeviceTest, TakenNameFailsTheCreateAndTheInitTakesTheNextName) {
    Settings().numberedNames = true;
    ASSERT_FALSE(machine.Start().empty());
    EXPECT_EQ(Bus().deviceNumber, 0u);
    // A second function of the same kind: its driver finds \Device\WdfTestBus0 taken and uses 1.
    plat::pci::Address second{0, 4, 0};
    // Attaching only makes the function present; the enumeration that follows is what finds it and
    // has the driver add a second device.
    plat::pci::Attach(second, std::make_shared<FakeFunction>());
    km::pnp::EnumerateRoot();
    EXPECT_EQ(Bus().deviceNumber, 1u);
    // The first path shows that the name in use still belongs to a working device after the
    // collision. The other two reach the second device by its link and by its device name.
    for (const char16_t* path : {u"\\Device\\WdfTestBus0", u"\\\\.\\WdfTestBus1", u"\\Device\\WdfTestBus1"}) {
        km::io::Handle* handle = OpenAs(path, Caller::Kernel);
        EXPECT_NE(handle, nullptr);
        km::io::Close(handle);
    }
    // The test attached the second function itself, so it also detaches it, and resets plug and
    // play first.
    km::pnp::Reset();
    plat::pci::Detach(second);
}

TEST_F(WdfDeviceTest, DeviceAndDriverKeysComeFromTheInf) {
    ASSERT_FALSE(machine.Start().empty());
    WDFDEVICE device = Bus().device.load();
    // The two values live under different keys, so opening the wrong key type would fail the query
    // instead of returning a plausible number.
    struct KeyCase {
        ULONG type;
        const char16_t* value;
        ULONG expected;
    } cases[] = {{PLUGPLAY_REGKEY_DEVICE, u"DeviceSetting", 42},
                 {PLUGPLAY_REGKEY_DRIVER, u"DriverSetting", 7}};
    for (const KeyCase& c : cases) {
        WDFKEY key = nullptr;
        ASSERT_EQ(WdfDeviceOpenRegistryKey(device, c.type, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
                  STATUS_SUCCESS);
        ULONG value = 0;
        UNICODE_STRING name = Name(c.value);
        EXPECT_EQ(WdfRegistryQueryULong(key, &name, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.expected);
        // Each pass opens its own key and must close it before the handle variable goes out of
        // scope.
        WdfRegistryClose(key);
    }
    // The device key's string value as the bus driver reads its child names.
    WDFKEY key = nullptr;
    ASSERT_EQ(
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
        STATUS_SUCCESS);
    WDFSTRING text = nullptr;
    // The string object starts out empty; the registry query below fills it.
    ASSERT_EQ(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &text), STATUS_SUCCESS);
    UNICODE_STRING name = Name(u"ChildName");
    EXPECT_EQ(WdfRegistryQueryString(key, &name, text), STATUS_SUCCESS);
    UNICODE_STRING out;
    WdfStringGetUnicodeString(text, &out);
    // Length counts bytes and the characters are two bytes wide: the ten characters of TEST_CHILD
    // give 20 / 2 = 10. The length is passed explicitly because a UNICODE_STRING need not end in a
    // null.
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"TEST_CHILD");
    // The UNICODE_STRING obtained above points into this object's buffer, so the text must be
    // compared before the object is deleted.
    WdfObjectDelete(text);
    WdfRegistryClose(key);
}

TEST_F(WdfDeviceTest, PhysicalDeviceReportsItsBusNumberAndAddress) {
    ASSERT_FALSE(machine.Start().empty());
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(Bus().device.load());
    ASSERT_NE(pdo, nullptr);
    // Starts at a value that is not a plausible bus number, so a call that succeeds without
    // writing anything does not pass as bus 0.
    ULONG value = 0xFFFF;
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(value), &value, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof(ULONG));
    EXPECT_EQ(value, kBusSlot.bus);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(value), &value, &length),
              STATUS_SUCCESS);
    // A PCI address holds the device number in the high 16 bits and the function in the low 16:
    // device 3, function 1 would read 0x30001.
    EXPECT_EQ(value, (ULONG(kBusSlot.device) << 16) | kBusSlot.function);
    // Four characters are too few for the hardware ID list. The failed call must still report the
    // length it needs, which is how a caller learns what size to allocate.
    WCHAR small[4];
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(small), small, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_GT(length, sizeof(small));
    // The framework device itself is not a PDO.
    EXPECT_EQ(IoGetDeviceProperty(WdfDeviceWdmGetDeviceObject(Bus().device.load()), DevicePropertyBusNumber,
                                  sizeof(value), &value, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WdfDeviceTest, ChildReportsTheBusInformationItsParentSet) {
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_EQ(km::io::DeviceIoControl(bus, IOCTL_TEST_PLUG, nullptr, 0, 0).status, STATUS_SUCCESS);
    km::pnp::WaitIdle();
    km::io::Close(bus);
    // Bus().child can be used only after the wait above, once the plugged child has been created.
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(Bus().child.load());
    GUID type = {};
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBusTypeGuid, sizeof(type), &type, &length),
              STATUS_SUCCESS);
    EXPECT_TRUE(type == kChildBusType);
    ULONG legacy = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyLegacyBusType, sizeof(legacy), &legacy, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(legacy, static_cast<ULONG>(PNPBus));
}

TEST_F(WdfDeviceTest, PciBusOffersD3ColdSupportOfVersionOne) {
    std::string path = machine.Start();
    // The two refused queries come first and leave nothing to release; only the last one, with the
    // exact size and version 1, returns an interface that must be dereferenced.
    D3COLD_SUPPORT_INTERFACE d3;
    EXPECT_EQ(km::pnp::QueryInterface(path, GUID_D3COLD_SUPPORT_INTERFACE, reinterpret_cast<PINTERFACE>(&d3),
                                      sizeof(d3) + 8, 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(km::pnp::QueryInterface(path, GUID_D3COLD_SUPPORT_INTERFACE, reinterpret_cast<PINTERFACE>(&d3),
                                      sizeof(d3), 2),
              STATUS_NOT_SUPPORTED);
    ASSERT_EQ(km::pnp::QueryInterface(path, GUID_D3COLD_SUPPORT_INTERFACE, reinterpret_cast<PINTERFACE>(&d3),
                                      sizeof(d3), 1),
              STATUS_SUCCESS);
    // One flag records that support was set at all, the other the value set. Checking the first
    // before the call shows that the change comes from this interface.
    EXPECT_FALSE(km::pnp::PciSlot(kBusSlot).d3ColdSupportSet);
    d3.SetD3ColdSupport(d3.Context, TRUE);
    EXPECT_TRUE(km::pnp::PciSlot(kBusSlot).d3ColdSupportSet);
    EXPECT_TRUE(km::pnp::PciSlot(kBusSlot).d3ColdSupport);
    d3.InterfaceDereference(d3.Context);
}

TEST_F(WdfDeviceTest, ChildSendsAnIoctlSynchronouslyFromItsDeviceAdd) {
    // Makes the child driver send its request while it is being added, so the outcome is read from
    // Bus() after the wait and not from a request of this test.
    Settings().childSendsWho = true;
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_EQ(km::io::DeviceIoControl(bus, IOCTL_TEST_PLUG, nullptr, 0, 0).status, STATUS_SUCCESS);
    km::pnp::WaitIdle();
    km::io::Close(bus);
    EXPECT_EQ(Bus().childWhoStatus, STATUS_SUCCESS);
    // The child driver is the sender here, so the request counts as a kernel-mode one with
    // administrator rights.
    EXPECT_EQ(Bus().childWho.requestorMode, static_cast<ULONG>(KernelMode));
    EXPECT_EQ(Bus().childWho.admin, 1u);
}

// onChild chooses between the child and the bus device, status is what gets indicated, and
// expected is what the call itself must return.
struct WakeCase {
    const char* name;
    bool onChild;
    NTSTATUS status;
    NTSTATUS expected;
};

class WdfIndicateWakeTest : public WdfDeviceTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WdfIndicateWakeTest, StatusAsWindowsReportsIt) {
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_EQ(km::io::DeviceIoControl(bus, IOCTL_TEST_PLUG, nullptr, 0, 0).status, STATUS_SUCCESS);
    km::pnp::WaitIdle();
    km::io::Close(bus);
    WDFDEVICE device = GetParam().onChild ? Bus().child.load() : Bus().device.load();
    EXPECT_EQ(WdfDeviceIndicateWakeStatus(device, GetParam().status), GetParam().expected);
}

// Each case stops at a different rule. The bus device is not a PDO of this framework driver,
// STATUS_PENDING cannot complete a wait, and an otherwise valid call on the child finds no wake
// request because the child was never set to idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, WdfIndicateWakeTest,
    ::testing::Values(WakeCase{"NotAChild", false, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST},
                      WakeCase{"PendingStatus", true, STATUS_PENDING, STATUS_INVALID_PARAMETER},
                      WakeCase{"NothingPending", true, STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

TEST_F(WdfDeviceTest, ChildArmedForWakeWakesWhenTheParentIndicatesIt) {
    Settings().childIdles = true;
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* bus = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_EQ(km::io::DeviceIoControl(bus, IOCTL_TEST_PLUG, nullptr, 0, 0).status, STATUS_SUCCESS);
    km::io::Close(bus);
    // The child powers down by itself some time after starting, so the test waits for the PDO
    // leaving D0, the end of that sequence, instead of for idle plug and play.
    ASSERT_TRUE(Events().WaitFor("pdo:EvtDeviceD0Exit 4"));
    std::vector<std::string> events = Events().Take();
    auto armed = std::find(events.begin(), events.end(), "child:EvtDeviceArmWakeFromS0");
    auto enabled = std::find(events.begin(), events.end(), "pdo:EvtDeviceEnableWakeAtBus 1");
    ASSERT_NE(armed, events.end());
    ASSERT_NE(enabled, events.end());
    // The function driver arms its device before the bus driver enables wake below it.
    EXPECT_LT(armed, enabled);
    // The same call fails in the NothingPending case; it succeeds here because the idle child has
    // a wake request outstanding.
    EXPECT_EQ(WdfDeviceIndicateWakeStatus(Bus().child.load(), STATUS_SUCCESS), STATUS_SUCCESS);
    // Waits for the last of the expected events, so that the whole wake sequence is in the log
    // before it is taken.
    ASSERT_TRUE(Events().WaitFor("child:EvtDeviceSelfManagedIoRestart"));
    events = Events().Take();
    std::vector<std::string> expected = {
        "pdo:EvtDeviceDisableWakeAtBus",
        "pdo:EvtDeviceD0Entry 4",
        "pdo:EvtDeviceD0EntryPostInterruptsEnabled 4",
        "pdo:EvtDeviceSelfManagedIoRestart",
        "child:EvtDeviceD0Entry 4",
        "child:EvtDeviceD0EntryPostInterruptsEnabled 4",
        "child:EvtDeviceWakeFromS0Triggered",
        "child:EvtDeviceDisarmWakeFromS0",
        "child:EvtDeviceSelfManagedIoRestart",
    };
    // Only the first nine events are compared, because the child may go idle again and log more
    // before the log is read.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
}

}  // namespace
