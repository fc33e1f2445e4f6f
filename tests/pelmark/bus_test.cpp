// Pelmark as a bus driver on the simulated PC: the child bound by INF to the test client, the client
// interface as that client reaches it, control signals both ways, the boot host interface and the
// diagnostic IOCTLs as kernel, administrator and user. Each test boots its own PC.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <km/pnp.h>

#include "plat/clock.h"
#include "plat/physmem.h"
#include "plat/registry.h"
#include "plat/trace.h"
#include "module_identity.h"
#include "pelmark_support.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

using sim::machine::IoctlResult;
using sim::machine::Machine;
using sim::machine::MachineConfig;
using sim::machine::Requestor;

using namespace pelmark_support;

// The indices of the counters block (IOCTL_MHI_GET_COUNTERS, 8 bytes each) that the tests read.
enum Counter : size_t {
    kCommandsSent = 2,
    kCommandTimeouts = 13,
    kM3Requests = 10,
    kM0Requests = 12,
    kResumeIdleCalls = 21,
    kStopIdleCalls = 22,
    kS0IdleEnabled = 24,
    kS0IdleDisabled = 25,
};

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

// A PC booted to mission mode with the child bound to the test client; with device values, started
// once more with them in its device key.
class PelmarkBus : public ::testing::Test {
  protected:
    void SetUp() override {
        MachineConfig config = Config();
        config.client = options_;
        machine_ = std::make_unique<Machine>(config);
        std::string reason;
        size_t starts = machine_->MissionStarts();
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
        if (!deviceValues_.empty()) {
            ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
            starts = machine_->MissionStarts();
            ASSERT_TRUE(machine_->RestartWithDeviceValues(deviceValues_, &reason)) << reason << Timeline();
        }
        // The client is told of mission mode before the driver starts its channels; tests that reset a
        // channel find them started, every START completed.
        ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
        ASSERT_TRUE(WaitFor([&] { return CommandsHandled(); }, kWaitMs)) << Timeline();
        instance_ = PelmarkInstance();
        iface_ = pelmark_test::ClientInterface();
        ASSERT_NE(iface_, nullptr);
        entry_ = pelmark_test::ClientSnapshot().entry;
    }
    void TearDown() override {
        machine_.reset();
        // The registry outlives the machine: the next PC of this process starts with the defaults.
        for (const Machine::DeviceValue& value : deviceValues_) {
            (void)plat::reg::DeleteValue(
                "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance_ + "\\Device Parameters",
                value.name);
        }
    }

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

    // The command ring holds nothing the driver has not finished with (its read index is moved on
    // once a completion has been handled).
    bool CommandsHandled() {
        IoctlResult ring = Ioctl(Requestor::kKernel, 0xA09, {}, 48);
        return ring.output.size() == 48 && U32(ring.output, 32) == U32(ring.output, 36);
    }

    // The 34 counters of IOCTL_MHI_GET_COUNTERS (the request powers the device up when it idles).
    std::vector<uint64_t> Counters() {
        IoctlResult result = Ioctl(Requestor::kAdministrator, 0xA08, {}, 272);
        std::vector<uint64_t> counters(34);
        if (result.output.size() == 272) {
            for (size_t i = 0; i < counters.size(); i++) {
                counters[i] = U64(result.output, 8 * i);
            }
        }
        return counters;
    }

    std::string PelmarkInstance() {
        for (const auto& device : machine_->Devices()) {
            if (device.service == "Pelmark") {
                return device.instance;
            }
        }
        return {};
    }

    pelmark_test::ClientOptions options_;
    std::vector<Machine::DeviceValue> deviceValues_;
    std::string instance_;  // the bus driver's device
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

// Kind-1 records of channels that a test opens itself, told apart by their completion contexts.
struct SignalRecord {
    PVOID cookie;
    ULONG value;
};

struct SignalLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SignalRecord> records;
};

SignalLog& Signals() {
    static SignalLog log;
    return log;
}

VOID RecordSignal(PMHI_COMPLETION_RECORD Record) {
    if (Record->Kind != MHI_COMPLETION_CONTROL_SIGNAL) {
        return;
    }
    SignalLog& log = Signals();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.records.push_back({Record->Cookie, Record->SignalValue});
    }
    log.changed.notify_all();
}

std::vector<ULONG> SignalValuesOf(PVOID cookie) {
    SignalLog& log = Signals();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::vector<ULONG> values;
    for (const SignalRecord& record : log.records) {
        if (record.cookie == cookie) {
            values.push_back(record.value);
        }
    }
    return values;
}

bool WaitSignals(PVOID cookie, size_t count, uint32_t timeoutMs) {
    SignalLog& log = Signals();
    std::unique_lock<std::mutex> lock(log.mutex);
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    return plat::clock::WaitUntil(log.changed, lock, deadline, [&] {
        size_t n = 0;
        for (const SignalRecord& record : log.records) {
            n += record.cookie == cookie ? 1 : 0;
        }
        return n >= count;
    });
}

// A device-state message as the module writes it on channel 19.
std::vector<uint8_t> DeviceStateMessage(uint8_t target, uint8_t value) {
    return {0x4C, 0x52, 0x54, 0x43, 0x11, 0, 0, 0, target, 0, 0, 0, 0x04, 0, 0, 0, value, 0, 0, 0};
}

