// Pelmark as a bus driver on the simulated PC: the child bound by INF to the test client, the client
// interface as that client reaches it, control signals both ways, the boot host interface and the
// diagnostic IOCTLs as kernel, administrator and user. Each test boots its own PC.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <km/pnp.h>

#include "plat/clock.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

using sim::machine::IoctlResult;
using sim::machine::Machine;
using sim::machine::MachineConfig;
using sim::machine::Requestor;

constexpr uint32_t kWaitMs = 600000;
constexpr int32_t kSuccess = 0;
constexpr int32_t kUnsuccessful = int32_t(0xC0000001);
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr int32_t kAccessDenied = int32_t(0xC0000022);
constexpr int32_t kInvalidDeviceState = int32_t(0xC0000184);

// The codes as a tool writes them: CTL_CODE(FILE_DEVICE_CONTROLLER, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS).
constexpr uint32_t Code(uint32_t function) {
    return (4u << 16) | (function << 2);
}

uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

uint64_t U64(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

MachineConfig Config(uint32_t firstExecEnv = sim::wire::kEeAmss) {
    MachineConfig config;
    if (firstExecEnv == sim::wire::kEeAmss) {
        config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    } else {
        // The module leaves its boot loader a while after the image, so that the driver reads the
        // boot loader's answer before the module restarts its MHI side.
        config.module.bootScript = {{firstExecEnv, sim::BootStage::Advance::kOnImage, 2000},
                                    {sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    }
    return config;
}

// A PC booted to mission mode with the child bound to the test client.
class PelmarkBus : public ::testing::Test {
  protected:
    void SetUp() override {
        MachineConfig config = Config();
        config.client = options_;
        machine_ = std::make_unique<Machine>(config);
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
        iface_ = pelmark_test::ClientInterface();
        ASSERT_NE(iface_, nullptr);
        entry_ = pelmark_test::ClientSnapshot().entry;
    }
    void TearDown() override { machine_.reset(); }

    // The machine's timeline, for the message of a failed step.
    std::string Timeline() {
        std::string text = "\n";
        for (const std::string& line : machine_->timeline().Lines()) {
            text += line + "\n";
        }
        return text;
    }

    IoctlResult Ioctl(Requestor who, uint32_t function, std::vector<uint8_t> input, uint32_t output) {
        return machine_->Ioctl(who, Code(function), input, output);
    }

    pelmark_test::ClientOptions options_;
    std::unique_ptr<Machine> machine_;
    const MHI_CLIENT_INTERFACE_V2* iface_ = nullptr;
    MHI_DEVICE_ENTRY entry_ = {};
};

//
// The child and its binding.
//
TEST_F(PelmarkBus, ChildHasItsIdentityAndIsBoundByInf) {
    bool found = false;
    for (const auto& device : machine_->Devices()) {
        for (const auto& id : device.hardwareIds) {
            if (id == "DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE") {
                found = true;
                EXPECT_EQ(device.service, pelmark_test::kClientService);
                EXPECT_TRUE(device.started);
                // The instance ID "00" ends the instance path.
                ASSERT_GE(device.instance.size(), 2u);
                EXPECT_EQ(device.instance.substr(device.instance.size() - 2), "00") << device.instance;
            }
        }
    }
    EXPECT_TRUE(found);
    pelmark_test::ClientStatus status = pelmark_test::ClientSnapshot();
    EXPECT_EQ(status.source, pelmark_test::InterfaceSource::kQueryInterface);
    EXPECT_EQ(status.interfaceSize, 128);
    EXPECT_EQ(status.interfaceVersion, 2);
    EXPECT_TRUE(status.contextIsParent);
    EXPECT_EQ(status.deviceCount, 1u);
    EXPECT_EQ(status.registerResult, MHI_STATUS_SUCCESS);
}

TEST_F(PelmarkBus, ChildOffersTheBusAndVersionTwoInterfacesAndWakesFromD3) {
    std::optional<km::pnp::DeviceInfo> child =
        km::pnp::FindByHardwareId("DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE");
    ASSERT_TRUE(child.has_value());
    BUS_INTERFACE_STANDARD bus = {};
    EXPECT_EQ(km::pnp::QueryInterface(child->instancePath, GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus,
                                      sizeof(bus), 1),
              STATUS_SUCCESS);
    EXPECT_NE(bus.GetBusData, nullptr);
    if (bus.InterfaceDereference != nullptr) {
        bus.InterfaceDereference(bus.Context);
    }
    MHI_CLIENT_INTERFACE v1 = {};
    EXPECT_NE(km::pnp::QueryInterface(child->instancePath, GUID_MHI_CLIENT_INTERFACE, (PINTERFACE)&v1,
                                      sizeof(v1), MHI_CLIENT_INTERFACE_VERSION),
              STATUS_SUCCESS);
    MHI_CLIENT_INTERFACE_V2 v2 = {};
    EXPECT_EQ(km::pnp::QueryInterface(child->instancePath, GUID_MHI_CLIENT_INTERFACE_V2, (PINTERFACE)&v2,
                                      sizeof(v2), MHI_CLIENT_INTERFACE_VERSION_2),
              STATUS_SUCCESS);
    EXPECT_EQ(v2.Size, sizeof(v2));
    EXPECT_NE(v2.Context, nullptr);  // the parent FDO
    EXPECT_TRUE(child->wakeFromD3);
    EXPECT_EQ(child->deviceWake, PowerDeviceD3);
    EXPECT_EQ(child->systemWake, PowerSystemWorking);
    for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
        EXPECT_EQ(child->deviceState[s], PowerDeviceD3) << "S" << (s - 1);
    }
    EXPECT_EQ(child->address, 0u);
    // The device list shows the INF's description once installed; the bus's location text stays.
    EXPECT_EQ(child->location, "TARVELL_MHI_BUS_00");
}

TEST_F(PelmarkBus, RepeatedMissionModeReportMakesNoSecondChild) {
    auto children = [&] {
        int count = 0;
        for (const auto& device : machine_->Devices()) {
            for (const auto& id : device.hardwareIds) {
                count += id.find("\\JX_UDE") != std::string::npos ? 1 : 0;
            }
        }
        return count;
    };
    size_t before = machine_->ReportCount();
    machine_->module().EnterExecEnv(sim::wire::kEeAmss);
    ASSERT_TRUE(machine_->WaitReport(2, kWaitMs, before));
    EXPECT_EQ(children(), 1);
}

class PelmarkBusByIoctl : public PelmarkBus {
  protected:
    void SetUp() override {
        options_.skipQueryInterface = true;
        PelmarkBus::SetUp();
    }
};

TEST_F(PelmarkBusByIoctl, InterfaceFallsBackToTheIoctlThroughTheChild) {
    pelmark_test::ClientStatus status = pelmark_test::ClientSnapshot();
    EXPECT_EQ(status.source, pelmark_test::InterfaceSource::kIoctl);
    EXPECT_EQ(status.interfaceSize, 128);
    EXPECT_FALSE(status.contextIsParent);  // the IOCTL copy carries no device
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason;
}

//
// The client interface's results.
//
TEST_F(PelmarkBus, OperationResultsTable) {
    MHI_CHANNEL_HANDLE handle = nullptr;
    auto reset = [](PVOID) {};
    auto complete = [](PMHI_COMPLETION_RECORD) {};
    for (ULONG channel : {24u, 30u, 91u, 103u, 200u}) {
        EXPECT_EQ(iface_->OpenChannel(&handle, channel, &entry_, complete, nullptr, reset, nullptr),
                  MHI_STATUS_ERROR)
            << channel;
    }
    EXPECT_EQ(iface_->OpenChannel(&handle, 14, &entry_, complete, nullptr, nullptr, nullptr),
              MHI_STATUS_ERROR);
    MHI_DEVICE_ENTRY nobody = entry_;
    nobody.DeviceId ^= 1;
    EXPECT_EQ(iface_->OpenChannel(&handle, 14, &nobody, complete, nullptr, reset, nullptr),
              MHI_STATUS_DEVICE_NOT_FOUND);
    MHI_DATA_WINDOW window = {};
    EXPECT_EQ(iface_->GetDataWindow(&nobody, &window), MHI_STATUS_ERROR);
    MHI_DEVICE_ENTRY copy = entry_;
    EXPECT_EQ(iface_->GetDataWindow(&copy, &window), MHI_STATUS_SUCCESS);

    ASSERT_EQ(iface_->OpenChannel(&handle, 14, &entry_, complete, nullptr, reset, nullptr),
              MHI_STATUS_SUCCESS);
    MHI_CHANNEL_HANDLE second = nullptr;
    EXPECT_EQ(iface_->OpenChannel(&second, 14, &entry_, complete, nullptr, reset, nullptr), MHI_STATUS_ERROR);
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    ASSERT_EQ(iface_->OpenChannel(&second, 14, &entry_, complete, nullptr, reset, nullptr),
              MHI_STATUS_SUCCESS);
    EXPECT_EQ(second, handle);
    EXPECT_EQ(iface_->CloseChannel(second), MHI_STATUS_SUCCESS);

    MHI_TRANSFER_DESCRIPTOR one = {};
    one.Channel = handle;
    EXPECT_EQ(iface_->QueueTransferBatch(&one, 1), MHI_STATUS_ERROR);
    ULONG value = 0;
    EXPECT_EQ(iface_->GetDeviceValue(&entry_, 0, &value), MHI_STATUS_ERROR);
    ULONG environment = 0;
    EXPECT_EQ(iface_->RegisterStatusCallback(
                  &entry_, 2, [](PVOID, ULONG) {}, &environment, nullptr),
              MHI_STATUS_ERROR);
    ULONG vendor = 0;
    ULONG device = 0;
    EXPECT_EQ(iface_->GetDeviceIds(&entry_, &vendor, &device), MHI_STATUS_SUCCESS);
    EXPECT_EQ(vendor, 0x1F5Eu);

    PMHI_DEVICE_ENTRY first = nullptr;
    PMHI_DEVICE_ENTRY again = nullptr;
    ULONG count = 0;
    ASSERT_EQ(iface_->EnumerateDevices(&first, &count), MHI_STATUS_SUCCESS);
    MHI_DEVICE_ENTRY saved = *first;
    ASSERT_EQ(iface_->EnumerateDevices(&again, &count), MHI_STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(again->DeviceId, saved.DeviceId);
}

TEST_F(PelmarkBus, DataLoopsWithCallbacksAtPassiveLevel) {
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(16, 16384, &reason)) << reason;
    pelmark_test::ClientStatus status = pelmark_test::ClientSnapshot();
    EXPECT_TRUE(status.completionsAtPassive);
    EXPECT_TRUE(status.reportsAtPassive);
    // The sends complete on their own worker, which may trail the receives.
    EXPECT_TRUE(pelmark_test::ClientWaitFor([](const auto& s) { return s.sendsCompleted >= 16; }, kWaitMs));
}

//
// Control signals.
//
TEST_F(PelmarkBus, HostStateReachesTheModuleAndIsReportedAsKindOne) {
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 4, 4096), MHI_STATUS_SUCCESS);
    ASSERT_EQ(pelmark_test::ClientSendSignals(0x1F), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(pelmark_test::ClientWaitFor([](const auto& s) { return s.signalRecords >= 1; }, kWaitMs));
    EXPECT_EQ(pelmark_test::ClientSnapshot().lastSignalValue, 0u);
    EXPECT_EQ(machine_->module().HostSignalState(100), std::optional<uint32_t>(3));
}

TEST_F(PelmarkBus, DeviceStateReachesItsChannelAndOthersAreDropped) {
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 4, 4096), MHI_STATUS_SUCCESS);
    // Messages for the control channels themselves and past 127 reach nobody.
    machine_->module().SendDeviceState(18, 1);
    machine_->module().SendDeviceState(200, 1);
    machine_->module().SendDeviceState(101, 3);
    ASSERT_TRUE(pelmark_test::ClientWaitFor([](const auto& s) { return s.signalRecords >= 1; }, kWaitMs));
    ASSERT_TRUE(machine_->module().Sync());
    pelmark_test::ClientStatus status = pelmark_test::ClientSnapshot();
    EXPECT_EQ(status.signalRecords, 1u);
    EXPECT_EQ(status.lastSignalValue, 3u);
    // The receives were queued again: more messages still arrive.
    for (int i = 0; i < 300; i++) {
        machine_->module().SendDeviceState(101, uint32_t(i & 3));
    }
    EXPECT_TRUE(pelmark_test::ClientWaitFor([](const auto& s) { return s.signalRecords >= 301; }, kWaitMs));
}

