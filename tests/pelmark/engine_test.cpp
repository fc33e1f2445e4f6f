// The MHI engine and the driver frame on the simulated PC: boot stages starting their channels, data on
// a software channel and on the hardware pair (split, chained, after M1/M2), a full transfer ring, a
// hardware channel's reset against its completions, the module's faults going to recovery (or only
// traced), a full event queue, recovery whose reset the module never finishes, the function lost
// during a command, bring-up failures (RESET stuck, worker threads not created) and the power framework
// with and without its completion routine.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/pcibus.h"
#include "plat/physmem.h"
#include "plat/registry.h"
#include "pelmark_support.h"
#include "plat/trace.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

using sim::machine::Machine;
using sim::machine::MachineConfig;
using sim::wire::EventDword2;
using sim::wire::EventDword3;
using sim::wire::RingElement;

using namespace pelmark_support;
constexpr ULONG kPelmarkTag = km::test::Tag("JMHI");
constexpr ULONG kProblemFailedStart = 10;

size_t CountPelmarkLines(const std::string& needle) {
    size_t count = 0;
    for (const plat::trace::Line& line : plat::trace::Snapshot()) {
        count += line.component == "pelmark" && line.text.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

MachineConfig MissionConfig() {
    MachineConfig config;
    config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    return config;
}

class PelmarkEngine : public ::testing::Test {
  protected:
    // Each case reads only its own trace lines.
    void SetUp() override { plat::trace::Clear(); }
    void Boot(MachineConfig config) {
        machine_ = std::make_unique<Machine>(config);
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
        // Mission mode's channels started and their STARTs completed: a case that resets a channel
        // whose START is still outstanding gets the reset callback at once, before any completion.
        ASSERT_TRUE(machine_->WaitMissionStarts(1, kWaitMs)) << Timeline();
        ASSERT_TRUE(machine_->WaitCommandsHandled(kWaitMs)) << Timeline();
    }
    void TearDown() override { machine_.reset(); }

    std::string Timeline() {
        std::string text = "\n";
        for (const std::string& line : machine_->timeline().Lines()) {
            text += line + "\n";
        }
        return text;
    }
    // After a re-initialisation: the driver has started mission mode's channels again (their START_CHANs
    // written) and the module has carried those out. Only then does the client close and reopen its
    // channels: closing a channel whose START is still on its way clears the pending command, so the
    // reopened channel's first doorbell could reach the module behind the START, which read a newer
    // write pointer from the context than the doorbell carries.
    bool WaitMissionModeStartedAgain(size_t starts) {
        return machine_->WaitMissionStarts(starts + 1, kWaitMs) && machine_->module().Sync(kWaitMs);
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
    auto m2 = std::make_shared<std::atomic<bool>>(false);
    machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateM2, [m2](sim::ModemModule&) { *m2 = true; }, true);
    ASSERT_TRUE(machine_->module().EnterM1());
    // The driver answers M1 with M2; the next transfer asserts device wake and goes out in M0.
    ASSERT_TRUE(WaitFor([&] { return m2->load(); }, kWaitMs)) << Timeline();
    EXPECT_TRUE(machine_->LoopData(8, 16384, &reason)) << reason << Timeline();
}

// Data sent at any moment of the driver's answer to M1 goes out: before the driver has seen M1 (the
// doorbell reaches the module in M1, and the M2 answer finds the work), while it records M1 and writes
// its M2 request (the transfer finds M1 and marks its work for the answer, or finds the M2 recorded),
// or after. Each round the module enters M1 anew once the driver has seen the last M0 (a transfer
// while it still records M2 asserts device wake) and device wake is released; the data follows at once.
TEST_F(PelmarkEngine, DataSentWhileTheDriverAnswersM1GoesOut) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(1, 1500, &reason)) << reason;
    // Mission mode's M0 was seen before the hook.
    auto m0 = std::make_shared<std::atomic<size_t>>(1);
    machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateM0, [m0](sim::ModemModule&) { (*m0)++; }, false);
    for (int round = 0; round < 40; round++) {
        ASSERT_TRUE(WaitFor([&] { return CountPelmarkLines("M0 (requested") >= m0->load(); }, kWaitMs))
            << "round " << round << Timeline();
        sim::machine::IoctlResult released =
            machine_->Ioctl(sim::machine::Requestor::kKernel, Code(0xA1B), {}, 0);
        ASSERT_EQ(released.status, kSuccess);
        ASSERT_TRUE(machine_->module().Sync());
        ASSERT_TRUE(machine_->module().EnterM1()) << "round " << round << Timeline();
        ASSERT_TRUE(machine_->LoopData(1, 1500, &reason))
            << "round " << round << ": " << reason << Timeline();
    }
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

