// Wendrel on the whole PC: Pelmark, the simulated module and the host's USB stack with its MBIM class
// driver. The device the host enumerates in mission mode carries exactly the driver's descriptors, a
// changed USBConfigMode is applied at the next mission-mode build, and a module pulled while the class
// driver has transfers pending leaves no pool behind.
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <plat/trace.h>

#include <algorithm>

#include "module_identity.h"
#include "sim/machine/machine.h"
#include "wendrel.h"

namespace {

using sim::host::UsbDeviceInfo;

sim::machine::MachineConfig WendrelConfig() {
    sim::machine::MachineConfig config;
    config.child = sim::machine::ChildDriver::kWendrel;
    config.module.bootScript = {
        {sim::wire::kEePbl, sim::BootStage::Advance::kOnImage, 500},
        {sim::wire::kEeSbl, sim::BootStage::Advance::kAfterDelay, 200},
        {sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0},
    };
    return config;
}

const UsbDeviceInfo* MissionDevice(const std::vector<UsbDeviceInfo>& devices) {
    for (const UsbDeviceInfo& device : devices) {
        if (device.state == UsbDeviceInfo::State::Configured && device.deviceDescriptor.size() == 18 &&
            device.deviceDescriptor[4] == 0xEF) {
            return &device;
        }
    }
    return nullptr;
}

std::vector<uint8_t> Config(ULONG mode) {
    std::vector<uint8_t> bytes(UDE_MAX_CONFIG_LENGTH);
    bytes.resize(UdeBuildConfigDescriptor(MHI_EE_AMSS, mode, 0, bytes.data(), (ULONG)bytes.size()));
    return bytes;
}

// The class driver's line once its start-up is done, with the values of the device's NTB parameters.
constexpr const char* kUpWithTheDevicesParameters =
    "function up: wMaxControlMessage 4096, input size 16384, dwNtbOutMaxSize 16384, wNtbOutMaxDatagrams 16";

class WendrelSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The trace lines of the process outlive a machine: counts are taken from here on.
        upBefore_ = Count("function up");
        failedBefore_ = Count("start-up failed");
        upWithParametersBefore_ = Count(kUpWithTheDevicesParameters);
        machine_ = std::make_unique<sim::machine::Machine>(WendrelConfig());
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason;
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
    }
    void TearDown() override { machine_.reset(); }

    std::string WendrelInstance() {
        for (const sim::machine::DeviceInfo& device : machine_->Devices()) {
            if (device.service == "Wendrel") {
                return device.instance;
            }
        }
        return "";
    }

    static size_t Count(const std::string& text) {
        size_t count = 0;
        for (const plat::trace::Line& line : plat::trace::Snapshot()) {
            count += line.component == "mbimclass" && line.text.find(text) != std::string::npos;
        }
        return count;
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    size_t upBefore_ = 0;
    size_t failedBefore_ = 0;
    size_t upWithParametersBefore_ = 0;
};

TEST_F(WendrelSystem, TheHostEnumeratesTheMbimCompositionByteForByteAndBindsTheClassDriver) {
    std::vector<UsbDeviceInfo> devices = machine_->UsbDevices();
    ASSERT_EQ(devices.size(), 1u);
    const UsbDeviceInfo* device = MissionDevice(devices);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->port, 2u) << "plugged into the USB 3.0 port";
    UCHAR expected[UDE_DEVICE_DESCRIPTOR_LENGTH];
    UdeBuildDeviceDescriptor(MHI_EE_AMSS, module_identity::kPciDeviceIdModel1, expected);
    EXPECT_EQ(device->deviceDescriptor, std::vector<uint8_t>(expected, expected + sizeof(expected)));
    EXPECT_EQ(device->configurationDescriptor, Config(0x001));
    EXPECT_NE(std::find(device->boundDrivers.begin(), device->boundDrivers.end(), "mbim"),
              device->boundDrivers.end());
}

// The class driver's start-up reads the NTB parameters, sets the input size and format, resets the
// function and selects the data interface: every answer has to reach it through the URB, the byte
// count of GET_NTB_PARAMETERS included. Its "function up" line carries the values it read.
TEST_F(WendrelSystem, TheClassDriverStartsOnTheAnswersOfMissionModesControlEndpoint) {
    ASSERT_TRUE(machine_->WaitUsb(
        [&](const std::vector<UsbDeviceInfo>&) {
            return Count("function up") > upBefore_ || Count("start-up failed") > failedBefore_;
        },
        sim::machine::kStepMs));
    EXPECT_EQ(Count("start-up failed"), failedBefore_);
    EXPECT_EQ(Count("function up"), upBefore_ + 1);
    EXPECT_EQ(Count(kUpWithTheDevicesParameters), upWithParametersBefore_ + 1);
}

TEST_F(WendrelSystem, AChangedUsbConfigModeIsAppliedAtTheNextMissionModeBuild) {
    const std::string instance = WendrelInstance();
    ASSERT_FALSE(instance.empty());
    plat::reg::SetDword(
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters",
        "USBConfigMode", 0x201);
    // Nothing changes until mission mode is built again: after a system error and the recovery.
    ASSERT_EQ(MissionDevice(machine_->UsbDevices())->configurationDescriptor.size(), 123u);
    machine_->module().InjectSysErr();
    ASSERT_TRUE(machine_->WaitUsb(
        [](const std::vector<UsbDeviceInfo>& devices) {
            const UsbDeviceInfo* device = MissionDevice(devices);
            return device != nullptr && device->configurationDescriptor.size() == 171;
        },
        sim::machine::kStepMs));
    EXPECT_EQ(MissionDevice(machine_->UsbDevices())->configurationDescriptor, Config(0x201));
}

TEST_F(WendrelSystem, AModulePulledWhileTheClassDriverHasTransfersPendingLeavesNoPool) {
    std::string reason;
    ASSERT_TRUE(machine_->Remove(true, &reason)) << reason;
    EXPECT_TRUE(machine_->UsbDevices().empty());
    EXPECT_TRUE(machine_->CheckNoLeaks(&reason)) << reason;
}

}  // namespace