// Channels 18 and 19 on the wire: the module's control-signal function gives way to a sink that keeps
// what the host sends and a source of raw messages. The test opens channels 100 and 101 itself, each
// with a completion context of its own, so that every kind-1 record names its channel.
class PelmarkSignalWire : public PelmarkBus {
  protected:
    void SetUp() override {
        PelmarkBus::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(Signals().mutex);
            Signals().records.clear();
        }
        machine_->module().PlugFunction(sim::wire::kControlSignalOutChannel, sim::kNoChannel, sink_);
        machine_->module().PlugFunction(sim::kNoChannel, sim::wire::kControlSignalInChannel, source_);
        ASSERT_EQ(iface_->OpenChannel(
                      &out_, 100, &entry_, RecordSignal, &outContext_, [](PVOID) {}, nullptr),
                  MHI_STATUS_SUCCESS);
        ASSERT_EQ(iface_->OpenChannel(
                      &in_, 101, &entry_, RecordSignal, &inContext_, [](PVOID) {}, nullptr),
                  MHI_STATUS_SUCCESS);
    }
    void TearDown() override {
        for (MHI_CHANNEL_HANDLE handle : {out_, in_}) {
            if (handle != nullptr) {
                (void)iface_->CloseChannel(handle);
            }
        }
        PelmarkBus::TearDown();
    }
    std::vector<uint8_t> Sent(size_t index) {
        std::vector<std::vector<uint8_t>> units = sink_->Units();
        return index < units.size() ? units[index] : std::vector<uint8_t>{};
    }

    std::shared_ptr<sim::ByteSink> sink_ = std::make_shared<sim::ByteSink>();
    std::shared_ptr<sim::ByteSource> source_ = std::make_shared<sim::ByteSource>();
    MHI_CHANNEL_HANDLE out_ = nullptr;
    MHI_CHANNEL_HANDLE in_ = nullptr;
    int outContext_ = 0;
    int inContext_ = 0;
};