// Opened once; waits are bounded in platform time.
class Gate {
  public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        return plat::clock::WaitUntil(changed_, lock, deadline, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST_P(PelmarkModuleFault, EndsInRecoveryOrIsOnlyTraced) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    size_t before = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    // The module reset of the recovery waits for the injection to end and then clears the faults: what
    // the injection sent went out on the rings that the re-initialisation resets on both sides, and no
    // fault outlives them into the restart (a fault on the restart's events would recover once more).
    auto injected = std::make_shared<Gate>();
    if (GetParam().recovers) {
        machine_->module().AddHook(
            sim::HookPoint::kStateEntered, sim::wire::kStateReset,
            [injected](sim::ModemModule& m) {
                (void)injected->Wait();
                m.ClearFaults();
            },
            true);
    }
    GetParam().inject(*machine_);
    injected->Open();
    if (GetParam().recovers) {
        ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
        ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, before)) << Timeline();
        ASSERT_TRUE(WaitMissionModeStartedAgain(starts)) << Timeline();
        // Re-initialisation reset the rings on both sides: the client closes and opens its channels.
        EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << Timeline();
    } else {
        EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason << Timeline();
        EXPECT_EQ(machine_->ReportCount(), before);
    }
}

// Two units out on the open pair, so that the module posts transfer events. The test does not wait for
// them to come back: the fault they carry ends in recovery, which may already refuse the second (7).
void SendSome(Machine&) {
    for (int i = 0; i < 2; i++) {
        MHI_STATUS status = pelmark_test::ClientSend(std::vector<uint8_t>(4096, uint8_t(i)));
        EXPECT_TRUE(status == MHI_STATUS_SUCCESS || status == MHI_STATUS_NOT_READY) << status;
    }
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
                      // Values the module has no business sending: each is a module fault.
                      FaultCase{"StateBeyondTheHandlerTable",
                                [](Machine& m) {
                                    m.module().InjectRawEvent(
                                        0, RingElement{0, EventDword2(0x77),
                                                       EventDword3(sim::wire::kTypeStateChange)});
                                },
                                true},
                      FaultCase{"TransferEventOnAnotherChannelsRing",
                                [](Machine& m) {
                                    // Channel 4's events belong on ring 0; ring 1 is channel 100's.
                                    m.module().InjectRawEvent(
                                        1, RingElement{0x1000, EventDword2(sim::wire::kCodeEot, 16),
                                                       EventDword3(sim::wire::kTypeTransferEvent, 4)});
                                },
                                true},
                      FaultCase{"TransferEventForAnInvalidChannel",
                                [](Machine& m) {
                                    m.module().InjectRawEvent(
                                        0, RingElement{0x1000, EventDword2(sim::wire::kCodeEot, 16),
                                                       EventDword3(sim::wire::kTypeTransferEvent, 24)});
                                },
                                true},
                      FaultCase{"CompletionOfNoCommand",
                                [](Machine& m) {
                                    m.module().InjectRawEvent(
                                        0, RingElement{0x1000, EventDword2(sim::wire::kCodeSuccess),
                                                       EventDword3(sim::wire::kTypeCommandCompletion)});
                                },
                                true},
                      FaultCase{"OversizedTransferEvent",
                                [](Machine& m) {
                                    m.module().InjectOversizedTransfers(100000);
                                    std::string reason;
                                    EXPECT_TRUE(m.LoopData(2, 4096, &reason)) << reason;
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

// A hardware channel's completions come on its own worker, its reset's completion on the command
// worker. Receives that the module filled before it reset the channel are still handed back, and all
// of them before the reset callback: after that callback the client takes its descriptors back.
TEST_F(PelmarkEngine, CompletionsBeforeAHardwareChannelResetComeBeforeItsCallback) {
    Boot(MissionConfig());
    const MHI_CLIENT_INTERFACE_V2* iface = pelmark_test::ClientInterface();
    ASSERT_NE(iface, nullptr);
    pelmark_test::ClientStatus client = pelmark_test::ClientSnapshot();
    MHI_DEVICE_ENTRY entry = client.entry;

    // What the callbacks saw, in order: 'i' a receive handed back, 'r' the reset callback.
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::string order;
        bool holdFirst = true;  // the first receive's callback waits until released
        bool released = false;
    };
    static Record* record;
    Record state;
    record = &state;
    auto wait = [&](const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(state.mutex);
        int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        return plat::clock::WaitUntil(state.changed, lock, deadline, done);
    };
    MHI_CHANNEL_HANDLE out = nullptr;
    MHI_CHANNEL_HANDLE in = nullptr;
    ASSERT_EQ(iface->OpenChannel(
                  &out, 100, &entry, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    ASSERT_EQ(iface->OpenChannel(
                  &in, 101, &entry,
                  [](PMHI_COMPLETION_RECORD r) {
                      if (r->Kind != MHI_COMPLETION_DATA) {
                          return;
                      }
                      std::unique_lock<std::mutex> lock(record->mutex);
                      record->order += 'i';
                      record->changed.notify_all();
                      if (record->holdFirst) {
                          record->holdFirst = false;
                          int64_t deadline =
                              plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
                          (void)plat::clock::WaitUntil(record->changed, lock, deadline,
                                                       [] { return record->released; });
                      }
                  },
                  nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);

    // Two receives and two sends of 1 KiB, in buffers inside the data window.
    constexpr ULONG kBytes = 1024;
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = LONGLONG(client.window.WindowBase);
    highest.QuadPart = LONGLONG(client.window.WindowBase + client.window.WindowSize);
    boundary.QuadPart = 0;
    std::vector<PVOID> buffers;
    MHI_TRANSFER_DESCRIPTOR descriptors[4] = {};
    for (int i = 0; i < 4; i++) {
        PVOID buffer = MmAllocateContiguousMemorySpecifyCache(kBytes, lowest, highest, boundary, MmCached);
        ASSERT_NE(buffer, nullptr);
        buffers.push_back(buffer);
        std::memset(buffer, i, kBytes);
        descriptors[i].Channel = i < 2 ? in : out;
        descriptors[i].BufferAddress = ULONG64(MmGetPhysicalAddress(buffer).QuadPart);
        descriptors[i].Length = kBytes;
        descriptors[i].Flags = MHI_TRANSFER_FLAG_NOTIFY;
        descriptors[i].Cookie = buffer;
        ASSERT_EQ(iface->QueueTransfer(&descriptors[i]), MHI_STATUS_SUCCESS);
    }
    // The first receive's callback holds channel 101's worker; the second receive is filled meanwhile.
    ASSERT_TRUE(wait([&] { return !state.order.empty(); }));
    ASSERT_TRUE(WaitFor([&] { return machine_->module().Stats().inboundUnits >= 2; }));
    ASSERT_TRUE(machine_->module().Sync());
    size_t before = machine_->ReportCount();
    EXPECT_EQ(iface->ResetChannelAsync(
                  in,
                  [](PVOID) {
                      std::lock_guard<std::mutex> lock(record->mutex);
                      record->order += 'r';
                      record->changed.notify_all();
                  },
                  &state),
              MHI_STATUS_SUCCESS);
    // The reset is done on the module's side. Its callback must not overtake the held receive's
    // successor: the worker is let go once the reset is seen waiting for it (or has overtaken it).
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.order.find('r') != std::string::npos ||
               CountPelmarkLines("channel 101: reset waits for the completions before it") >= 1;
    }));
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.released = true;
        state.changed.notify_all();
    }
    EXPECT_TRUE(wait([&] { return state.order.size() >= 3; })) << state.order;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        EXPECT_EQ(state.order, "iir");
    }
    EXPECT_EQ(machine_->ReportCount(), before) << "no system error";
    EXPECT_EQ(iface->CloseChannel(in), MHI_STATUS_SUCCESS);
    EXPECT_EQ(iface->CloseChannel(out), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(machine_->module().Sync());
    for (PVOID buffer : buffers) {
        MmFreeContiguousMemory(buffer);
    }
    record = nullptr;
}

// A completion already on its way to the client when the client closes the channel: CloseChannel
// returns only once that callback has returned, as the client frees its descriptors after it.
TEST_F(PelmarkEngine, CloseChannelReturnsOnlyAfterACompletionInProgress) {
    Boot(MissionConfig());
    const MHI_CLIENT_INTERFACE_V2* iface = pelmark_test::ClientInterface();
    ASSERT_NE(iface, nullptr);
    pelmark_test::ClientStatus client = pelmark_test::ClientSnapshot();
    MHI_DEVICE_ENTRY entry = client.entry;

    struct InCallback {
        std::atomic<bool> entered{false};
        std::atomic<bool> closing{false};
        std::atomic<bool> closed{false};
        std::atomic<bool> closedDuringCallback{false};
        std::atomic<int> calls{0};
    };
    static InCallback* progress;
    InCallback state;
    progress = &state;
    MHI_CHANNEL_HANDLE out = nullptr;
    MHI_CHANNEL_HANDLE in = nullptr;
    ASSERT_EQ(iface->OpenChannel(
                  &out, 100, &entry, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    ASSERT_EQ(iface->OpenChannel(
                  &in, 101, &entry,
                  [](PMHI_COMPLETION_RECORD r) {
                      if (r->Kind != MHI_COMPLETION_DATA) {
                          return;
                      }
                      progress->calls++;
                      progress->entered = true;
                      // Held until the close has begun, and a while longer: a close that did not wait
                      // for this callback would have returned meanwhile.
                      (void)WaitFor([] { return progress->closing.load(); });
                      (void)WaitFor([] { return progress->closed.load(); }, 1000);
                      progress->closedDuringCallback = progress->closed.load();
                  },
                  nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);

    constexpr ULONG kBytes = 1024;
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = LONGLONG(client.window.WindowBase);
    highest.QuadPart = LONGLONG(client.window.WindowBase + client.window.WindowSize);
    boundary.QuadPart = 0;
    std::vector<PVOID> buffers;
    MHI_TRANSFER_DESCRIPTOR descriptors[2] = {};
    for (int i = 0; i < 2; i++) {
        PVOID buffer = MmAllocateContiguousMemorySpecifyCache(kBytes, lowest, highest, boundary, MmCached);
        ASSERT_NE(buffer, nullptr);
        buffers.push_back(buffer);
        std::memset(buffer, i, kBytes);
        descriptors[i].Channel = i == 0 ? in : out;
        descriptors[i].BufferAddress = ULONG64(MmGetPhysicalAddress(buffer).QuadPart);
        descriptors[i].Length = kBytes;
        descriptors[i].Flags = MHI_TRANSFER_FLAG_NOTIFY;
        descriptors[i].Cookie = buffer;
        ASSERT_EQ(iface->QueueTransfer(&descriptors[i]), MHI_STATUS_SUCCESS);
    }
    ASSERT_TRUE(WaitFor([&] { return state.entered.load(); }));
    std::thread closer([&] {
        state.closing = true;
        EXPECT_EQ(iface->CloseChannel(in), MHI_STATUS_SUCCESS);
        state.closed = true;
    });
    closer.join();
    EXPECT_FALSE(state.closedDuringCallback.load());
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_EQ(iface->CloseChannel(out), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(machine_->module().Sync());
    for (PVOID buffer : buffers) {
        MmFreeContiguousMemory(buffer);
    }
    progress = nullptr;
}

// A receive beyond the 255 TREs a ring holds is refused as ring full; the channel goes on.
TEST_F(PelmarkEngine, FullTransferRingRefusesTheNextTransferAndTheChannelGoesOn) {
    Boot(MissionConfig());
    EXPECT_EQ(pelmark_test::ClientOpenPair(100, 101, 256, 4096), MHI_STATUS_RING_FULL);
    pelmark_test::ClientClosePair();
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason << Timeline();
}

// With the state worker held inside a status callback, the module's events fill event queue 0: the
// interrupt's walk stops there and leaves the rest in the event ring, and once the worker drains the
// queue the walk goes on. Every event is handled, in the module's order.
TEST_F(PelmarkEngine, FullEventQueueStopsTheWalkUntilTheWorkerDrainsIt) {
    Boot(MissionConfig());
    size_t before = machine_->ReportCount();
    // The client's callbacks take its lock, which a status predicate holds while it runs.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        (void)pelmark_test::ClientWaitFor(
            [&](const pelmark_test::ClientStatus&) {
                held = true;
                int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
                while (!release && plat::clock::Now() < deadline) {
                    std::this_thread::yield();
                }
                return true;
            },
            kWaitMs);
    });
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    // Execution environments beyond those the driver acts on are only passed to the clients: 200 of
    // them, more than queue 0 holds (127), fewer than the event ring does (255).
    constexpr uint32_t kFirst = 10;
    constexpr uint32_t kCount = 200;
    for (uint32_t ee = kFirst; ee < kFirst + kCount; ee++) {
        machine_->module().InjectRawEvent(
            0, RingElement{0, EventDword2(ee), EventDword3(sim::wire::kTypeExecEnv)});
    }
    bool stopped = WaitFor([] { return CountPelmarkLines("queue 0 full, walk resumes later") >= 1; });
    release = true;
    holder.join();
    ASSERT_TRUE(stopped) << Timeline();
    ASSERT_TRUE(pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) { return s.reports.size() >= before + kCount; }, kWaitMs))
        << Timeline();
    std::vector<ULONG> reports = pelmark_test::ClientSnapshot().reports;
    std::vector<ULONG> expected;
    for (uint32_t ee = kFirst; ee < kFirst + kCount; ee++) {
        expected.push_back(ee);
    }
    EXPECT_EQ(std::vector<ULONG>(reports.begin() + long(before), reports.end()), expected);
    // The environment the driver keeps is still mission mode's: data flows on.
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason << Timeline();
}

