// Wendrel itself on a fake parent, for what the real bus driver cannot be made to do: device add's
// failure table (no interface, the IOCTL fallback, zero or two MHI devices, a refused registration, a
// second instance), the switch's report sequences, a report dropped while device add builds, a report
// that comes before RegisterStatusCallback returns, 100 switches with the pool balanced, release
// hardware, and D3 and back with the environment unchanged (the channels reset through the bus, or
// flushed locally when the resets never come), changed and never reported.
#include <gtest/gtest.h>
#include <km/pnp.h>
#include <km/test.h>
#include <km/usb.h>
#include <plat/clock.h>
#include <plat/registry.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_bus.h"

namespace {

const ULONG kMude = km::test::Tag("MUDE");
const ULONG kBulk = km::test::Tag("BULK");

using Channels = std::set<ULONG>;
const Channels kMission = {12, 13, 100, 101};
const Channels kSbl = {2, 3};

class WendrelDevice : public ::testing::Test {
  protected:
    void SetUp() override { machine_ = std::make_unique<fakebus::Machine>(fakebus::Child::kWendrel); }
    void TearDown() override {
        machine_.reset();
        EXPECT_EQ(km::test::PoolInUse(kMude).blocks, 0u);
        EXPECT_EQ(km::test::PoolInUse(kBulk).blocks, 0u);
    }
    static Channels Open() { return fakebus::Snapshot().open; }
    static size_t Opens() { return fakebus::Snapshot().opened.size(); }
    static NTSTATUS OpenLink(const char16_t* path) {
        km::io::Handle* handle = nullptr;
        NTSTATUS status = km::io::Open(path, km::io::Caller::Kernel, &handle);
        if (handle != nullptr) {
            km::io::Close(handle);
        }
        return status;
    }