TEST_F(PelmarkSignalWire, HostStateGoesOutAsTheDocumentedBytesAndComesBackAsKindOne) {
    ASSERT_EQ(iface_->SendControlSignals(out_, 0x1F), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(sink_->WaitForUnits(1, kWaitMs));
    // Only DTR and RTS of the value go out, for channel 100 (0x64).
    const std::vector<uint8_t> expected = {0x4C, 0x52, 0x54, 0x43, 0x10, 0, 0,    0, 0x64, 0,
                                           0,    0,    0x04, 0,    0,    0, 0x03, 0, 0,    0};
    EXPECT_EQ(Sent(0), expected);
    // Once the module has consumed it: a record on channel 100 with its context and no device state yet.
    ASSERT_TRUE(WaitSignals(&outContext_, 1, kWaitMs));
    EXPECT_EQ(SignalValuesOf(&outContext_), std::vector<ULONG>{0});
    EXPECT_TRUE(SignalValuesOf(&inContext_).empty());
}

TEST_F(PelmarkSignalWire, DeviceStateFromTheWireReachesTheChannelItNames) {
    source_->Push(DeviceStateMessage(101, 3));
    ASSERT_TRUE(WaitSignals(&inContext_, 1, kWaitMs));
    EXPECT_EQ(SignalValuesOf(&inContext_), std::vector<ULONG>{3});
    EXPECT_TRUE(SignalValuesOf(&outContext_).empty());

    // A sent message's record carries the last device state of its own channel, not of another.
    source_->Push(DeviceStateMessage(100, 2));
    ASSERT_TRUE(WaitSignals(&outContext_, 1, kWaitMs));
    ASSERT_EQ(iface_->SendControlSignals(out_, 1), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(sink_->WaitForUnits(1, kWaitMs));
    EXPECT_EQ(Sent(0)[16], 1);
    ASSERT_TRUE(WaitSignals(&outContext_, 2, kWaitMs));
    EXPECT_EQ(SignalValuesOf(&outContext_), (std::vector<ULONG>{2, 2}));

    // A message with the wrong preamble, identifier and size is only traced: its value still counts.
    std::vector<uint8_t> odd = DeviceStateMessage(101, 1);
    odd[0] = 0;
    odd[4] = 0x10;
    odd[12] = 8;
    source_->Push(odd);
    ASSERT_TRUE(WaitSignals(&inContext_, 2, kWaitMs));
    EXPECT_EQ(SignalValuesOf(&inContext_), (std::vector<ULONG>{3, 1}));
    // Longer than a receive buffer: the module cuts it to the buffer; the receive is queued again.
    std::vector<uint8_t> longer = DeviceStateMessage(101, 2);
    longer.resize(40, 0xEE);
    source_->Push(longer);
    source_->Push(DeviceStateMessage(101, 3));
    ASSERT_TRUE(WaitSignals(&inContext_, 4, kWaitMs));
    EXPECT_EQ(SignalValuesOf(&inContext_), (std::vector<ULONG>{3, 1, 2, 3}));
}

// The host-state send slots: 255 messages that the module has consumed but not yet acknowledged use
// them all, and the next send fails without reaching the wire; each acknowledgement gives one back.
TEST_F(PelmarkSignalWire, SendSlotsRunOutAt255UnacknowledgedAndComeBackWithTheAcknowledgements) {
    // One message first, so that the second round's slots wrap past the end of the ring.
    ASSERT_EQ(iface_->SendControlSignals(out_, 0), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(WaitSignals(&outContext_, 1, kWaitMs));
    for (int round = 0; round < 2; round++) {
        size_t sent = sink_->Units().size();
        size_t acknowledged = SignalValuesOf(&outContext_).size();
        // The module consumes each message at once; its completions wait behind the stalled ring.
        machine_->module().SetEventRingStalled(0, true);
        for (int i = 0; i < 255; i++) {
            ASSERT_EQ(iface_->SendControlSignals(out_, ULONG(i)), MHI_STATUS_SUCCESS) << round << ":" << i;
        }
        EXPECT_EQ(iface_->SendControlSignals(out_, 3), MHI_STATUS_ERROR) << round;
        ASSERT_TRUE(sink_->WaitForUnits(sent + 255, kWaitMs));
        ASSERT_TRUE(machine_->module().Sync());
        EXPECT_EQ(sink_->Units().size(), sent + 255) << "the refused message went out";
        EXPECT_EQ(SignalValuesOf(&outContext_).size(), acknowledged);

        machine_->module().SetEventRingStalled(0, false);
        ASSERT_TRUE(WaitSignals(&outContext_, acknowledged + 255, kWaitMs));
        ASSERT_EQ(iface_->SendControlSignals(out_, 2), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(sink_->WaitForUnits(sent + 256, kWaitMs));
        EXPECT_EQ(Sent(sent + 255)[16], 2);
        ASSERT_TRUE(WaitSignals(&outContext_, acknowledged + 256, kWaitMs));
    }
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
    EXPECT_TRUE(WaitFor([] { return calls.load() == 1; }, kWaitMs));
    EXPECT_EQ(iface_->ResetChannelAsync(handle, nullptr, &context), MHI_STATUS_ERROR);
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    plat::clock::SleepFor(10 * plat::clock::kTicksPerMillisecond);
    EXPECT_EQ(calls.load(), 1);
}

// Without idle management (MhiInactivityThreshold 0) the device stays in D0 and the module in the
// state a test puts it in.
class PelmarkNoIdle : public PelmarkBus {
  protected:
    void SetUp() override {
        deviceValues_ = {{"MhiInactivityThreshold", plat::reg::kQword, 0}};
        PelmarkBus::SetUp();
    }
};

std::atomic<int> resetCalls{0};

VOID CountReset(PVOID) {
    resetCalls++;
}

// ResetChannelAsync by the module's state as MHISTATUS shows it: a reset that cannot be sent is called
// back before the call returns; in a low-power state or READY the call fails and nothing is called.
struct ResetCase {
    const char* name;
    ULONG channel;
    std::function<void(Machine&, MHI_CHANNEL_HANDLE)> enter;
    std::function<void(Machine&)> leave;
    MHI_STATUS result;
    int callsAtReturn;
    uint64_t commandsSent;  // by the case, counted from before `enter`
};

class PelmarkResetInState : public PelmarkNoIdle, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(PelmarkResetInState, CallsBackAtOnceOrRefuses) {
    const ResetCase& c = GetParam();
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface_->OpenChannel(
                  &handle, c.channel, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    uint64_t sent = Counters()[kCommandsSent];
    if (c.enter) {
        c.enter(*machine_, handle);
        if (HasFatalFailure()) {
            return;
        }
    }
    resetCalls = 0;
    int context = 0;
    EXPECT_EQ(iface_->ResetChannelAsync(handle, CountReset, &context), c.result);
    EXPECT_EQ(resetCalls.load(), c.callsAtReturn);
    if (c.leave) {
        c.leave(*machine_);
    }
    EXPECT_EQ(Counters()[kCommandsSent] - sent, c.commandsSent);
}

void LoseStateTo(Machine& machine, sim::wire::MhiState state) {
    machine.module().LoseMhiState(state);
    ASSERT_TRUE(machine.module().Sync());
}

void EnterM2(Machine& machine, MHI_CHANNEL_HANDLE) {
    auto m2 = std::make_shared<std::atomic<bool>>(false);
    int hook = machine.module().AddHook(sim::HookPoint::kStateEntered, sim::wire::kStateM2,
                                        [m2](sim::ModemModule&) { *m2 = true; });
    // The module starts M1; the driver answers with M2 at once.
    ASSERT_TRUE(machine.module().EnterM1());
    EXPECT_TRUE(WaitFor([&] { return m2->load(); }, kWaitMs));
    machine.module().RemoveHook(hook);
}

INSTANTIATE_TEST_SUITE_P(
    States, PelmarkResetInState,
    ::testing::Values(
        ResetCase{"NotServedInMissionMode", 34, nullptr, nullptr, MHI_STATUS_SUCCESS, 1, 0},
        ResetCase{"ModuleInReset", 14,
                  [](Machine& m, MHI_CHANNEL_HANDLE) { LoseStateTo(m, sim::wire::kStateReset); }, nullptr,
                  MHI_STATUS_SUCCESS, 1, 0},
        ResetCase{"ModuleInReady", 14,
                  [](Machine& m, MHI_CHANNEL_HANDLE) { LoseStateTo(m, sim::wire::kStateReady); }, nullptr,
                  MHI_STATUS_ERROR, 0, 0},
        ResetCase{"ModuleInM2", 14, EnterM2, nullptr, MHI_STATUS_ERROR, 0, 0},
        ResetCase{"ModuleInM3", 14,
                  [](Machine& m, MHI_CHANNEL_HANDLE) {
                      std::string reason;
                      ASSERT_TRUE(m.Suspend(&reason)) << reason;
                  },
                  [](Machine& m) {
                      std::string reason;
                      EXPECT_TRUE(m.Resume(&reason)) << reason;
                  },
                  MHI_STATUS_ERROR, 0, 0},
        ResetCase{"CommandPending", 14,
                  [](Machine& m, MHI_CHANNEL_HANDLE handle) {
                      // The first reset's completion comes late: the channel has a command pending.
                      sim::CommandFault late;
                      late.action = sim::CommandFault::Action::kDelay;
                      late.delayMs = 2000;
                      m.module().InjectCommandFault(late);
                      static int first;
                      ASSERT_EQ(pelmark_test::ClientInterface()->ResetChannelAsync(
                                    handle, [](PVOID) {}, &first),
                                MHI_STATUS_SUCCESS);
                  },
                  nullptr, MHI_STATUS_SUCCESS, 1, 1}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// With SYSERR in MHISTATUS the reset is called back at once, the driver goes to its error state and
// queues the system error, and recovery follows. The module's worker is held inside a command of
// another channel right after it raised the error, so that the error is still there when the reset
// reads MHISTATUS.
TEST_F(PelmarkNoIdle, ResetChannelAsyncInSystemErrorCallsBackAtOnceAndRecoveryFollows) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    machine_->module().AddHook(sim::HookPoint::kCommandReceived, 16, [hold](sim::ModemModule& module) {
        module.InjectSysErr();
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->held = true;
        hold->changed.notify_all();
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        (void)plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->released; });
    });
    auto release = [hold] {
        std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    };
    MHI_CHANNEL_HANDLE trigger = nullptr;
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface_->OpenChannel(
                  &trigger, 16, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    ASSERT_EQ(iface_->OpenChannel(
                  &handle, 14, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    size_t reports = machine_->ReportCount();
    int context = 0;
    ASSERT_EQ(iface_->ResetChannelAsync(
                  trigger, [](PVOID) {}, &context),
              MHI_STATUS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(hold->mutex);
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        bool held = plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->held; });
        if (!held) {
            lock.unlock();
            release();
            FAIL() << "the module never read the command";
        }
    }
    resetCalls = 0;
    EXPECT_EQ(iface_->ResetChannelAsync(handle, CountReset, &context), MHI_STATUS_SUCCESS);
    EXPECT_EQ(resetCalls.load(), 1);
    release();
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, reports)) << Timeline();
    EXPECT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << Timeline();
    EXPECT_EQ(resetCalls.load(), 1);
}

// A channel closed while its reset is outstanding is not called back when the reset completes: its
// client may be gone by then (a driver is unloaded once it has closed its channels). The module's
// worker is held on the reset until the channel is closed.
TEST_F(PelmarkBus, ResetCompletedAfterTheCloseIsNotCalledBack) {
    static std::atomic<int> calls{0};
    calls = 0;
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    machine_->module().AddHook(sim::HookPoint::kCommandReceived, 14, [hold](sim::ModemModule&) {
        std::unique_lock<std::mutex> lock(hold->mutex);
        hold->held = true;
        hold->changed.notify_all();
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        (void)plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->released; });
    });
    auto release = [hold] {
        std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    };
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface_->OpenChannel(
                  &handle, 14, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    uint64_t completed = machine_->module().Stats().commandsCompleted;
    // The completion is posted after the hold, once the worker goes on.
    sim::CommandFault late;
    late.action = sim::CommandFault::Action::kDelay;
    late.delayMs = 1;
    machine_->module().InjectCommandFault(late);
    int context = 0;
    ASSERT_EQ(iface_->ResetChannelAsync(
                  handle, [](PVOID) { calls++; }, &context),
              MHI_STATUS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(hold->mutex);
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        bool held = plat::clock::WaitUntil(hold->changed, lock, deadline, [&] { return hold->held; });
        if (!held) {
            lock.unlock();
            release();
            FAIL() << "the module never read the reset";
        }
    }
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    release();
    // The reset and the START that follows it are completed and handled.
    EXPECT_TRUE(
        WaitFor([&] { return machine_->module().Stats().commandsCompleted >= completed + 2; }, kWaitMs))
        << Timeline();
    EXPECT_TRUE(WaitFor([&] { return CommandsHandled(); }, kWaitMs)) << Timeline();
    EXPECT_EQ(calls.load(), 0);
}

// The first opener of a channel keeps its callbacks: a refused second open changes nothing.
TEST_F(PelmarkBus, RefusedSecondOpenKeepsTheFirstOpenersCallbacks) {
    static std::atomic<int> first{0};
    static std::atomic<int> second{0};
    first = 0;
    second = 0;
    MHI_CHANNEL_HANDLE out = nullptr;
    MHI_CHANNEL_HANDLE again = nullptr;
    ASSERT_EQ(
        iface_->OpenChannel(
            &out, 100, &entry_, [](PMHI_COMPLETION_RECORD) { first++; }, nullptr, [](PVOID) {}, nullptr),
        MHI_STATUS_SUCCESS);
    EXPECT_EQ(
        iface_->OpenChannel(
            &again, 100, &entry_, [](PMHI_COMPLETION_RECORD) { second++; }, nullptr, [](PVOID) {}, nullptr),
        MHI_STATUS_ERROR);
    ASSERT_EQ(iface_->SendControlSignals(out, 1), MHI_STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return first.load() == 1; }, kWaitMs));
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(iface_->CloseChannel(out), MHI_STATUS_SUCCESS);
}