// A recovery whose module never clears RESET gives up after its 20 s wait, without hanging the state
// worker; when the module finally clears it, its READY continues the start and mission mode returns.
TEST_F(PelmarkEngine, RecoveryGivesUpOnAStuckResetAndALaterReadyContinues) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    size_t before = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    machine_->module().SetResetNeverClears(true);
    machine_->module().InjectSysErr();
    ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
    ASSERT_TRUE(WaitFor([] { return CountPelmarkLines("kept RESET set for 20 s") >= 1; })) << Timeline();
    EXPECT_EQ(pelmark_test::ClientSnapshot().reports.back(), 0xFFu);
    machine_->module().SetResetNeverClears(false);
    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, before)) << Timeline();
    ASSERT_TRUE(WaitMissionModeStartedAgain(starts)) << Timeline();
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason, true, false)) << reason << Timeline();
}

// Between a re-initialisation and the STARTs that follow the module's next report of mission mode, the
// driver's environment is still mission mode's and no command is outstanding, yet the module runs no
// channel. A client that posts then (as one that rebuilds at once on the report does) has its transfers
// held: the START's completion announces them, and no doorbell reaches the module for a channel it
// does not run. The module holds READY until the client has posted, so the driver's M0 and the
// environment report come only after the transfers are on the rings.
struct StartWindowCase {
    const char* name;
    ULONG out;
    ULONG in;
};