TEST_F(PelmarkBus, ResetChannelAsyncCallsBackOnce) {
    static std::atomic<int> calls{0};
    calls = 0;
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 4, 4096), MHI_STATUS_SUCCESS);
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface_->OpenChannel(
                  &handle, 14, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    int context = 0;
    EXPECT_EQ(iface_->ResetChannelAsync(
                  handle, [](PVOID) { calls++; }, &context),
              MHI_STATUS_SUCCESS);
    EXPECT_TRUE(pelmark_test::ClientWaitFor([](const auto&) { return calls.load() == 1; }, kWaitMs));
    EXPECT_EQ(iface_->ResetChannelAsync(handle, nullptr, &context), MHI_STATUS_ERROR);
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    plat::clock::SleepFor(10 * plat::clock::kTicksPerMillisecond);
    EXPECT_EQ(calls.load(), 1);
}

//
// Diagnostic IOCTLs.
//
struct SizeCase {
    uint32_t function;
    std::vector<uint8_t> input;
    uint32_t output;
    Requestor who;
    int32_t status;
    uint64_t information;
};

class PelmarkDiagSizes : public PelmarkBus, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PelmarkDiagSizes, ExactSizesAndAccess) {
    const SizeCase& c = GetParam();
    IoctlResult result = Ioctl(c.who, c.function, c.input, c.output);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PelmarkDiagSizes,
    ::testing::Values(SizeCase{0xA06, {}, 4, Requestor::kAdministrator, kSuccess, 4},
                      SizeCase{0xA06, {}, 5, Requestor::kAdministrator, kSuccess, 0},
                      SizeCase{0xA06, {}, 4, Requestor::kUser, kAccessDenied, 0},
                      SizeCase{0xA06, {}, 4, Requestor::kKernel, kSuccess, 4},
                      SizeCase{0xA00, {}, 112, Requestor::kKernel, kSuccess, 112},
                      SizeCase{0xA00, {}, 112, Requestor::kAdministrator, kAccessDenied, 0},
                      SizeCase{0xA01, {}, 128, Requestor::kKernel, kSuccess, 128},
                      SizeCase{0xA01, {}, 127, Requestor::kKernel, kSuccess, 0},
                      SizeCase{0xA07, {}, 80, Requestor::kAdministrator, kSuccess, 80},
                      SizeCase{0xA08, {}, 272, Requestor::kAdministrator, kSuccess, 272},
                      SizeCase{0xA09, {}, 48, Requestor::kAdministrator, kSuccess, 48},
                      SizeCase{0xA0A, {'1', '0', '0', 0}, 112, Requestor::kAdministrator, kSuccess, 112},
                      SizeCase{0xA0A, {'2', '4', 0, 0}, 112, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{
                          0xA0A, {'1', '0', '3', 0}, 112, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{0xA0A, {'1', '0', '0'}, 112, Requestor::kAdministrator, kSuccess, 0},
                      SizeCase{0xA0B, {'3'}, 56, Requestor::kAdministrator, kSuccess, 56},
                      SizeCase{0xA0B, {'4'}, 56, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{0xA0C, {}, 24, Requestor::kAdministrator, kSuccess, 24},
                      SizeCase{0xA0D, {}, 8, Requestor::kAdministrator, kSuccess, 8},
                      SizeCase{0xA0D, {}, 10, Requestor::kAdministrator, kSuccess, 0},
                      SizeCase{0xA18, {}, 20, Requestor::kAdministrator, kSuccess, 20},
                      SizeCase{0xA19, {}, 48, Requestor::kAdministrator, kSuccess, 48},
                      SizeCase{0xA1C, {}, 20, Requestor::kAdministrator, kSuccess, 20},
                      SizeCase{0xA1E, {}, 240004, Requestor::kAdministrator, kUnsuccessful, 0},
                      SizeCase{0xA1E, {}, 16, Requestor::kAdministrator, kSuccess, 0},
                      SizeCase{0xA02, {}, 0, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{0xA15, {'1', '3', '0', 0}, 0, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{0xA17, {'4', 0, 0, 0}, 0, Requestor::kAdministrator, kInvalidParameter, 0},
                      SizeCase{0x900, {}, 295, Requestor::kAdministrator, kInvalidDeviceState, 0},
                      SizeCase{0x900, {}, 296, Requestor::kAdministrator, kInvalidDeviceState, 0},
                      SizeCase{0x900, {}, 296, Requestor::kUser, kAccessDenied, 0},
                      SizeCase{0x901, {1, 2, 3, 4}, 0, Requestor::kAdministrator, kInvalidDeviceState, 0},
                      SizeCase{0x9FF, {}, 0, Requestor::kAdministrator, kInvalidParameter, 0}));

TEST_F(PelmarkBus, DiagnosticAnswersCarryNoAddressesForUserMode) {
    IoctlResult kernel = Ioctl(Requestor::kKernel, 0xA07, {}, 80);
    IoctlResult admin = Ioctl(Requestor::kAdministrator, 0xA07, {}, 80);
    ASSERT_EQ(kernel.output.size(), 80u);
    ASSERT_EQ(admin.output.size(), 80u);
    for (size_t offset : {16u, 24u, 40u}) {
        EXPECT_NE(U64(kernel.output, offset), 0u) << offset;
        EXPECT_EQ(U64(admin.output, offset), 0u) << offset;
    }
    EXPECT_EQ(U32(admin.output, 0), 0x0A11u);
    EXPECT_EQ(U32(admin.output, 76), 4u);
    IoctlResult ring = Ioctl(Requestor::kAdministrator, 0xA0A, {'1', '0', '1', 0}, 112);
    ASSERT_EQ(ring.output.size(), 112u);
    EXPECT_EQ(U64(ring.output, 0), 0u);   // rbase
    EXPECT_NE(U64(ring.output, 24), 0u);  // rlen
    IoctlResult kernelRing = Ioctl(Requestor::kKernel, 0xA0A, {'1', '0', '1', 0}, 112);
    EXPECT_NE(U64(kernelRing.output, 0), 0u);
}

TEST_F(PelmarkBus, IdleCodesKeepTheReferenceBalanced) {
    // Whether idle is allowed now depends on the inactivity timer: take the reference first, then it is held.
    (void)Ioctl(Requestor::kAdministrator, 0xA13, {}, 0);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA13, {}, 0).status, kUnsuccessful);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA12, {}, 0).status, kSuccess);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA12, {}, 0).status, kUnsuccessful);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA11, {}, 0).status, kUnsuccessful);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA13, {}, 0).status, kSuccess);
}