// Status slot 1 is accepted but has no child to serve, so it is never called.
TEST_F(PelmarkBus, StatusSlotOneIsAcceptedButNeverCalled) {
    static std::atomic<int> calls{0};
    calls = 0;
    ULONG environment = 0;
    ASSERT_EQ(iface_->RegisterStatusCallback(
                  &entry_, 1, [](PVOID, ULONG) { calls++; }, &environment, nullptr),
              MHI_STATUS_SUCCESS);
    EXPECT_EQ(environment, sim::wire::kEeAmss);
    size_t before = machine_->ReportCount();
    machine_->module().EnterExecEnv(sim::wire::kEeAmss);
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, before));
    EXPECT_EQ(calls.load(), 0);
}

// In the error state (here a lost link found by a tool, then the link back) registering fails and
// still reports the recorded environment.
TEST_F(PelmarkBus, StatusRegistrationInTheErrorStateFailsAndStillReportsTheEnvironment) {
    size_t before = machine_->ReportCount();
    machine_->module().SetLinkDown(true);
    ASSERT_EQ(Ioctl(Requestor::kAdministrator, 0xA18, {}, 20).status, kUnsuccessful);
    ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before));
    ASSERT_TRUE(machine_->WaitChildGone(kWaitMs));
    machine_->module().SetLinkDown(false);
    ULONG environment = 0xEE;
    EXPECT_EQ(iface_->RegisterStatusCallback(
                  &entry_, 1, [](PVOID, ULONG) {}, &environment, nullptr),
              MHI_STATUS_ERROR);
    EXPECT_EQ(environment, sim::wire::kEeAmss);
}

//
// Power: system sleep, D0 entry, and idle.
//
// System sleep and resume, with the module's MHI state kept or lost in D3: one M3 request (the second
// M3 step of the way down finds M3 reached), one M0 request (at D0 entry, or after the
// re-initialisation that a lost state needs), mission mode reported again and data flowing.
struct SleepCase {
    const char* name;
    std::optional<sim::wire::MhiState> lostTo;
};

