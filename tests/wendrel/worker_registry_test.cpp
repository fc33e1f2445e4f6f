// Wendrel's worker threads on a pipe record of their own (start, stop, signal, pause, resume, the
// priorities, concurrent stops, failures while starting) and its registry parameters read from a key
// (defaults, widths, the values that change others).
#include <gtest/gtest.h>
#include <km/pnp.h>
#include <km/test.h>
#include <plat/registry.h>

#include <atomic>
#include <memory>
#include <thread>

#include "wendrel.h"

namespace {

const ULONG kMude = km::test::Tag("MUDE");

// Waits (real time, bounded) until `done` holds.
template <typename F>
bool Eventually(F done) {
    for (int i = 0; i < 20000; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return done();
}

class WendrelWorkers : public ::testing::Test {
  protected:
    void SetUp() override {
        km::test::ClearSystemThreadFailures();
        km::test::ClearPoolFailures();
        pipe_ = std::make_unique<PIPE_CONTEXT>();
        RtlZeroMemory(pipe_.get(), sizeof(PIPE_CONTEXT));
        pipe_->ControlOutChannel = 12;
        pipe_->ControlInChannel = 13;
        pipe_->DataOutChannel = 100;
        pipe_->DataInChannel = 101;
        for (ULONG role = 0; role < UdeWorkerCount; role++) {
            UdeInitPipeWorker(pipe_.get(), role);
        }
        threadsBefore_ = km::test::RunningSystemThreads();
    }
    void TearDown() override {
        for (ULONG role = 0; role < UdeWorkerCount; role++) {
            EXPECT_EQ(StopPipeWorker(pipe_.get(), role), STATUS_SUCCESS);
        }
        EXPECT_TRUE(Eventually([&] { return km::test::RunningSystemThreads() == threadsBefore_; }));
        EXPECT_EQ(km::test::PoolInUse(kMude).blocks, 0u);
        km::test::ClearSystemThreadFailures();
        km::test::ClearPoolFailures();
    }
    PIPE_WORKER& Worker(ULONG role) { return pipe_->Workers[role]; }
    LONG Passes(ULONG role) { return InterlockedCompareExchange(&Worker(role).Passes, 0, 0); }

    std::unique_ptr<PIPE_CONTEXT> pipe_;
    size_t threadsBefore_ = 0;
};

TEST_F(WendrelWorkers, StartIsIdempotentAndEachRoleHasItsPriority) {
    for (ULONG role = 0; role < UdeWorkerCount; role++) {
        ASSERT_EQ(StartPipeWorker(pipe_.get(), role), STATUS_SUCCESS);
        ASSERT_NE(Worker(role).ThreadObject, nullptr);
        EXPECT_EQ(Worker(role).ThreadHandle, nullptr) << "the handle is closed once referenced";
    }
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_ + UdeWorkerCount);
    PKTHREAD first = Worker(UdeWorkerDataOut).ThreadObject;
    EXPECT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerDataOut), STATUS_SUCCESS);
    EXPECT_EQ(Worker(UdeWorkerDataOut).ThreadObject, first);
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_ + UdeWorkerCount);

    EXPECT_EQ(km::test::ThreadPriority(Worker(UdeWorkerCtrlRx).ThreadObject), 8);
    for (ULONG role : {UdeWorkerDataRxPost, UdeWorkerBulkIn, UdeWorkerDataOut, UdeWorkerCtrlOut}) {
        EXPECT_EQ(km::test::ThreadPriority(Worker(role).ThreadObject), 31) << role;
    }
}

TEST_F(WendrelWorkers, SignalRunsOnePassAndAPausedWorkerConsumesIt) {
    ASSERT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerBulkIn), STATUS_SUCCESS);
    EXPECT_TRUE(SignalPipeWorker(pipe_.get(), UdeWorkerBulkIn));
    ASSERT_TRUE(Eventually([&] { return Passes(UdeWorkerBulkIn) == 1; }));

    EXPECT_TRUE(PausePipeWorker(pipe_.get(), UdeWorkerBulkIn));
    EXPECT_TRUE(SignalPipeWorker(pipe_.get(), UdeWorkerBulkIn));
    // The signal is consumed without a pass: the work event is cleared and nothing ran.
    ASSERT_TRUE(Eventually([&] { return KeReadStateEvent(&Worker(UdeWorkerBulkIn).WorkEvent) == 0; }));
    UdeWaitWorkerIdle(pipe_.get(), UdeWorkerBulkIn);
    EXPECT_EQ(Passes(UdeWorkerBulkIn), 1);

    EXPECT_TRUE(ResumePipeWorker(pipe_.get(), UdeWorkerBulkIn));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Passes(UdeWorkerBulkIn), 1) << "resume alone runs nothing";
    EXPECT_TRUE(SignalPipeWorker(pipe_.get(), UdeWorkerBulkIn));
    ASSERT_TRUE(Eventually([&] { return Passes(UdeWorkerBulkIn) == 2; }));
}