TEST_F(PelmarkBus, SetM3CountsTwoAndCountersClear) {
    IoctlResult before = Ioctl(Requestor::kAdministrator, 0xA08, {}, 272);
    ASSERT_EQ(before.output.size(), 272u);
    EXPECT_EQ(U64(before.output, 0), 0u);
    ASSERT_EQ(Ioctl(Requestor::kAdministrator, 0xA10, {}, 0).status, kSuccess);
    IoctlResult after = Ioctl(Requestor::kAdministrator, 0xA08, {}, 272);
    EXPECT_EQ(U64(after.output, 8 * 10), U64(before.output, 8 * 10) + 2);
    ASSERT_EQ(Ioctl(Requestor::kAdministrator, 0xA14, {}, 0).status, kSuccess);
    IoctlResult cleared = Ioctl(Requestor::kAdministrator, 0xA08, {}, 272);
    EXPECT_EQ(U64(cleared.output, 8 * 10), 0u);
}

// The device key's numbers at the next start: 8-byte values given as REG_DWORD read as those four
// bytes with nothing above them; absent values keep their defaults.
TEST_F(PelmarkBus, DeviceKeyValuesApplyAtTheNextStart) {
    IoctlResult before = Ioctl(Requestor::kAdministrator, 0xA07, {}, 80);
    ASSERT_EQ(before.output.size(), 80u);
    EXPECT_EQ(U64(before.output, 56), 0x2000000000u);  // PelmarkMemSize's default
    EXPECT_EQ(U64(before.output, 64), 300000u);        // MhiInactivityThreshold's default
    std::string reason;
    ASSERT_TRUE(machine_->RestartWithDeviceValues(
        {{"PelmarkMemBase", 11, 0}, {"PelmarkMemSize", 4, 0x40000000}, {"MhiInactivityThreshold", 4, 0}},
        &reason))
        << reason << Timeline();
    IoctlResult after = Ioctl(Requestor::kAdministrator, 0xA07, {}, 80);
    ASSERT_EQ(after.output.size(), 80u);
    EXPECT_EQ(U64(after.output, 48), 0u);
    EXPECT_EQ(U64(after.output, 56), 0x40000000u);
    EXPECT_EQ(U64(after.output, 64), 0u);
    EXPECT_EQ(pelmark_test::ClientSnapshot().window.WindowSize, 0x40000000u);
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason;
}