    std::unique_ptr<fakebus::Machine> machine_;
};

TEST_F(WendrelDevice, AModuleInMissionModeHasItsCompositionBeforeDeviceAddReturns) {
    ASSERT_TRUE(machine_->Start());
    EXPECT_EQ(Open(), kMission);
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_EQ(record.registrations, 1u);
    EXPECT_EQ(record.opened, (std::vector<ULONG>{12, 13, 100, 101}));
    EXPECT_EQ(OpenLink(u"\\DosDevices\\MBIMUDEClient0"), STATUS_SUCCESS);
    EXPECT_EQ(OpenLink(u"\\Device\\MBIMUDEClient0"), STATUS_SUCCESS);
}

TEST_F(WendrelDevice, TheIoctlStandsInForAMissingQueryInterface) {
    fakebus::TheScript().offerQueryInterface = false;
    ASSERT_TRUE(machine_->Start());
    EXPECT_EQ(Open(), kMission);
}

TEST_F(WendrelDevice, WithoutAnyInterfaceTheControllerStartsWithNoDevice) {
    fakebus::TheScript().offerQueryInterface = false;
    fakebus::TheScript().answerIoctl = false;
    ASSERT_TRUE(machine_->Start());
    EXPECT_EQ(fakebus::Snapshot().registrations, 0u);
    EXPECT_EQ(Opens(), 0u);
}

struct FailingAdd {
    const char* name;
    ULONG devices;
    MHI_STATUS registerResult;
};

class WendrelDeviceAddFails : public WendrelDevice, public ::testing::WithParamInterface<FailingAdd> {};

TEST_P(WendrelDeviceAddFails, AndNothingIsBuilt) {
    fakebus::TheScript().deviceCount = GetParam().devices;
    fakebus::TheScript().registerResult = GetParam().registerResult;
    EXPECT_FALSE(machine_->Start());
    EXPECT_EQ(Opens(), 0u);
    EXPECT_FALSE(fakebus::Machine::Started("Wendrel"));
}

INSTANTIATE_TEST_SUITE_P(Wendrel, WendrelDeviceAddFails,
                         ::testing::Values(FailingAdd{"no_device", 0, MHI_STATUS_SUCCESS},
                                           FailingAdd{"two_devices", 2, MHI_STATUS_SUCCESS},
                                           FailingAdd{"registration_refused", 1, MHI_STATUS_ERROR},
                                           FailingAdd{"link_down", 1, MHI_STATUS_LINK_DOWN}),
                         [](const ::testing::TestParamInfo<FailingAdd>& info) { return info.param.name; });

TEST_F(WendrelDevice, ASecondInstanceTakesTheNextFreeName) {
    ASSERT_TRUE(machine_->Start(2));
    EXPECT_EQ(OpenLink(u"\\DosDevices\\MBIMUDEClient0"), STATUS_SUCCESS);
    EXPECT_EQ(OpenLink(u"\\DosDevices\\MBIMUDEClient1"), STATUS_SUCCESS);
    EXPECT_EQ(OpenLink(u"\\Device\\MBIMUDEClient1"), STATUS_SUCCESS);
    EXPECT_NE(OpenLink(u"\\DosDevices\\MBIMUDEClient2"), STATUS_SUCCESS);
}

TEST_F(WendrelDevice, ReportSequencesBuildTearDownAndIgnoreAsTheyShould) {
    fakebus::TheScript().environment = MHI_EE_PBL;
    ASSERT_TRUE(machine_->Start());
    EXPECT_EQ(Opens(), 0u) << "PBL has no composition";

    fakebus::Report(2);
    EXPECT_EQ(Open(), kMission);
    fakebus::Report(2);
    EXPECT_EQ(Opens(), 4u) << "a repeated report builds nothing";

    fakebus::Report(255);
    EXPECT_TRUE(Open().empty());
    fakebus::Report(255);
    fakebus::Report(2);
    EXPECT_EQ(Open(), kMission);
    EXPECT_EQ(Opens(), 8u);

    fakebus::Report(6);
    EXPECT_TRUE(Open().empty()) << "EDL tears mission mode down and builds nothing";
    fakebus::Report(2);
    EXPECT_EQ(Open(), kMission);

    fakebus::Report(7);
    EXPECT_EQ(Open(), (Channels{34, 35}));
    fakebus::Report(8);
    EXPECT_EQ(Open(), (Channels{36, 37}));
    fakebus::Report(1);
    EXPECT_EQ(Open(), kSbl);
}

TEST_F(WendrelDevice, AReportDroppedDuringDeviceAddsBuildIsBuiltWhenThatBuildEnds) {
    fakebus::TheScript().environment = MHI_EE_SBL;
    bool reported = false;
    fakebus::TheScript().onOpen = [&](ULONG channel) {
        if (channel == 2 && !reported) {
            // The module moves on to mission mode while device add builds the SBL composition: the
            // bus driver's thread reports it and finds the switch busy.
            reported = true;
            std::thread bus([] { fakebus::Report(2); });
            bus.join();
        }
    };
    ASSERT_TRUE(machine_->Start());
    EXPECT_TRUE(reported);
    EXPECT_EQ(Open(), kMission) << "the SBL composition was left standing";
}

TEST_F(WendrelDevice, AReportBeforeRegistrationReturnsIsNewerThanItsAnswer) {
    fakebus::TheScript().environment = MHI_EE_SBL;
    fakebus::TheScript().onRegister = [] {
        std::thread bus([] { fakebus::Report(2); });
        bus.join();
    };
    ASSERT_TRUE(machine_->Start());
    EXPECT_EQ(Open(), kMission);
    const std::vector<ULONG> opened = fakebus::Snapshot().opened;
    EXPECT_EQ(std::count(opened.begin(), opened.end(), 2u), 0) << "the older SBL answer was built";
}

TEST_F(WendrelDevice, AHundredSwitchesBetweenSblAndMissionModeLeaveThePoolBalanced) {
    fakebus::TheScript().environment = MHI_EE_SBL;
    ASSERT_TRUE(machine_->Start());
    // Counted with nothing built: a composition's workers allocate while they run (a receive worker
    // whose buffers the fake bus refuses tries again and again), so only a device without one holds
    // still.
    fakebus::Report(255);
    const size_t mude = km::test::PoolInUse(kMude).blocks;
    const size_t bulk = km::test::PoolInUse(kBulk).blocks;
    const size_t threads = km::test::RunningSystemThreads();
    fakebus::Report(1);
    for (int i = 0; i < 100; i++) {
        fakebus::Report(2);
        ASSERT_EQ(Open(), kMission) << i;
        fakebus::Report(1);
        ASSERT_EQ(Open(), kSbl) << i;
    }
    fakebus::Report(255);
    EXPECT_EQ(km::test::PoolInUse(kMude).blocks, mude);
    EXPECT_EQ(km::test::PoolInUse(kBulk).blocks, bulk);
    EXPECT_EQ(km::test::RunningSystemThreads(), threads);
}

TEST_F(WendrelDevice, ReleaseTearsDownThroughTheBusAndWithdrawsTheCallback) {
    ASSERT_TRUE(machine_->Start());
    const size_t resetsBefore = fakebus::Snapshot().resets.size();
    ASSERT_EQ(km::pnp::RemoveDevice(fakebus::Machine::Instance("WendrelFakeBus")), STATUS_SUCCESS);
    km::pnp::WaitIdle();
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_TRUE(record.open.empty());
    EXPECT_EQ(record.resets.size() - resetsBefore, 4u) << "every channel reset through the bus";
    EXPECT_EQ(record.withdrawals, 1u);
    EXPECT_EQ(record.callback, nullptr);
}

TEST_F(WendrelDevice, TheTraceFunctionFallsBackToChannel9WhenChannel103IsRefused) {
    fakebus::TheScript().refusedChannels = {103};
    ASSERT_TRUE(machine_->Start());
    plat::reg::SetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
                            fakebus::Machine::Instance("Wendrel") + "\\Device Parameters",
                        "USBConfigMode", 0x081);
    fakebus::Report(255);
    fakebus::Report(2);
    EXPECT_EQ(Open(), (Channels{9, 12, 13, 100, 101}));
}

