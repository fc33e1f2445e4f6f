// Wendrel on the whole PC: Pelmark, the simulated module and the host's USB stack with its MBIM class
// driver. The device the host enumerates in mission mode carries exactly the driver's descriptors, a
// changed USBConfigMode is applied at the next mission-mode build, a module pulled while the class
// driver has transfers pending leaves no pool behind, and NCM datagrams of a table of sizes cross the
// whole stack both ways whole and in order, after a hibernation as before it.
#include <gtest/gtest.h>
#include <plat/registry.h>
#include <plat/trace.h>

#include <algorithm>

#include "module_identity.h"
#include "sim/host/mbim_class_driver.h"
#include "sim/host/wwan_packets.h"
#include "sim/machine/machine.h"
#include "sim/module/ncm_function.h"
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

// The module's network for the NCM cases: its generator's stream down, its checker for what comes up.
class TestNetwork : public sim::NcmNetworkSide {
  public:
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<sim::NcmDatagram>* replies) override {
        checker.Uplink(session, data, length, replies);
    }
    bool NextDownlink(sim::NcmDatagram* out) override { return generator.NextDownlink(out); }
    bool StartDownlink(size_t size, uint64_t count) {
        if (!generator.Start(size, count)) {
            return false;
        }
        WakeFunction();
        return true;
    }
    sim::NcmGenerator generator;
    sim::NcmChecker checker;
};

class WendrelNcm : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::machine::Machine>(WendrelConfig());
        network_ = std::make_shared<TestNetwork>();
        machine_->module().PlugFunction(100, 101, std::make_shared<sim::NcmDataFunction>(network_));
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason;
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
        driver_ = machine_->MbimDriver();
        ASSERT_NE(driver_, nullptr);
        ASSERT_TRUE(driver_->WaitUp(sim::machine::kStepMs));
        driver_->SetPacketSink([this](uint8_t session, const uint8_t* packet, size_t length) {
            sink_.Take(session, packet, length);
        });
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            driver_->SetPacketSink(nullptr);
        }
        driver_.reset();
        machine_.reset();
    }

    std::unique_ptr<sim::machine::Machine> machine_;
    std::shared_ptr<TestNetwork> network_;
    std::shared_ptr<sim::host::MbimClassDriver> driver_;
    sim::host::WwanPacketSink sink_;
};

// Sizes from the smallest test datagram to one that fills a 16 KiB transfer block alone, with odd
// lengths that leave the next datagram to the block's alignment.
const size_t kDatagramSizes[] = {32, 33, 64, 577, 1499, 1500, 4000, 8191, 16000};

TEST_F(WendrelNcm, DatagramsOfATableOfSizesCrossTheWholeStackBothWaysWholeAndInOrder) {
    for (size_t size : kDatagramSizes) {
        SCOPED_TRACE(size);
        // Enough datagrams for many transfer blocks, and for more than the class driver keeps pending.
        const uint64_t count = std::max<uint64_t>(60, 400000 / size);
        // Each stream numbers its datagrams from 0.
        sink_.Reset();
        ASSERT_TRUE(network_->StartDownlink(size, count));
        ASSERT_TRUE(sink_.WaitForReceived(count, sim::machine::kStepMs));
        const sim::host::WwanSinkStats in = sink_.Stats();
        EXPECT_EQ(in.received, count);
        EXPECT_EQ(in.bytes, count * size);
        EXPECT_EQ(in.badChecksum + in.malformed, 0u);
        EXPECT_EQ(in.lost + in.outOfOrder, 0u);

        network_->checker.Reset();
        for (uint32_t sequence = 0; sequence < count; sequence++) {
            const std::vector<uint8_t> packet = sim::host::WwanTestPacket(sequence, size);
            ASSERT_TRUE(driver_->SendPacket(0, packet.data(), packet.size()));
            if (sequence % 512 == 511) {
                // The class driver queues a bounded number: the sender keeps within it.
                ASSERT_TRUE(network_->checker.WaitForReceived(sequence - 256, sim::machine::kStepMs));
            }
        }
        ASSERT_TRUE(network_->checker.WaitForReceived(count, sim::machine::kStepMs));
        const sim::NcmCheckerStats out = network_->checker.Stats();
        EXPECT_EQ(out.received, count);
        EXPECT_EQ(out.badChecksum + out.malformed, 0u);
        EXPECT_EQ(out.lost + out.outOfOrder, 0u);
    }
    const sim::host::MbimHostStats host = driver_->Stats();
    EXPECT_EQ(host.badBlocks, 0u);
    EXPECT_EQ(host.droppedPackets, 0u);
    std::string reason;
    ASSERT_TRUE(machine_->Remove(false, &reason)) << reason;
    EXPECT_TRUE(machine_->CheckNoLeaks(&reason)) << reason;
}