// ResetChannelAsync may be called at DISPATCH_LEVEL: a lost link it finds there is reported to the
// clients, and the child removed, by the state worker at PASSIVE_LEVEL.
TEST_F(PelmarkBus, LinkDownFoundAtDispatchLevelIsReportedByTheStateWorker) {
    static std::atomic<int> calls{0};
    calls = 0;
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface_->OpenChannel(
                  &handle, 14, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    size_t before = machine_->ReportCount();
    machine_->module().SetLinkDown(true);
    int context = 0;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    MHI_STATUS status = iface_->ResetChannelAsync(
        handle, [](PVOID) { calls++; }, &context);
    KeLowerIrql(irql);
    EXPECT_EQ(status, MHI_STATUS_LINK_DOWN);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before));
    EXPECT_TRUE(pelmark_test::ClientSnapshot().reportsAtPassive);
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs));
    machine_->module().SetLinkDown(false);
}

TEST_F(PelmarkBus, LinkDownFailsTheRequestTellsTheClientAndRemovesTheChild) {
    size_t before = machine_->ReportCount();
    machine_->module().SetLinkDown(true);
    EXPECT_EQ(Ioctl(Requestor::kAdministrator, 0xA18, {}, 20).status, kUnsuccessful);
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before));
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs));
    machine_->module().SetLinkDown(false);
}