class PelmarkSleep : public PelmarkNoIdle, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(PelmarkSleep, ResumesToMissionModeWithOneM3AndOneM0Request) {
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    std::vector<uint64_t> before = Counters();
    size_t reports = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    if (GetParam().lostTo) {
        machine_->module().SetStateLossInD3(*GetParam().lostTo);
    }
    ASSERT_TRUE(machine_->Suspend(&reason)) << reason << Timeline();
    ASSERT_TRUE(machine_->Resume(&reason)) << reason << Timeline();
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << Timeline();
    ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
    // A lost state reset the rings on both sides: the client opens its channels anew.
    bool lost = GetParam().lostTo.has_value();
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, lost, false)) << reason << Timeline();
    std::vector<uint64_t> after = Counters();
    EXPECT_EQ(after[kM3Requests] - before[kM3Requests], 1u);
    EXPECT_EQ(after[kM0Requests] - before[kM0Requests], 1u);
}

INSTANTIATE_TEST_SUITE_P(Module, PelmarkSleep,
                         ::testing::Values(SleepCase{"StateKept", std::nullopt},
                                           SleepCase{"StateLostToReset", sim::wire::kStateReset},
                                           SleepCase{"StateLostToReady", sim::wire::kStateReady}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) {
                             return std::string(info.param.name);
                         });

// A link found down at D0 entry: the clients are told 255 and the child is removed.
TEST_F(PelmarkNoIdle, LinkDownAtD0EntryIsReportedAndRemovesTheChild) {
    std::string reason;
    ASSERT_TRUE(machine_->Suspend(&reason)) << reason;
    size_t before = machine_->ReportCount();
    machine_->module().SetLinkDown(true);
    EXPECT_EQ(km::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs)) << Timeline();
    machine_->module().SetLinkDown(false);
}

// With a short inactivity threshold the device idles on its own: the timer gives the power reference
// back, the framework takes the function to D3 and the module to M3; traffic takes the reference again
// and brings both back to D0 and M0; quiet again, it idles once more. Every reference given back was
// taken: the framework saw no release beyond its references. The child idles first (a child in D0
// holds its parent there), as the emulated device does when its host suspends it.
class PelmarkIdle : public PelmarkBus {
  protected:
    void SetUp() override {
        options_.idleAfterMs = 100;
        deviceValues_ = {{"MhiInactivityThreshold", plat::reg::kQword, 5000}};
        PelmarkBus::SetUp();
    }
};

TEST_F(PelmarkIdle, InactivityGoesThroughM3ToD3AndTrafficWakesToM0) {
    std::string instance = PelmarkInstance();
    ASSERT_FALSE(instance.empty());
    auto fdoPower = [&] {
        std::optional<km::pnp::DeviceInfo> device = km::pnp::FindDevice(instance);
        return device ? device->power : PowerDeviceUnspecified;
    };
    auto m3 = std::make_shared<std::atomic<int>>(0);
    auto m0 = std::make_shared<std::atomic<int>>(0);
    int m3Hook = machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateM3, [m3](sim::ModemModule&) { (*m3)++; }, false);
    int m0Hook = machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateM0, [m0](sim::ModemModule&) { (*m0)++; }, false);
    uint64_t errors = km::pnp::DriverErrors();
    std::string reason;

    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason << Timeline();
    // The M0 count is taken while the function is seen in D3 (a receive posted again late may wake it
    // by itself; it comes back to M0 all the same).
    int m0Before = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            m0Before = m0->load();
            return fdoPower() == PowerDeviceD3 &&
                   km::pnp::PciSlot(Machine::kModemSlot).power == PowerDeviceD3 && m3->load() >= 1;
        },
        kWaitMs))
        << Timeline();
    int m3Before = m3->load();
    ASSERT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason << Timeline();
    EXPECT_GT(m0->load(), m0Before);
    EXPECT_TRUE(WaitFor([&] { return fdoPower() == PowerDeviceD3 && m3->load() > m3Before; }, kWaitMs))
        << Timeline();
    machine_->module().RemoveHook(m3Hook);
    machine_->module().RemoveHook(m0Hook);
    EXPECT_EQ(km::pnp::DriverErrors(), errors);

    // This request powers the device up once more, and the restart takes the reference: at most that
    // one is held.
    std::vector<uint64_t> counters = Counters();
    EXPECT_GE(counters[kM3Requests], 2u);
    EXPECT_GE(counters[kM0Requests], 2u);
    EXPECT_GE(counters[kS0IdleEnabled], 2u);
    EXPECT_GE(counters[kS0IdleDisabled], 1u);
    EXPECT_GE(counters[kResumeIdleCalls], 2u);
    uint64_t held = counters[kStopIdleCalls] - counters[kResumeIdleCalls];
    EXPECT_TRUE(held == 0 || held == 1)
        << counters[kStopIdleCalls] << " stop-idle, " << counters[kResumeIdleCalls] << " resume-idle calls";
}

// A module that lost its MHI state while the device idled in D3, also when a channel reset in D3 made
// the driver record the RESET it read there: D0 entry re-initialises the module with a reset, mission
// mode is reported again and data moves on channels opened anew.
struct IdleLossCase {
    const char* name;
    bool resetInD3;
};

class PelmarkIdleStateLoss : public PelmarkIdle, public ::testing::WithParamInterface<IdleLossCase> {};