TEST_F(WendrelWorkers, StopWithoutStartTouchesNothingAndARestartWorks) {
    EXPECT_EQ(StopPipeWorker(pipe_.get(), UdeWorkerCtrlOut), STATUS_SUCCESS);
    EXPECT_EQ(Worker(UdeWorkerCtrlOut).StopCallers, 0);
    EXPECT_EQ(KeReadStateEvent(&Worker(UdeWorkerCtrlOut).StopEvent), 0);

    ASSERT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerCtrlOut), STATUS_SUCCESS);
    ASSERT_EQ(StopPipeWorker(pipe_.get(), UdeWorkerCtrlOut), STATUS_SUCCESS);
    EXPECT_EQ(Worker(UdeWorkerCtrlOut).ThreadObject, nullptr);
    EXPECT_EQ(Worker(UdeWorkerCtrlOut).ThreadHandle, nullptr);
    for (PKEVENT event : {&Worker(UdeWorkerCtrlOut).StopEvent, &Worker(UdeWorkerCtrlOut).ExitedEvent,
                          &Worker(UdeWorkerCtrlOut).WorkEvent}) {
        EXPECT_EQ(KeReadStateEvent(event), 0);
    }
    ASSERT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerCtrlOut), STATUS_SUCCESS);
    EXPECT_TRUE(SignalPipeWorker(pipe_.get(), UdeWorkerCtrlOut));
    ASSERT_TRUE(Eventually([&] { return Passes(UdeWorkerCtrlOut) == 1; }));
}

TEST_F(WendrelWorkers, TwoConcurrentStopsBothReturnOnceTheThreadIsGone) {
    ASSERT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerDataOut), STATUS_SUCCESS);
    std::atomic<int> done{0};
    NTSTATUS results[2] = {STATUS_PENDING, STATUS_PENDING};
    std::thread a([&] {
        results[0] = StopPipeWorker(pipe_.get(), UdeWorkerDataOut);
        done++;
    });
    std::thread b([&] {
        results[1] = StopPipeWorker(pipe_.get(), UdeWorkerDataOut);
        done++;
    });
    a.join();
    b.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_SUCCESS);
    EXPECT_EQ(Worker(UdeWorkerDataOut).ThreadObject, nullptr);
    EXPECT_EQ(Worker(UdeWorkerDataOut).StopCallers, 0);
}

TEST_F(WendrelWorkers, StartAndStopRefuseRaisedIrql) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS start = StartPipeWorker(pipe_.get(), UdeWorkerCtrlRx);
    NTSTATUS stop = StopPipeWorker(pipe_.get(), UdeWorkerCtrlRx);
    // Signal, pause and resume are allowed at DISPATCH_LEVEL.
    EXPECT_TRUE(PausePipeWorker(pipe_.get(), UdeWorkerCtrlRx));
    EXPECT_TRUE(ResumePipeWorker(pipe_.get(), UdeWorkerCtrlRx));
    KeLowerIrql(old);
    EXPECT_EQ(start, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stop, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Worker(UdeWorkerCtrlRx).ThreadObject, nullptr);
}

TEST_F(WendrelWorkers, AThreadNotCreatedLeavesTheRoleAbsent) {
    km::test::FailSystemThreadCreations(0, 1);
    EXPECT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerCtrlRx), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Worker(UdeWorkerCtrlRx).ThreadObject, nullptr);
    EXPECT_EQ(Worker(UdeWorkerCtrlRx).ThreadHandle, nullptr);
    km::test::ClearSystemThreadFailures();
    EXPECT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerCtrlRx), STATUS_SUCCESS);
}

TEST_F(WendrelWorkers, AThreadWithoutWaitBlocksGivesUpAndTheStartFails) {
    km::test::FailPoolAllocations(kMude, 0, 1);
    EXPECT_FALSE(NT_SUCCESS(StartPipeWorker(pipe_.get(), UdeWorkerDataRxPost)));
    km::test::ClearPoolFailures();
    EXPECT_EQ(Worker(UdeWorkerDataRxPost).ThreadObject, nullptr);
    EXPECT_EQ(Worker(UdeWorkerDataRxPost).ThreadHandle, nullptr);
    EXPECT_TRUE(Eventually([&] { return km::test::RunningSystemThreads() == threadsBefore_; }));
    EXPECT_EQ(StartPipeWorker(pipe_.get(), UdeWorkerDataRxPost), STATUS_SUCCESS);
}