//
// The boot host interface in the boot loader.
//
class PelmarkBhi : public ::testing::Test {
  protected:
    // The boot loader's answer is waited for 5 seconds: at the suites' small time scale that is a few
    // real milliseconds, too little on a loaded machine, so these tests run the clock slower.
    void SetUp() override {
        scale_ = plat::clock::Scale();
        plat::clock::SetScale(scale_ < 0.1 ? 0.1 : scale_);
    }
    void TearDown() override {
        machine_.reset();
        plat::clock::SetScale(scale_);
    }
    void Boot(MachineConfig config) {
        machine_ = std::make_unique<Machine>(config);
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason;
    }
    IoctlResult Ioctl(uint32_t function, std::vector<uint8_t> input, uint32_t output) {
        return machine_->Ioctl(Requestor::kAdministrator, Code(function), input, output);
    }
    std::unique_ptr<Machine> machine_;
    double scale_ = 1.0;
};

TEST_F(PelmarkBhi, InfoInTheBootLoaderThenDownloadToMissionMode) {
    Boot(Config(sim::wire::kEePbl));
    IoctlResult info = Ioctl(0x900, {}, 296);
    ASSERT_EQ(info.status, kSuccess);
    ASSERT_EQ(info.output.size(), 296u);
    EXPECT_EQ(U32(info.output, 0x04), machine_->module().Params().bhiVersionMajor);
    EXPECT_EQ(U32(info.output, 0x28), 0u);
    EXPECT_EQ(U32(info.output, 0x124), U32(info.output, 0xC4));
    EXPECT_EQ(U32(info.output, 0x4C), machine_->module().Params().chipHwId[0]);

    std::vector<uint8_t> image(4096, 0x77);
    IoctlResult download = Ioctl(0x901, image, 0);
    EXPECT_EQ(download.status, kSuccess);
    EXPECT_EQ(download.information, 0u);  // never more than the output buffer
    ASSERT_EQ(machine_->module().Images().size(), 1u);
    EXPECT_EQ(machine_->module().Images()[0].bytes, image);
    std::string reason;
    EXPECT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
}