TEST_F(WendrelDevice, IoctlsTheClassExtensionDoesNotTakeReachTheBusDriverUnchanged) {
    ASSERT_TRUE(machine_->Start());
    km::io::Handle* handle = nullptr;
    ASSERT_EQ(km::io::Open(u"\\DosDevices\\MBIMUDEClient0", km::io::Caller::Kernel, &handle), STATUS_SUCCESS);
    km::io::Result answer = km::io::DeviceIoControl(handle, IOCTL_MHI_GET_INTERFACE_V2, nullptr, 0, 128);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    ASSERT_EQ(answer.output.size(), 128u);
    EXPECT_EQ(answer.output[0], 0x80) << "the bus driver's interface record";
    km::io::Result refused = km::io::DeviceIoControl(handle, IOCTL_MHI_GET_INTERFACE, nullptr, 0, 112);
    EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_REQUEST) << "the bus driver's own answer";
    km::io::Close(handle);
}

TEST(WendrelCapabilities, FiveKnownCapabilitiesAndNothingElse) {
    const GUID withData = {0x146FED19, 0xEB71, 0x42A7, {0xB3, 0xEB, 0x38, 0x75, 0xDE, 0xA6, 0x1D, 0x92}};
    const GUID withoutData[] = {
        {0xF4563183, 0xD66E, 0x42BD, {0xBD, 0x53, 0x1A, 0xC7, 0xB0, 0x4C, 0xD5, 0x9D}},
        {0x755C630D, 0xC8A0, 0x4765, {0x94, 0x6F, 0x90, 0xCC, 0x70, 0x38, 0x56, 0xA4}},
        {0x81A885A6, 0xF239, 0x42A2, {0x83, 0x97, 0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53}},
        {0x8A2F776C, 0x9BD0, 0x4F29, {0x97, 0x71, 0xC7, 0xA3, 0x88, 0x46, 0xD4, 0xC7}},
    };
    UCHAR buffer[16];
    ULONG length = 0;
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(UdeClientAnswerUsbCapability(&withData, 9, buffer, &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_EQ(UdeClientAnswerUsbCapability(&withData, 10, buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 10u);
    const UCHAR expected[10] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(buffer, expected, 10), 0);
    EXPECT_EQ(buffer[10], 0xEE);
    for (const GUID& guid : withoutData) {
        length = 0;
        EXPECT_EQ(UdeClientAnswerUsbCapability(&guid, 0, nullptr, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 0u);
    }
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(UdeClientAnswerUsbCapability(&other, 16, buffer, &length), STATUS_UNSUCCESSFUL);
}

// The control queue presents a transfer on the thread that makes it presentable: here a host that
// cancels the MBIM command parked in front of a SET_CONTROL_LINE_STATE, from DISPATCH_LEVEL. The bus
// driver takes control signals at PASSIVE_LEVEL only, and the request still completes once, in order.
class WendrelControlLine : public WendrelDevice, public km::usb::PortListener {
  protected:
    struct Signal {
        KIRQL irql;
        ULONG value;
    };
    struct Transfer {
        km::usb::UrbPtr urb = std::make_shared<km::usb::Urb>();
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool Wait() {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
        }
    };

    void PortConnected(unsigned, km::usb::Speed) override {}
    void PortDisconnected(unsigned) override {}
    void FunctionWake(unsigned, unsigned) override {}

    static MHI_STATUS RecordSignals(MHI_CHANNEL_HANDLE, ULONG value) {
        std::lock_guard<std::mutex> lock(signalMutex_);
        signals_.push_back({KeGetCurrentIrql(), value});
        return MHI_STATUS_SUCCESS;
    }

    std::shared_ptr<Transfer> Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                      uint16_t length) {
        auto transfer = std::make_shared<Transfer>();
        transfer->urb->type = km::usb::TransferType::Control;
        transfer->urb->setup = {type, request, value, index, length};
        transfer->urb->buffer.assign(length, 0x5A);
        EXPECT_EQ(controller_->Submit(2, transfer->urb,
                                      [transfer](const km::usb::UrbPtr&) {
                                          std::lock_guard<std::mutex> lock(transfer->mutex);
                                          transfer->done = true;
                                          transfer->cv.notify_all();
                                      }),
                  STATUS_PENDING);
        return transfer;
    }

    void TearDown() override {
        if (controller_ != nullptr) {
            controller_->SetListener(nullptr);
        }
        controller_.reset();
        WendrelDevice::TearDown();
    }

    static std::mutex signalMutex_;
    static std::vector<Signal> signals_;
    km::usb::ControllerPtr controller_;
};

std::mutex WendrelControlLine::signalMutex_;
std::vector<WendrelControlLine::Signal> WendrelControlLine::signals_;

TEST_F(WendrelControlLine, AControlLineStatePresentedAtDispatchLevelReachesTheBusDriverAtPassiveLevel) {
    ASSERT_TRUE(machine_->Start());
    // The serial-style function (interface 9, channels 32/33) beside the MBIM function.
    plat::reg::SetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
                            fakebus::Machine::Instance("Wendrel") + "\\Device Parameters",
                        "USBConfigMode", 0x201);
    fakebus::Report(255);
    fakebus::Report(2);
    ASSERT_EQ(Open(), (Channels{12, 13, 32, 33, 100, 101}));
    PWDFDEVICE_CONTEXT context = (PWDFDEVICE_CONTEXT)fakebus::Snapshot().callbackContext;
    ASSERT_NE(context, nullptr);
    context->Interface.SendControlSignals = RecordSignals;
    signals_.clear();
    PPIPE_CONTEXT mbim = nullptr;
    for (PIPE_CONTEXT& pipe : context->Pipes) {
        if (pipe.Valid != 0 && pipe.ControlOutChannel == 12) {
            mbim = &pipe;
        }
    }
    ASSERT_NE(mbim, nullptr);
    // The command stays listed: nothing takes it to channel 12.
    ASSERT_TRUE(PausePipeWorker(mbim, UdeWorkerCtrlOut));
    for (const km::usb::ControllerPtr& controller : km::usb::Controllers()) {
        controller_ = controller;
    }
    ASSERT_NE(controller_, nullptr);
    controller_->SetListener(this);

    std::shared_ptr<Transfer> command = Control(0x21, 0x00, 0, 0, 48);
    std::shared_ptr<Transfer> lineState = Control(0x21, 0x22, 0x0003, 9, 0);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    controller_->Cancel(command->urb);
    KeLowerIrql(irql);

    ASSERT_TRUE(command->Wait());
    EXPECT_EQ(command->urb->status, STATUS_CANCELLED);
    ASSERT_TRUE(lineState->Wait());
    EXPECT_EQ(lineState->urb->status, STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(signalMutex_);
        ASSERT_EQ(signals_.size(), 1u);
        EXPECT_EQ(signals_[0].irql, PASSIVE_LEVEL);
        EXPECT_EQ(signals_[0].value, 0x0003u);
    }

    // Presented at PASSIVE_LEVEL, it is sent at once; a refusal of the bus driver fails the transfer.
    std::shared_ptr<Transfer> again = Control(0x21, 0x22, 0x0001, 9, 0);
    ASSERT_TRUE(again->Wait());
    EXPECT_EQ(again->urb->status, STATUS_SUCCESS);
    context->Interface.SendControlSignals = [](MHI_CHANNEL_HANDLE, ULONG) { return MHI_STATUS_ERROR; };
    std::shared_ptr<Transfer> refused = Control(0x21, 0x22, 0x0002, 9, 0);
    ASSERT_TRUE(refused->Wait());
    EXPECT_EQ(refused->urb->status, STATUS_UNSUCCESSFUL);
    std::lock_guard<std::mutex> lock(signalMutex_);
    ASSERT_EQ(signals_.size(), 2u);
    EXPECT_EQ(signals_[1].irql, PASSIVE_LEVEL);
    EXPECT_EQ(signals_[1].value, 0x0001u);
    (void)ResumePipeWorker(mbim, UdeWorkerCtrlOut);
}

// Hibernation takes the device to D3 (sleep takes it to D2, which keeps everything as it is).
class WendrelPower : public WendrelDevice {
  protected:
    void Hibernate() {
        ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemHibernate), STATUS_SUCCESS);
        km::pnp::WaitIdle();
    }
    void Resume() {
        ASSERT_EQ(km::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        km::pnp::WaitIdle();
    }
};