class PelmarkStartWindow : public PelmarkEngine, public ::testing::WithParamInterface<StartWindowCase> {};

TEST_P(PelmarkStartWindow, TransfersPostedBeforeTheStartGoOutWhenItCompletes) {
    Boot(MissionConfig());
    std::string reason;
    ASSERT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    size_t before = machine_->ReportCount();
    size_t starts = machine_->MissionStarts();
    size_t readies = CountPelmarkLines("state 0 -> 1");
    uint64_t ignored = machine_->module().Stats().ignoredDoorbells;
    auto posted = std::make_shared<Gate>();
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->Open(); }
    } openOnExit{posted};
    machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateReady,
        [posted](sim::ModemModule&) { (void)posted->Wait(); }, true);
    machine_->module().InjectSysErr();
    ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
    // Re-initialised: the driver takes the module's READY.
    ASSERT_TRUE(WaitFor([&] { return CountPelmarkLines("state 0 -> 1") > readies; })) << Timeline();
    pelmark_test::ClientClosePair(false);
    ASSERT_EQ(pelmark_test::ClientOpenPair(GetParam().out, GetParam().in, 4, 4096), MHI_STATUS_SUCCESS);
    pelmark_test::ClientStatus earlier = pelmark_test::ClientSnapshot();
    std::vector<uint8_t> unit(3000);
    for (size_t i = 0; i < unit.size(); i++) {
        unit[i] = uint8_t(i * 7 + 1);
    }
    ASSERT_EQ(pelmark_test::ClientSend(unit), MHI_STATUS_SUCCESS);
    posted->Open();

    ASSERT_TRUE(machine_->WaitReport(sim::wire::kEeAmss, kWaitMs, before)) << Timeline();
    ASSERT_TRUE(WaitMissionModeStartedAgain(starts)) << Timeline();
    EXPECT_TRUE(pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) {
            return s.sendsCompleted > earlier.sendsCompleted &&
                   s.bytesReceived >= earlier.bytesReceived + unit.size();
        },
        kWaitMs))
        << Timeline();
    std::vector<uint8_t> back;
    for (const auto& piece : pelmark_test::ClientReceived()) {
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, unit);
    ASSERT_TRUE(machine_->module().Sync());
    EXPECT_EQ(machine_->module().Stats().ignoredDoorbells, ignored) << Timeline();
}