TEST_F(PelmarkBhi, RefusedImageFailsAndLeavesTheModuleInItsBootLoader) {
    MachineConfig config = Config(sim::wire::kEePbl);
    config.module.maxImageSize = 1024;
    Boot(config);
    EXPECT_EQ(Ioctl(0x901, std::vector<uint8_t>(2048, 1), 0).status, kUnsuccessful);
    IoctlResult info = Ioctl(0x900, {}, 296);
    EXPECT_EQ(info.status, kSuccess);
    EXPECT_EQ(Ioctl(0x901, std::vector<uint8_t>(512, 1), 0).status, kSuccess);
}

// Until the module first reaches mission mode the control-signal channels are not open.
TEST_F(PelmarkBhi, ControlSignalsBeforeMissionModeAreNotReady) {
    MachineConfig config = Config();
    config.module.bootScript = {{sim::wire::kEeSbl, sim::BootStage::Advance::kHold, 0}};
    Boot(config);
    ASSERT_TRUE(machine_->WaitChildBound(kWaitMs));
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 1, 4096), MHI_STATUS_SUCCESS);
    EXPECT_EQ(pelmark_test::ClientSendSignals(3), MHI_STATUS_NOT_READY);
}

TEST_F(PelmarkBhi, NoAnswerTimesOutAndKeepsTheImageUntilReleased) {
    // With four messages, the boot loader's vector 5 arrives as message 1: the download's event is
    // never set.
    MachineConfig config = Config(sim::wire::kEePbl);
    config.module.msiMessages = 4;
    Boot(config);
    EXPECT_EQ(Ioctl(0x901, std::vector<uint8_t>(4096, 2), 0).status, int32_t(0xC00000B5));
    std::string reason;
    EXPECT_TRUE(machine_->Remove(true, &reason)) << reason;
    EXPECT_TRUE(machine_->CheckNoLeaks(&reason)) << reason;
}

}  // namespace