TEST_F(WendrelWorkers, RolesExistOnlyWithTheirChannels) {
    pipe_->ControlOutChannel = UDE_NO_CHANNEL;
    pipe_->ControlInChannel = UDE_NO_CHANNEL;
    pipe_->DataOutChannel = UDE_NO_CHANNEL;
    pipe_->DataInChannel = 102;
    EXPECT_FALSE(UdeWorkerRoleExists(pipe_.get(), UdeWorkerCtrlRx));
    EXPECT_FALSE(UdeWorkerRoleExists(pipe_.get(), UdeWorkerCtrlOut));
    EXPECT_FALSE(UdeWorkerRoleExists(pipe_.get(), UdeWorkerDataOut));
    EXPECT_TRUE(UdeWorkerRoleExists(pipe_.get(), UdeWorkerDataRxPost));
    EXPECT_TRUE(UdeWorkerRoleExists(pipe_.get(), UdeWorkerBulkIn));
    EXPECT_EQ(UdePipeIndex(UDE_NO_CHANNEL, UDE_NO_CHANNEL, 102), 102u);
    EXPECT_EQ(UdePipeIndex(12, 100, 101), 12u);
    EXPECT_EQ(UdePipeIndex(UDE_NO_CHANNEL, 32, 33), 32u);
}

//
// Registry.
//
NTSTATUS RegistryDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, NULL);
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

constexpr char kKeyPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WendrelRegistryTest";

class WendrelRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::reg::DeleteKey(kKeyPath);
        plat::reg::CreateKey(kKeyPath);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = km::pnp::LoadDriver("WendrelRegistryTest", RegistryDriverEntry, &status);
        ASSERT_NE(driver_, nullptr);
        context_ = std::make_unique<WDFDEVICE_CONTEXT>();
        RtlZeroMemory(context_.get(), sizeof(WDFDEVICE_CONTEXT));
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            km::pnp::UnloadDriver(driver_);
        }
        plat::reg::DeleteKey(kKeyPath);
        plat::reg::DeleteKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WendrelRegistryTest");
    }
    // Device add's defaults, then the driver-key reads.
    NTSTATUS Read() {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        km::pnp::RunAsDriver(driver_, [&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, (PCWSTR)u"\\Registry\\Machine\\SOFTWARE\\WendrelRegistryTest");
            WDFKEY key = NULL;
            ASSERT_EQ(WdfRegistryOpenKey(NULL, &name, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
                      STATUS_SUCCESS);
            UdeClientSetDefaultParameters(context_.get());
            status = UdeClientReadParametersFromKey(context_.get(), key);
            WdfRegistryClose(key);
        });
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<WDFDEVICE_CONTEXT> context_;
};

TEST_F(WendrelRegistry, AnEmptyKeyGivesTheDefaults) {
    EXPECT_FALSE(NT_SUCCESS(Read())) << "the status of the last query (TraceHW, absent)";
    const UDE_NTB_PARAMETERS& ntb = context_->NtbParameters;
    EXPECT_EQ(ntb.bmNtbFormatsSupported, 1);
    EXPECT_EQ(ntb.dwNtbInMaxSize, 0x4000u);
    EXPECT_EQ(ntb.wNdpInDivisor, 4);
    EXPECT_EQ(ntb.wNdpInPayloadRemainder, 0);
    EXPECT_EQ(ntb.wNdpInAlignment, 4);
    EXPECT_EQ(ntb.dwNtbOutMaxSize, 0x4000u);
    EXPECT_EQ(ntb.wNdpOutDivisor, 4);
    EXPECT_EQ(ntb.wNdpOutPayloadRemainder, 0);
    EXPECT_EQ(ntb.wNdpOutAlignment, 4);
    EXPECT_EQ(ntb.wNtbOutMaxDatagrams, 16);
    EXPECT_EQ(context_->NonMbimEnumeration, 1u);
    EXPECT_EQ(context_->ChipGenA, 0u);
    EXPECT_EQ(context_->ChipGenB, 0u);
    EXPECT_EQ(context_->OsVersion, 18800u);
    EXPECT_EQ(context_->CommercialConfig, 0u);
    EXPECT_EQ(context_->RmnetEnumeration, 0u);
    EXPECT_EQ(context_->RmnetFlag, 0u);
    EXPECT_EQ(context_->EnableRemoteWakeup, 0u);
    EXPECT_EQ(context_->LogPackets, 0u);
    EXPECT_EQ(context_->NumberRxMhiBuffers, 240u);
    EXPECT_EQ(context_->NumberTxMhiBuffers, 240u);
    EXPECT_EQ(context_->TraceHw, 1u);
}