// A hibernation in mission mode after traffic on both data channels: the module keeps its rings
// through M3, and Wendrel restarts its pipes at D0 entry, every buffer back in its pool and the rings
// begun anew. The module has to begin them anew too, or it goes on reading the data-OUT ring where it
// stopped (a TRE never written there) and fills receive buffers that the host has taken back.
// Datagrams cross both ways after the resume as before it, the device stays plugged in, and the module
// finds nothing wrong with the host's rings (a doorbell before a channel's START is another matter
// and not counted here).
TEST_F(WendrelNcm, DatagramsCrossBothWaysAfterAHibernationAndTheModuleSeesNoRingFault) {
    auto bothWays = [this](uint64_t count) {
        sink_.Reset();
        ASSERT_TRUE(network_->StartDownlink(1400, count));
        ASSERT_TRUE(sink_.WaitForReceived(count, sim::machine::kStepMs));
        const sim::host::WwanSinkStats in = sink_.Stats();
        EXPECT_EQ(in.badChecksum + in.malformed + in.lost + in.outOfOrder, 0u);
        network_->checker.Reset();
        for (uint32_t sequence = 0; sequence < count; sequence++) {
            const std::vector<uint8_t> packet = sim::host::WwanTestPacket(sequence, 1400);
            ASSERT_TRUE(driver_->SendPacket(0, packet.data(), packet.size()));
        }
        ASSERT_TRUE(network_->checker.WaitForReceived(count, sim::machine::kStepMs));
        const sim::NcmCheckerStats out = network_->checker.Stats();
        EXPECT_EQ(out.badChecksum + out.malformed + out.lost + out.outOfOrder, 0u);
    };
    bothWays(200);
    const size_t linesBefore = plat::trace::Snapshot().size();
    const size_t restarts = machine_->TraceCount("wendrel", "pipes restarted");
    const size_t plugOuts = machine_->TraceCount("wendrel", "plug-out");
    const size_t errors = machine_->TraceCount("pelmark", "system error");
    std::string reason;
    ASSERT_TRUE(machine_->Suspend(&reason, true)) << reason;
    ASSERT_TRUE(machine_->Resume(&reason)) << reason;
    ASSERT_TRUE(machine_->WaitUsb(
        [&](const std::vector<UsbDeviceInfo>&) {
            return machine_->TraceCount("wendrel", "pipes restarted") > restarts;
        },
        sim::machine::kStepMs));

    {
        SCOPED_TRACE("after the resume");
        bothWays(200);
    }
    std::string ringFaults;
    const std::vector<plat::trace::Line> lines = plat::trace::Snapshot();
    for (size_t i = linesBefore; i < lines.size(); i++) {
        if (lines[i].component == "module" && lines[i].text.find("host error") != std::string::npos &&
            lines[i].text.find("which is not running, ignored") == std::string::npos) {
            ringFaults += lines[i].text + "\n";
        }
    }
    EXPECT_EQ(ringFaults, "");
    EXPECT_EQ(machine_->TraceCount("pelmark", "system error"), errors) << "no system error";
    EXPECT_EQ(machine_->TraceCount("wendrel", "plug-out"), plugOuts) << "the device stayed plugged in";
}

}  // namespace