TEST_F(WendrelPower, AnUnchangedEnvironmentAfterD3RestartsThePipes) {
    ASSERT_TRUE(machine_->Start());
    Hibernate();
    fakebus::Report(2);
    Resume();
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_EQ(record.open, kMission);
    EXPECT_EQ(record.opened.size(), 8u) << "closed and opened again";
    EXPECT_EQ(record.closed, (std::vector<ULONG>{101, 100, 13, 12}));
    // The module kept its rings through M3: each channel is reset through the bus before it is closed,
    // control in, control out, data in, data out.
    EXPECT_EQ(record.resets, (std::vector<ULONG>{13, 12, 101, 100}));
}

// The resets are awaited 5 seconds each; then the channels are flushed locally, the buffers the bus
// may still hold are kept out of the pools, and the pipes are reopened all the same. The late resets
// and the teardown leave nothing behind.
TEST_F(WendrelPower, ResetsThatNeverComeAfterD3CostFiveSecondsEachAndThePipesStillRestart) {
    ASSERT_TRUE(machine_->Start());
    Hibernate();
    fakebus::TheScript().reset = fakebus::ResetMode::kNever;
    fakebus::Report(2);
    const int64_t start = plat::clock::Now();
    Resume();
    EXPECT_GE(plat::clock::Now() - start, 20 * plat::clock::kTicksPerSecond);
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_EQ(record.resets, (std::vector<ULONG>{13, 12, 101, 100}));
    EXPECT_EQ(record.opened.size(), 8u) << "closed and opened again";
    EXPECT_EQ(Open(), kMission);
    fakebus::TheScript().reset = fakebus::ResetMode::kAtOnce;
    for (ULONG channel : {13u, 12u, 101u, 100u}) {
        EXPECT_TRUE(fakebus::CompleteReset(channel)) << channel;
    }
}

TEST_F(WendrelPower, AChangedEnvironmentAfterD3KeepsTheCompositionBuiltBefore) {
    ASSERT_TRUE(machine_->Start());
    Hibernate();
    fakebus::Report(1);
    Resume();
    EXPECT_EQ(Open(), kMission);
    EXPECT_EQ(Opens(), 4u);
    // The record was put back: a later report of SBL switches.
    fakebus::Report(1);
    EXPECT_EQ(Open(), kSbl);
}

TEST_F(WendrelPower, NoReportWithinThirtySecondsLeavesThePipesAsTheyWere) {
    ASSERT_TRUE(machine_->Start());
    Hibernate();
    const int64_t start = plat::clock::Now();
    Resume();
    EXPECT_GE(plat::clock::Now() - start, 30 * plat::clock::kTicksPerSecond);
    EXPECT_EQ(Open(), kMission);
    EXPECT_EQ(Opens(), 4u);
}

}  // namespace