struct Override {
    const char* name;
    uint32_t value;
    size_t offset;  // in WDFDEVICE_CONTEXT
    int width;      // bytes of the field
    uint32_t expected;
};

#define FIELD(f) offsetof(WDFDEVICE_CONTEXT, f), (int)sizeof(WDFDEVICE_CONTEXT::f)
#define NTB(f)                                                                    \
    offsetof(WDFDEVICE_CONTEXT, NtbParameters) + offsetof(UDE_NTB_PARAMETERS, f), \
        (int)sizeof(UDE_NTB_PARAMETERS::f)

const Override kOverrides[] = {
    {"NtbFormatSupported", 0x10003, NTB(bmNtbFormatsSupported), 3},
    {"NtbInMaxSize", 0x8000, NTB(dwNtbInMaxSize), 0x8000},
    {"NtbInMaxSize", 0x12345678, NTB(dwNtbInMaxSize), 0x12345678},
    {"NdpInDivisor", 0x10008, NTB(wNdpInDivisor), 8},
    {"NdpInPayloadRemainder", 2, NTB(wNdpInPayloadRemainder), 2},
    {"NdpInAlignment", 0xFFFF0010, NTB(wNdpInAlignment), 0x10},
    {"NtbOutMaxSize", 0x8000, NTB(dwNtbOutMaxSize), 0x8000},
    {"NdpOutDivisor", 0x20004, NTB(wNdpOutDivisor), 4},
    {"NdpOutPayloadRemainder", 1, NTB(wNdpOutPayloadRemainder), 1},
    {"NdpOutAlignment", 8, NTB(wNdpOutAlignment), 8},
    {"NtbOutMaxDatagrams", 0x10020, NTB(wNtbOutMaxDatagrams), 0x20},
    {"NonMbimEnumeration", 7, FIELD(NonMbimEnumeration), 7},
    {"ChipGenB", 5, FIELD(ChipGenB), 5},
    {"OsVersion", 22000, FIELD(OsVersion), 22000},
    {"CommercialConfig", 1, FIELD(CommercialConfig), 1},
    {"RMNETEnumeration", 1, FIELD(RmnetFlag), 1},
    {"RMNETEnumeration", 2, FIELD(RmnetFlag), 0},
    {"EnableRemoteWakeup", 1, FIELD(EnableRemoteWakeup), 1},
    {"LogPackets", 1, FIELD(LogPackets), 1},
    {"NumberRxMHIBuffers", 1000, FIELD(NumberRxMhiBuffers), 1000},
    {"NumberTxMHIBuffers", 100, FIELD(NumberTxMhiBuffers), 100},
    {"TraceHW", 0, FIELD(TraceHw), 0},
};

class WendrelRegistryOverride : public WendrelRegistry, public ::testing::WithParamInterface<Override> {};

TEST_P(WendrelRegistryOverride, IsStoredInItsFieldWithItsWidth) {
    const Override& row = GetParam();
    plat::reg::SetDword(kKeyPath, row.name, row.value);
    (void)Read();
    uint32_t stored = 0;
    memcpy(&stored, reinterpret_cast<const uint8_t*>(context_.get()) + row.offset, row.width);
    EXPECT_EQ(stored, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Wendrel, WendrelRegistryOverride, ::testing::ValuesIn(kOverrides),
                         [](const ::testing::TestParamInfo<Override>& info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

TEST_F(WendrelRegistry, ChipGenAClearsNonMbimEnumerationAndNothingElse) {
    plat::reg::SetDword(kKeyPath, "ChipGenA", 1);
    plat::reg::SetDword(kKeyPath, "NonMbimEnumeration", 1);
    plat::reg::SetDword(kKeyPath, "TraceHW", 1);
    EXPECT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(context_->ChipGenA, 1u);
    EXPECT_EQ(context_->NonMbimEnumeration, 0u);
    EXPECT_EQ(context_->NtbParameters.dwNtbInMaxSize, 0x4000u);
    EXPECT_EQ(context_->OsVersion, 18800u);
}

TEST_F(WendrelRegistry, AValueOfAnotherTypeLeavesTheDefault) {
    plat::reg::SetString(kKeyPath, "NtbInMaxSize", "32768");
    plat::reg::SetQword(kKeyPath, "OsVersion", 5);
    (void)Read();
    EXPECT_EQ(context_->NtbParameters.dwNtbInMaxSize, 0x4000u);
    EXPECT_EQ(context_->OsVersion, 18800u);
}

}  // namespace