TEST_P(PelmarkIdleStateLoss, D0EntryEndsInAWorkingDevice) {
    std::string instance = PelmarkInstance();
    auto idle = [&] {
        std::optional<km::pnp::DeviceInfo> device = km::pnp::FindDevice(instance);
        return device && device->power == PowerDeviceD3 &&
               km::pnp::PciSlot(Machine::kModemSlot).power == PowerDeviceD3;
    };
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason << Timeline();
    machine_->module().SetStateLossInD3(sim::wire::kStateReset);
    ASSERT_TRUE(WaitFor(idle, kWaitMs)) << Timeline();
    size_t reports = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    if (GetParam().resetInD3) {
        MHI_CHANNEL_HANDLE handle = nullptr;
        ASSERT_EQ(iface_->OpenChannel(
                      &handle, 14, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
                  MHI_STATUS_SUCCESS);
        resetCalls = 0;
        int context = 0;
        EXPECT_EQ(iface_->ResetChannelAsync(handle, CountReset, &context), MHI_STATUS_SUCCESS);
        EXPECT_EQ(resetCalls.load(), 1);
        EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
    }
    // A tool's request powers the device up.
    (void)Counters();
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << Timeline();
    ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << Timeline();
}

INSTANTIATE_TEST_SUITE_P(Module, PelmarkIdleStateLoss,
                         ::testing::Values(IdleLossCase{"StateLost", false},
                                           IdleLossCase{"StateLostAndChannelResetInD3", true}),
                         [](const ::testing::TestParamInfo<IdleLossCase>& info) {
                             return std::string(info.param.name);
                         });

// A link lost under a system error: the function does not answer the presence check, so the device is
// failed and restarted. The restart finds the configuration space reading all ones and fails its start
// (no device comes up as FFFF:FFFF), and the shared area stays for the module behind the lost link.
// Once the function answers again, enumeration starts the device anew: the child is bound with the
// modem's identity, data moves, and the module never reached memory it should not have.
TEST_F(PelmarkNoIdle, RestartWhileTheLinkIsDownFailsItsStartUntilTheFunctionAnswers) {
    size_t starts = machine_->MissionStarts();
    machine_->module().SetLinkDown(true);
    ASSERT_EQ(Ioctl(Requestor::kKernel, 0xA0E, {}, 0).status, kSuccess);
    auto startFailed = [&] {
        std::optional<km::pnp::DeviceInfo> device = km::pnp::FindDevice(instance_);
        return device && device->state == km::pnp::DeviceState::Failed && device->problem == 10;
    };
    EXPECT_TRUE(WaitFor(startFailed, kWaitMs)) << Timeline();
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs)) << Timeline();
    EXPECT_TRUE(machine_->timeline().Contains("PCI configuration space reads all ones")) << Timeline();
    EXPECT_TRUE(machine_->timeline().Contains("the shared area is kept")) << Timeline();
    machine_->module().SetLinkDown(false);
    km::pnp::EnumerateRoot();
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    MHI_DEVICE_ENTRY entry = pelmark_test::ClientSnapshot().entry;
    EXPECT_EQ(entry.VendorId, module_identity::kPciVendorId);
    EXPECT_EQ(entry.DeviceId, module_identity::kPciDeviceIdModel1);
    ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << Timeline();
    EXPECT_TRUE(plat::phys::Faults().empty()) << plat::phys::Faults().size() << " DMA faults";
}