INSTANTIATE_TEST_SUITE_P(Channels, PelmarkStartWindow,
                         ::testing::Values(StartWindowCase{"SoftwarePair", 14, 15},
                                           StartWindowCase{"HardwarePairInBurstMode", 100, 101}),
                         [](const ::testing::TestParamInfo<StartWindowCase>& info) {
                             return std::string(info.param.name);
                         });

// The device is failed for a restart, whose bring-up on the changed function may plug a child again
// before a look at the device list: the removal is seen in the client's released hardware.
TEST_F(PelmarkEngine, FunctionGoneAtSystemErrorRemovesTheChild) {
    Boot(MissionConfig());
    size_t before = machine_->ReportCount();
    uint64_t releases = pelmark_test::ClientSnapshot().releases;
    machine_->module().SetPresence(sim::Presence::kChanged);
    machine_->module().InjectSysErr();
    EXPECT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before));
    EXPECT_TRUE(pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) { return s.releases > releases; }, kWaitMs))
        << Timeline();
    machine_->module().SetPresence(sim::Presence::kPresent);
}

// The function leaves the bus while a command is outstanding: the command timer's system error finds
// it gone, so the child is removed and the device failed for a restart, with no reset written.
TEST_F(PelmarkEngine, FunctionLostDuringACommandFailsTheDeviceForARestart) {
    Boot(MissionConfig());
    size_t before = machine_->ReportCount();
    uint64_t resets = machine_->module().Stats().mhiResets;
    machine_->module().AddHook(
        sim::HookPoint::kCommandReceived, 16,
        [](sim::ModemModule& m) { m.SetPresence(sim::Presence::kGone); }, true);
    const MHI_CLIENT_INTERFACE_V2* iface = pelmark_test::ClientInterface();
    ASSERT_NE(iface, nullptr);
    MHI_DEVICE_ENTRY entry = pelmark_test::ClientSnapshot().entry;
    MHI_CHANNEL_HANDLE handle = nullptr;
    ASSERT_EQ(iface->OpenChannel(
                  &handle, 16, &entry, [](PMHI_COMPLETION_RECORD) {}, nullptr, [](PVOID) {}, nullptr),
              MHI_STATUS_SUCCESS);
    static int context;
    EXPECT_EQ(iface->ResetChannelAsync(
                  handle, [](PVOID) {}, &context),
              MHI_STATUS_SUCCESS);
    ASSERT_TRUE(machine_->WaitReport(0xFF, kWaitMs, before)) << Timeline();
    EXPECT_TRUE(machine_->WaitChildGone(kWaitMs)) << Timeline();
    EXPECT_TRUE(WaitFor([] { return CountPelmarkLines("failing the device") >= 1; })) << Timeline();
    EXPECT_EQ(CountPelmarkLines("recovery:"), 0u);
    EXPECT_EQ(machine_->module().Stats().mhiResets, resets);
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
// Bring-up failures, on the PnP manager alone (no machine): the start fails with a trace, every worker
// thread that was started has ended, and nothing of the device is left once the driver is gone.
//
struct BringUpFailure {
    const char* name;
    std::function<void(sim::ModuleParams&)> params;
    std::function<void(sim::ModemModule&)> arm;  // before the bus is enumerated
    const char* trace;
    bool threadFailure;  // one system-thread creation failed by injection
    // The bus is enumerated only once MHISTATUS shows the system error that `arm` has the module
    // raise: it is raised on the module's worker after READY shows, and bring-up could find READY
    // alone.
    bool sysErrFirst = false;
};

void PrintTo(const BringUpFailure& c, std::ostream* os) {
    *os << c.name;
}

class PelmarkBringUp : public ::testing::TestWithParam<BringUpFailure> {
  protected:
    static constexpr plat::pci::Address kSlot{6, 0, 0};

    void SetUp() override {
        plat::reg::Clear();
        plat::trace::Clear();
        plat::trace::Enable(true);
        plat::phys::ClearFaults();
        sim::ModuleParams params;
        params.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
        GetParam().params(params);
        module_ = std::make_shared<sim::ModemModule>(params);
        std::filesystem::path none = std::filesystem::temp_directory_path() / "pelmark-engine-no-inf";
        std::filesystem::create_directories(none);
        km::pnp::SetInfDirectory(none.string());
        km::pnp::AddInf((std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "inf" /
                         "pelmark.inf")
                            .string());
        threads_ = km::test::RunningSystemThreads();
    }
    void TearDown() override {
        km::test::ClearSystemThreadFailures();
        km::pnp::Reset();
        plat::pci::Detach(kSlot);
        module_.reset();
        EXPECT_EQ(km::test::PoolInUse(kPelmarkTag).blocks, 0u);
        EXPECT_TRUE(plat::phys::Faults().empty());
    }

    std::optional<km::pnp::DeviceInfo> PelmarkNode() {
        for (const km::pnp::DeviceInfo& node : km::pnp::Devices()) {
            if (node.service == "Pelmark" && node.state != km::pnp::DeviceState::Removed) {
                return node;
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<sim::ModemModule> module_;
    size_t threads_ = 0;
};

TEST_P(PelmarkBringUp, StartFailsCleanly) {
    GetParam().arm(*module_);
    plat::pci::Attach(kSlot, module_);
    if (GetParam().sysErrFirst) {
        ASSERT_TRUE(WaitFor([&] {
            return (module_->BarRead(0, sim::wire::kRegMhiStatus, 4) & sim::wire::kStatusSysErr) != 0;
        }));
    }
    km::pnp::EnumerateRoot();
    km::pnp::WaitIdle();
    std::optional<km::pnp::DeviceInfo> node = PelmarkNode();
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, km::pnp::DeviceState::Failed);
    EXPECT_EQ(node->problem, kProblemFailedStart);
    EXPECT_GE(CountPelmarkLines(GetParam().trace), 1u);
    EXPECT_EQ(CountPelmarkLines("brought up"), 0u);
    // The workers that did start were stopped before the start returned.
    EXPECT_EQ(km::test::RunningSystemThreads(), threads_);
    if (GetParam().threadFailure) {
        EXPECT_EQ(km::test::SystemThreadFailuresInjected(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PelmarkBringUp,
    ::testing::Values(
        // Found in a system error at bring-up, the module is reset, and the reset never finishes.
        BringUpFailure{"ResetNeverClears", [](sim::ModuleParams& p) { p.resetNeverClears = true; },
                       [](sim::ModemModule& m) {
                           m.AddHook(
                               sim::HookPoint::kStateEntered, sim::wire::kStateReady,
                               [](sim::ModemModule& module) { module.InjectSysErr(); }, true);
                       },
                       "did not clear RESET", false, true},
        BringUpFailure{"FirstWorkerNotCreated", [](sim::ModuleParams&) {},
                       [](sim::ModemModule&) { km::test::FailSystemThreadCreations(0, 1); },
                       "system thread not created", true},
        BringUpFailure{"ThirdWorkerNotCreated", [](sim::ModuleParams&) {},
                       [](sim::ModemModule&) { km::test::FailSystemThreadCreations(2, 1); },
                       "system thread not created", true},
        BringUpFailure{"LastWorkerNotCreated", [](sim::ModuleParams&) {},
                       [](sim::ModemModule&) { km::test::FailSystemThreadCreations(4, 1); },
                       "system thread not created", true}),
    [](const ::testing::TestParamInfo<BringUpFailure>& info) { return std::string(info.param.name); });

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