// A command time-out (MhiDevResetTimer) of 10 s, or none, and no idle management.
class PelmarkCommandTimeout : public PelmarkBus {
  protected:
    void SetUp() override {
        deviceValues_ = {{"MhiInactivityThreshold", plat::reg::kQword, 0},
                         {"MhiDevResetTimer", plat::reg::kDword, timeoutMs_}};
        PelmarkBus::SetUp();
    }
    uint32_t timeoutMs_ = 10000;
    void Open(MHI_CHANNEL_HANDLE* handle, ULONG channel) {
        ASSERT_EQ(
            iface_->OpenChannel(
                handle, channel, &entry_, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
            MHI_STATUS_SUCCESS);
    }
};

std::atomic<int> otherResets{0};

// A command whose completion is lost raises the system error at its deadline, although commands sent
// after it keep completing; recovery brings mission mode back.
TEST_F(PelmarkCommandTimeout, LostCompletionRaisesTheSystemErrorWhateverCompletesAfterIt) {
    MHI_CHANNEL_HANDLE lost = nullptr;
    MHI_CHANNEL_HANDLE other = nullptr;
    Open(&lost, 14);
    Open(&other, 16);
    uint64_t timeouts = Counters()[kCommandTimeouts];
    size_t reports = machine_->ReportCount();
    sim::CommandFault fault;
    fault.action = sim::CommandFault::Action::kLose;
    machine_->module().InjectCommandFault(fault);
    int context = 0;
    ASSERT_EQ(iface_->ResetChannelAsync(
                  lost, [](PVOID) {}, &context),
              MHI_STATUS_SUCCESS);
    // Resets of another channel, each completed, until the system error comes (or long past the
    // first command's deadline).
    otherResets = 0;
    int completed = 0;
    int64_t end = plat::clock::Now() + 60 * plat::clock::kTicksPerSecond;
    while (!machine_->WaitReport(0xFF, 400, reports) && plat::clock::Now() < end) {
        if (iface_->ResetChannelAsync(
                other, [](PVOID) { otherResets++; }, &context) == MHI_STATUS_SUCCESS &&
            WaitFor([&] { return otherResets.load() > completed; }, 1000)) {
            completed = otherResets.load();
        }
    }
    EXPECT_GE(completed, 2) << "the later commands did not complete";
    ASSERT_TRUE(machine_->WaitReport(0xFF, 0, reports)) << Timeline();
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << Timeline();
    EXPECT_GE(Counters()[kCommandTimeouts] - timeouts, 1u);
    EXPECT_EQ(iface_->CloseChannel(lost), MHI_STATUS_SUCCESS);
    EXPECT_EQ(iface_->CloseChannel(other), MHI_STATUS_SUCCESS);
}

// A command the module answers with an error code is answered: it raises no time-out, however long
// commands of another channel keep the command timer going after it. Its channel keeps the entry (no
// further reset of it is sent: the call back comes at once) until the channel is closed.
TEST_F(PelmarkCommandTimeout, CommandRefusedByTheModuleIsWaitedForNoLonger) {
    MHI_CHANNEL_HANDLE refused = nullptr;
    MHI_CHANNEL_HANDLE other = nullptr;
    Open(&refused, 14);
    Open(&other, 16);
    uint64_t timeouts = Counters()[kCommandTimeouts];
    size_t reports = machine_->ReportCount();
    sim::CommandFault fault;
    fault.action = sim::CommandFault::Action::kFail;
    fault.code = sim::wire::kCodeChannelUnavailable;
    machine_->module().InjectCommandFault(fault);
    resetCalls = 0;
    int context = 0;
    ASSERT_EQ(iface_->ResetChannelAsync(refused, CountReset, &context), MHI_STATUS_SUCCESS);
    // Resets of the other channel from this thread while the refusal is handled on the driver's
    // worker, each completed, until twice the refused command's deadline has passed.
    otherResets = 0;
    int completed = 0;
    int64_t end = plat::clock::Now() + 2 * timeoutMs_ * plat::clock::kTicksPerMillisecond;
    while (plat::clock::Now() < end) {
        if (iface_->ResetChannelAsync(
                other, [](PVOID) { otherResets++; }, &context) == MHI_STATUS_SUCCESS &&
            WaitFor([&] { return otherResets.load() > completed; }, 1000)) {
            completed = otherResets.load();
        }
    }
    EXPECT_GE(completed, 2) << "the other channel's commands did not complete";
    EXPECT_FALSE(machine_->WaitReport(0xFF, 0, reports)) << Timeline();
    EXPECT_EQ(Counters()[kCommandTimeouts], timeouts);
    EXPECT_EQ(resetCalls.load(), 0);
    EXPECT_EQ(iface_->ResetChannelAsync(refused, CountReset, &context), MHI_STATUS_SUCCESS);
    EXPECT_EQ(resetCalls.load(), 1);
    EXPECT_EQ(iface_->CloseChannel(refused), MHI_STATUS_SUCCESS);
    EXPECT_EQ(iface_->CloseChannel(other), MHI_STATUS_SUCCESS);
}

// Without a command timer the only recovery is the module's own system error.
class PelmarkNoCommandTimer : public PelmarkCommandTimeout {
  protected:
    void SetUp() override {
        timeoutMs_ = 0;
        PelmarkCommandTimeout::SetUp();
    }
};

// A channel reset whose RESET completion is lost is called back exactly once when recovery drops the
// command; a later reset of the channel is sent and called back from its completion as usual.
TEST_F(PelmarkNoCommandTimer, ResetCallbackComesOnceWhenRecoveryDropsItsCommand) {
    MHI_CHANNEL_HANDLE handle = nullptr;
    Open(&handle, 14);
    size_t reports = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    sim::CommandFault fault;
    fault.action = sim::CommandFault::Action::kLose;
    machine_->module().InjectCommandFault(fault);
    resetCalls = 0;
    int context = 0;
    ASSERT_EQ(iface_->ResetChannelAsync(handle, CountReset, &context), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(machine_->module().Sync());
    EXPECT_EQ(resetCalls.load(), 0);
    machine_->module().InjectSysErr();
    ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, reports)) << Timeline();
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << Timeline();
    ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << Timeline();
    ASSERT_TRUE(WaitFor([&] { return CommandsHandled(); }, kWaitMs)) << Timeline();
    EXPECT_EQ(resetCalls.load(), 1);
    EXPECT_EQ(iface_->ResetChannelAsync(handle, CountReset, &context), MHI_STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return resetCalls.load() == 2; }, kWaitMs)) << Timeline();
    EXPECT_TRUE(WaitFor([&] { return CommandsHandled(); }, kWaitMs)) << Timeline();
    EXPECT_EQ(resetCalls.load(), 2);
    EXPECT_EQ(iface_->CloseChannel(handle), MHI_STATUS_SUCCESS);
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
    // The trace lines recorded since `from` and the machine's timeline, for a failure's message.
    std::string TraceSince(size_t from) {
        std::string text = "\n";
        std::vector<plat::trace::Line> lines = plat::trace::Snapshot();
        for (size_t i = from; i < lines.size(); i++) {
            text += std::to_string(lines[i].time) + " " + lines[i].component + " " + lines[i].text + "\n";
        }
        for (const std::string& line : machine_->timeline().Lines()) {
            text += line + "\n";
        }
        return text;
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

// An M0 request writes a random value into IMGTXDB, the doorbell of a download: requested while a
// download is being described, it must not land between the image's registers and the download's own
// doorbell, where the boot loader would take it for that doorbell. Both writes still reach the module.
TEST_F(PelmarkBhi, M0RequestsDuringDownloadsLeaveTheDownloadsWhole) {
    MachineConfig config = Config(sim::wire::kEePbl);
    config.module.bootScript = {{sim::wire::kEePbl, sim::BootStage::Advance::kHold, 0}};
    Boot(config);
    IoctlResult first = Ioctl(0xA08, {}, 272);
    ASSERT_EQ(first.output.size(), 272u);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> requests{0};
    // One request every platform millisecond: often enough to meet the downloads, and leaving the
    // module's worker the processor time its 5-second answer needs on a loaded machine.
    std::thread requester([&] {
        while (!stop.load()) {
            if (Ioctl(0xA1A, {}, 0).status == kSuccess) {
                requests++;
            }
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
    });
    constexpr size_t kDownloads = 40;
    size_t failed = 0;
    for (size_t i = 0; i < kDownloads; i++) {
        // Each download starts once another request has come through, so that they keep overlapping.
        uint64_t seen = requests.load();
        ASSERT_TRUE(WaitFor([&] { return requests.load() > seen; })) << "no M0 request came through";
        std::vector<uint8_t> image(256 + i, uint8_t(i));
        if (Ioctl(0x901, image, 0).status != kSuccess) {
            failed++;
        }
    }
    stop = true;
    requester.join();
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(machine_->module().Images().size(), kDownloads);
    IoctlResult last = Ioctl(0xA08, {}, 272);
    ASSERT_EQ(last.output.size(), 272u);
    EXPECT_EQ(U64(last.output, 8 * kM0Requests), U64(first.output, 8 * kM0Requests) + requests.load());
}

// A READY later than bring-up's 5-second wait falls into the 2-second wait of the re-initialisation
// that D0 entry starts; the interrupt announces it as well. It is taken up once: a second READY, handled
// after the boot loader's report, would leave the driver in READY while the module runs M0.
TEST_F(PelmarkBhi, ReadyLateInTheBootLoaderIsTakenUpOnce) {
    MachineConfig config = Config(sim::wire::kEePbl);
    config.module.readyDelayMs = 6000;
    Boot(config);
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason;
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

// A data window smaller than the image has no room for its buffer: the download fails with a
// configuration error before the boot loader is told anything, and the module stays where it is.
TEST_F(PelmarkBhi, ImageLargerThanTheDataWindowFailsWithAConfigurationError) {
    Boot(Config(sim::wire::kEePbl));
    std::string instance;
    auto started = [&] {
        for (const auto& device : machine_->Devices()) {
            if (device.service == "Pelmark" && device.started) {
                instance = device.instance;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(started());
    const std::string key =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters";
    const uint64_t window = 2u << 20;
    plat::reg::SetQword(key, "PelmarkMemSize", window);
    ASSERT_EQ(km::pnp::RemoveDevice(instance), STATUS_SUCCESS);
    km::pnp::EnumerateRoot();
    EXPECT_TRUE(WaitFor(started, kWaitMs));
    IoctlResult device = Ioctl(0xA07, {}, 80);
    ASSERT_EQ(device.output.size(), 80u);
    EXPECT_EQ(U64(device.output, 56), window);

    EXPECT_EQ(Ioctl(0x901, std::vector<uint8_t>(window + 1, 3), 0).status, int32_t(0xC0000182));
    EXPECT_TRUE(machine_->module().Images().empty());
    IoctlResult info = Ioctl(0x900, {}, 296);
    ASSERT_EQ(info.status, kSuccess);
    EXPECT_EQ(U32(info.output, 0x28), sim::wire::kEePbl);
    (void)plat::reg::DeleteValue(key, "PelmarkMemSize");
}

// A system error right as mission mode is reported: its control-signal receives cannot be queued in
// the error state. The report after the recovery opens the control-signal channels anew, and line
// state reaches the module.
TEST_F(PelmarkBhi, ControlSignalsWorkAfterASystemErrorDuringTheirOpening) {
    const size_t from = plat::trace::Snapshot().size();  // lines of earlier tests stay recorded
    machine_ = std::make_unique<Machine>(Config());
    machine_->module().AddHook(
        sim::HookPoint::kExecEnvReported, sim::wire::kEeAmss, [](sim::ModemModule& m) { m.InjectSysErr(); },
        true);
    std::string reason;
    ASSERT_TRUE(machine_->PowerOn(&reason)) << reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
    // The channels may have been reported ready before the driver noticed the error: line state sent
    // then would go into the re-initialisation and be dropped. The ready report that counts is the one
    // after the recovery.
    auto readyAfterRecovery = [from] {
        bool recovered = false;
        std::vector<plat::trace::Line> lines = plat::trace::Snapshot();
        for (size_t i = from; i < lines.size(); i++) {
            const plat::trace::Line& line = lines[i];
            if (line.component != "pelmark") {
                continue;
            }
            if (line.text.find("re-initialised;") != std::string::npos) {
                recovered = true;
            } else if (recovered &&
                       (line.text.find("control-signal channels ready") != std::string::npos ||
                        line.text.find("control signals: receives still outstanding") != std::string::npos)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(readyAfterRecovery, kWaitMs)) << "control-signal channels never ready again";
    ASSERT_EQ(pelmark_test::ClientOpenPair(100, 101, 1, 4096), MHI_STATUS_SUCCESS);
    EXPECT_EQ(pelmark_test::ClientSendSignals(3), MHI_STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return machine_->module().HostSignalState(100) == std::optional<uint32_t>(3); },
                        kWaitMs))
        << TraceSince(from);
}

// A system sleep while the driver recovers from a system error, its reset not yet cleared by the
// module: D0 entry on the way back waits for the recovery. It does not take the module's RESET for
// state lost in D3 and reset it a second time under the recovery: the recovery's reset stays the only
// one, and mission mode follows with data on channels opened anew.
TEST_F(PelmarkBhi, SleepDuringARecoveryIsWaitedForAtD0Entry) {
    Boot(Config());
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason;
    ASSERT_TRUE(machine_->WaitCommandsHandled(kWaitMs));
    sim::ModemModule& module = machine_->module();
    uint64_t resets = module.Stats().mhiResets;
    size_t reports = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    auto resetsSeen = [&] { return module.Stats().mhiResets - resets; };
    module.SetResetNeverClears(true);
    module.InjectSysErr();
    ASSERT_TRUE(WaitFor([&] { return resetsSeen() == 1; }, kWaitMs)) << TraceSince(0);
    ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    const size_t from = plat::trace::Snapshot().size();
    std::thread wake([] { EXPECT_EQ(km::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS); });
    // The recovery's reset is held for a second of platform time after D0 entry has begun.
    auto d0EntryCalled = [from] {
        std::vector<plat::trace::Line> lines = plat::trace::Snapshot();
        for (size_t i = from; i < lines.size(); i++) {
            if (lines[i].text.find("EvtDeviceD0EntryPostInterruptsEnabled") != std::string::npos &&
                lines[i].text.find("PCI\\VEN_1F5E") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(d0EntryCalled, kWaitMs)) << TraceSince(from);
    plat::clock::SleepFor(1000 * plat::clock::kTicksPerMillisecond);
    module.SetResetNeverClears(false);
    wake.join();
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, reports)) << TraceSince(from);
    ASSERT_TRUE(machine_->WaitMissionStarts(starts + 1, kWaitMs)) << TraceSince(from);
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << TraceSince(from);
    EXPECT_EQ(resetsSeen(), 1u) << TraceSince(from);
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
