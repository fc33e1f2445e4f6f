// The service object's worker against the module's MBIM function: the check-and-enable sequence in
// each of its branches, the wake path, the suspend/resume callback, and the work queue's stop and start
// semantics.
#include <thread>

#include "enable_support.h"
#include "mbim_manager.h"
#include "module_identity.h"
#include "plat/firmware.h"
#include "sim/mbim/mbim_protocol.h"

namespace {

using enabletest::EnableTest;
using enabletest::Modem;

// Tests that leave SupportVerifyPlatform unset under this key run with the check on, since an
// absent value reads as 1. The check has to be turned off by writing 0 here before Start.
const char* kPlovisKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvell Zororezu Inc\\Plovis";

// A marked, supported machine with the modem's PCI function in its device list; the worker runs as
// the service main runs it, and is stopped as the control handler and the service main stop it.
class WorkerTest : public EnableTest {
  protected:
    // The base fixture is set up first and torn down last, so everything arranged here lies within
    // its lifetime. SlowClock's return value is kept for TearDown to hand back to SetScale.
    void SetUp() override {
        EnableTest::SetUp();
        m_scale = enabletest::SlowClock();
        Platform("Lumeo 14 G2", true);
        // The enumeration path repeats the hardware ID that is stored below it as a value, so the
        // two strings have to be changed together.
        const std::string key =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\"
            "VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\\3&11583659&0&00";
        plat::reg::SetString(key, "DeviceDesc", "Tarvell PCI Express Modem");
        plat::reg::SetMultiString(key, "HardwareID", {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01"});
    }
    // Stop comes first because it ends the threads that use the manager; UnInit, the clock and the
    // base fixture follow once nothing is running. A test that has already called Stop loses
    // nothing, as the second call returns at once.
    void TearDown() override {
        Stop();
        CTarvellMbimManager::GetInstance()->UnInit();
        plat::firmware::SetRawSmbios(std::nullopt);
        plat::clock::SetScale(m_scale);
        EnableTest::TearDown();
    }

    // Deleting the key first makes each call a full replacement. SetUp has already written the
    // marker, so without the deletion Platform(version, false) would leave the old OemMarker in
    // place and the machine would still count as marked.
    static void Platform(const std::string& version, bool marked) {
        plat::reg::DeleteKey(plat::firmware::kSmbiosKey);
        plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemVersion", version);
        if (marked) {
            plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", module_identity::kFccMarkerText);
        }
    }

    // svc_init's part (the manager initialised, an enable pending), then svc_runnig on its thread.
    void Start(bool initManager = true) {
        plat::com::WaitMtaIdle();  // a modem's arrival has been delivered before the sinks are registered
        if (initManager) {
            // A failed ASSERT leaves Start but not the test that called it. No thread exists then
            // and m_started is still false, so the later Stop has nothing to join.
            ASSERT_EQ(CTarvellMbimManager::GetInstance()->Init(), 0);
        }
        // Set before the thread is created, so the first pass already finds an enable pending.
        CVelmora::GetInstance()->m_interface_arrived = true;
        m_running = std::thread([] { CVelmora::GetInstance()->svc_runnig(); });
        m_started = true;
    }
    // Ends a run in the order the service needs: signal the event, wait for svc_runnig to return,
    // then stop the task it started. Joining before _svc_task_stop keeps the stop from overlapping
    // with svc_runnig's own start of the task. Clearing m_started makes the call repeatable.
    void Stop() {
        if (!m_started) {
            return;
        }
        CVelmora* velmora = CVelmora::GetInstance();
        (void)SetEvent(velmora->m_stop_event);
        m_running.join();
        velmora->_svc_task_stop();
        (void)ResetEvent(velmora->m_stop_event);  // a stop that svc_runnig did not take
        m_started = false;
    }
    // The pointer refers to Post's own parameter and is valid just until PushMsg returns.
    static void Post(char code) { CVelmora::GetInstance()->PushMsg(&code); }

    // Until the worker waits for a message with nothing queued and no event is on its way to post one
    // (a pass drops what was posted during it, so a test posts only to an idle worker). The modem
    // indicates while it answers, so once its answers are in, the MTA's deliveries are the last posts.
    void WaitIdle() {
        CWorkQueue& queue = CVelmora::GetInstance()->m_work_queue;
        int64_t deadline = plat::clock::Now() + enabletest::kLongTicks;
        while (plat::clock::Now() < deadline) {
            plat::com::WaitMtaIdle();
            if (queue.Idle()) {
                return;
            }
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
        FAIL() << "the worker did not become idle";
    }

    // True while one of the three reasons for an enable is outstanding. A pass that sets the
    // level, or finds it already at 1, clears them; a pass that fails at the marker leaves them,
    // so the tests use this to tell a finished enable from an abandoned one.
    static bool Pending() {
        CVelmora* v = CVelmora::GetInstance();
        return v->m_interface_arrived || v->m_power_resumed || v->m_modem_reset;
    }

    // Put back in TearDown even when a test has set a scale of its own, as the low-power test
    // does.
    double m_scale = 1.0;
    // Runs svc_runnig, which stays in its wait for the stop event, while the messages are handled
    // by the task thread it starts. It must be joined before the fixture is destroyed, because
    // destroying a joinable std::thread terminates the process.
    std::thread m_running;
    bool m_started = false;
};

TEST_F(WorkerTest, EnablesTheRadioAtStart) {
    // The modem is a local of the test, so it is destroyed before TearDown stops the worker, which
    // may still be running when the modem goes.
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
    ASSERT_TRUE(m_log->WaitForContaining("open session = "));  // the counters end the pass
    EXPECT_FALSE(Pending());
    EXPECT_TRUE(m_log->WaitFor("Power is off."));
    EXPECT_TRUE(m_log->Has("Valid Modem in this platform."));
    EXPECT_TRUE(m_log->Has("wwan interface id = " + modem.id + "."));
    EXPECT_TRUE(m_log->Has("OpenDeviceServices successed!"));
    EXPECT_TRUE(m_log->Has("GetIsFccMode Success!"));
    // The level as read before the set: 4 is the radio-off state in which a default Modem begins,
    // while the full level shows up as 1 in the line "MBIM FUN 1!".
    EXPECT_TRUE(m_log->Has("GetMbimCfun Mode :  4"));
    EXPECT_TRUE(CVelmora::GetInstance()->m_device_service_opened);
}

// The modem powers on at the full level, so the pass has nothing to set but must still clear the
// flags. The absence of the set line is tested after the session counters, when the pass can no
// longer write it.
TEST_F(WorkerTest, ALevelOfOneIsLeftAsItIs) {
    sim::MbimParams params;
    params.power_on_level = sim::mbim::kLevelFull;
    Modem modem(params);
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("MBIM FUN 1!"));
    ASSERT_TRUE(m_log->WaitForContaining("open session = "));
    EXPECT_FALSE(m_log->Has("SET MBIM FUN SUCCESS!"));
    EXPECT_FALSE(Pending());
}

// Replaces the marked platform from SetUp. The pass gives up at GetIsFccMode, and the missing "h :
// +" entry line shows that GetMbimCfun was not even entered.
TEST_F(WorkerTest, WithoutTheMarkerTheLevelIsNeitherReadNorSet) {
    Platform("Lumeo 14 G2", false);
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("GetIsFccMode failed."));
    ASSERT_TRUE(m_log->WaitForContaining("open session = "));
    EXPECT_FALSE(m_log->Has("h : + CTarvellMbimManager::GetMbimCfun"));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelRadioOff);
    EXPECT_TRUE(Pending());  // the flags stay
}

// The platform check comes before the interface lookup, so neither the interface line nor a
// changed level may appear. Both absences are tested after Stop, since until then a later message
// could still produce them.
TEST_F(WorkerTest, AnUnsupportedPlatformStopsTheSequenceWhileTheCheckIsOn) {
    Platform("Unknown Laptop 9", true);
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("Read Verify Platform = 1"));
    EXPECT_TRUE(m_log->Has("Invalid Modem in this platform."));
    Stop();  // whatever came after the first message has run by now
    EXPECT_FALSE(m_log->Has("wwan interface id = " + modem.id + "."));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelRadioOff);
}

TEST_F(WorkerTest, AnUnsupportedPlatformIsEnabledWithTheCheckOff) {
    Platform("Unknown Laptop 9", true);
    plat::reg::SetDword(kPlovisKey, "SupportVerifyPlatform", 0);
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    EXPECT_TRUE(m_log->Has("Read Verify Platform = 0"));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
}

struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and use just
    // the characters googletest allows there.
    const char* name;
    sim::MbimFault::Action action;
    uint32_t type;
    const char* line;     // the failure's line before the retry
    const char* enabled;  // the line of the pass that finds the level set
    size_t failures;      // failed passes before it (the fault hits two commands)
};

// Googletest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkerFaultTest : public WorkerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WorkerFaultTest, RetriesUntilTheLevelIsSet) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    sim::MbimFault fault;
    fault.action = GetParam().action;
    fault.command_type = GetParam().type;
    // Two commands of the chosen type are hit. With refused queries, passes one and two fail and
    // the third reads and sets the level. With an unanswered set, pass one already changes the
    // level, pass two reads 1 and sends no set, and so the second fault is left unused and one
    // failure is expected.
    fault.count = 2;
    modem.fn.InjectFault(fault);
    Start();
    ASSERT_TRUE(m_log->WaitFor(GetParam().enabled));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
    EXPECT_GE(m_log->Count(GetParam().line), GetParam().failures);
}

// The rows combine a refused and an unanswered command with the query and the set. Each row waits
// for its own closing line, because after a lost answer to a set the level is found and not set
// again.
INSTANTIATE_TEST_SUITE_P(
    Faults, WorkerFaultTest,
    ::testing::Values(FaultCase{"QueryRefused", sim::MbimFault::Action::kFail, sim::mbim::kCommandTypeQuery,
                                "GetMbimCfun failed, ReInit Mbim. Wait for retry!!!", "SET MBIM FUN SUCCESS!",
                                2},
                      FaultCase{"QueryUnanswered", sim::MbimFault::Action::kDrop,
                                sim::mbim::kCommandTypeQuery, "QueryCommand GetMbimCfun ERROR. Time Out!",
                                "SET MBIM FUN SUCCESS!", 2},
                      FaultCase{"SetRefused", sim::MbimFault::Action::kFail, sim::mbim::kCommandTypeSet,
                                "SetMbimCfun failed, Wait for retry!!!", "SET MBIM FUN SUCCESS!", 2},
                      // The unanswered set took effect: the next pass reads 1.
                      FaultCase{"SetUnanswered", sim::MbimFault::Action::kDrop, sim::mbim::kCommandTypeSet,
                                "SetMbimCfun failed, Wait for retry!!!", "MBIM FUN 1!", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker starts with no modem present and has to keep retrying. The Modem is created without
// WaitUp, so it comes up while those retries are under way.
TEST_F(WorkerTest, WaitsForAnInterfaceAndEnablesWhenItArrives) {
    Start();
    ASSERT_TRUE(m_log->WaitFor("svc_runnig get interface id failed"));
    ASSERT_TRUE(m_log->WaitFor("get mbim interface id failed\n"));
    ASSERT_TRUE(m_log->WaitForCount("get mbim interface id failed\n", 2));  // a retry every 500 ms
    Modem modem;
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
}

// Low power must begin after the manager is initialised but before the session is opened.
// Start(false) makes the worker log "ReInit Mbim Success!" itself, which marks the beginning of
// that gap. Power is restored after both the failed open and the dormant state have been logged,
// so each retry branch is seen once.
TEST_F(WorkerTest, ADormantInterfaceAndALowPowerOpenAreRetried) {
    plat::clock::SetScale(1.0);  // the test acts inside the worker's 200 ms pause after initialising
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start(false);  // the worker initialises the manager itself
    ASSERT_TRUE(m_log->WaitFor("ReInit Mbim Success!"));
    ASSERT_TRUE(plat::mbn::SetLowPower(modem.id, true));
    ASSERT_TRUE(m_log->WaitFor("OpenDeviceServices failed. Wait For Retry!"));
    EXPECT_TRUE(m_log->Has("error 0x8034002f! push a 0x13 msg."));
    ASSERT_TRUE(m_log->WaitFor("wwan state = IfOperStatusDormant."));
    ASSERT_TRUE(plat::mbn::SetLowPower(modem.id, false));
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
}

TEST_F(WorkerTest, EveryEleventhMissingVendorServiceStartsTheManagerOver) {
    sim::MbimParams params;
    params.vendor_service = false;
    Modem modem(params);
    ASSERT_TRUE(modem.WaitUp());
    Start();
    // Start has already initialised the manager, so this line can come from the worker alone,
    // after it has released the manager for the first time.
    ASSERT_TRUE(m_log->WaitFor("ReInit Mbim Success!"));
    Stop();
    size_t failures = m_log->Count("Not support extended device service.");
    ASSERT_GE(failures, 11u);
    // Counted after Stop, so the numbers no longer move, and before TearDown, whose own UnInit
    // would add one. With 11 to 21 failures one release is expected, with 22 two. At exactly 22
    // the run may have ended before the pass that initialises again, which is why one fewer is
    // accepted then.
    size_t unInits = m_log->Count("h : - CTarvellMbimManager::UnInit");
    EXPECT_EQ(unInits, failures / 11);
    // Each release is followed by a new initialisation on the next pass.
    EXPECT_GE(m_log->Count("ReInit Mbim Success!"), unInits - (failures % 11 == 0 ? 1 : 0));
}

TEST_F(WorkerTest, AModemResetIsWaitedOutAndEnabledAgain) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    WaitIdle();
    // The worker has to be idle here, or the message raised by the reset could be dropped with the
    // others posted during a pass. The second set line shows that the reset had taken the level
    // away from 1.
    modem.fn.ResetModem();
    ASSERT_TRUE(m_log->WaitFor("CTarvellMbimManager modem reset ind!"));
    ASSERT_TRUE(m_log->WaitFor("modem is reset.wait 15s."));
    ASSERT_TRUE(m_log->WaitForCount("SET MBIM FUN SUCCESS!", 2));
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
    EXPECT_GE(m_log->Count("OpenDeviceServices successed!"), 2u);  // a new session after the wait
    EXPECT_FALSE(CVelmora::GetInstance()->m_modem_reset);
}

TEST_F(WorkerTest, AStopDuringTheResetWaitEndsAfterThatMessage) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    WaitIdle();
    // The flag is set by hand and the modem itself is not reset, so its level stays at 1 and the
    // pass must end with "MBIM FUN 1!". That line is searched for from the wait onwards, because
    // an earlier one would prove nothing.
    CVelmora::GetInstance()->m_modem_reset = true;
    Post(MSG_CHECK_MODEM);
    ASSERT_TRUE(m_log->WaitFor("modem is reset.wait 15s."));
    Stop();
    size_t wait = m_log->IndexOf("modem is reset.wait 15s.");
    size_t rest = m_log->IndexOf("MBIM FUN 1!", wait);  // the end of that same pass
    size_t stopped = m_log->IndexOf("m_decode_thread_running stop success");
    ASSERT_NE(wait, std::string::npos);
    ASSERT_NE(rest, std::string::npos);
    EXPECT_LT(rest, stopped);
}

TEST_F(WorkerTest, AnUnlistedCodeRunsTheSequence) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    WaitIdle();
    // The first pass has set the level, so the pass this code starts reads 1 and ends there.
    Post(0x42);
    ASSERT_TRUE(m_log->WaitFor("Start handle data 0x42"));
    ASSERT_TRUE(m_log->WaitFor("MBIM FUN 1!"));
}

TEST_F(WorkerTest, ASecondRunReturnsAtOnce) {
    Start();
    // The first run must have started its task before the second call is made. Otherwise the call
    // below could become the one that starts it, and would block this thread until the stop event.
    ASSERT_TRUE(m_log->WaitFor("start task thread."));
    CVelmora::GetInstance()->svc_runnig();  // returns without waiting for the stop event
    EXPECT_TRUE(m_log->Has("task has already run."));
    EXPECT_TRUE(m_log->Has("svc_task_start failed!"));
}

TEST_F(WorkerTest, AStopThatCameEarlyEndsTheWaitAtOnce) {
    (void)SetEvent(CVelmora::GetInstance()->m_stop_event);
    Start();
    m_running.join();  // svc_runnig returned on its own
    // Stop joins m_running again, and joining a thread that is not joinable throws. The empty
    // thread gives it something to join, so that it can go on to stop the task.
    m_running = std::thread([] {});
    EXPECT_TRUE(m_log->Has("svc_runnig get interface id failed"));
}

TEST_F(WorkerTest, WakingChecksTheSimAndRetries) {
    sim::MbimParams params;
    params.ready_state = 2;  // SIM not inserted
    Modem modem(params);
    ASSERT_TRUE(modem.WaitUp());
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    WaitIdle();
    // The callback is called directly, without a registration. The flag is checked right after it,
    // before the retry that follows the 9 s pause can clear it.
    EXPECT_EQ(PowerChanged(nullptr, PBT_APMRESUMEAUTOMATIC, nullptr), 1u);
    EXPECT_TRUE(CVelmora::GetInstance()->m_power_resumed);
    ASSERT_TRUE(m_log->WaitFor("wakeup from hibernate or fast startup"));
    ASSERT_TRUE(m_log->WaitFor("ReadyState = MBN_READY_STATE_SIM_NOT_INSERTED"));
    ASSERT_TRUE(m_log->WaitFor("Sleep 9s?"));
    ASSERT_TRUE(m_log->WaitFor("MBIM FUN 1!"));  // the retry after the pause
    // 18 is the decimal value of PBT_APMRESUMEAUTOMATIC.
    EXPECT_TRUE(m_log->Has("PowerChanged: Event Type : 18"));
    EXPECT_TRUE(m_log->Has("MbimInterfaceID : " + modem.id));
}

TEST_F(WorkerTest, WakingWithoutAnInterfaceStillRetries) {
    // No modem exists and the check passes end early, so a second platform line needs a new
    // message. It shows that the wake path posts its retry even when it finds no interface.
    Platform("Unknown Laptop 9", true);  // each check-and-enable pass ends at the platform check
    Start();
    ASSERT_TRUE(m_log->WaitFor("Read Verify Platform = 1"));
    Post(MSG_WAKEUP);
    ASSERT_TRUE(m_log->WaitFor("GetMbimInterfaceID Failed."));
    ASSERT_TRUE(m_log->WaitForCount("Read Verify Platform = 1", 2));  // the retry the wake path posted
}

TEST_F(WorkerTest, SuspendWithdrawsTheRegistrationAndClosesTheSession) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    CVelmora::regester_power(CVelmora::GetInstance());
    ASSERT_NE(g_power_notify_handle.load(), nullptr);
    Start();
    ASSERT_TRUE(m_log->WaitFor("SET MBIM FUN SUCCESS!"));
    ASSERT_TRUE(m_log->WaitForContaining("open session = "));
    // The enable's registration indications post the worker a second pass; the suspend comes after
    // it, or that pass could open the session again behind the suspend's close.
    WaitIdle();
    plat::um::DeliverPowerEvent(PBT_APMSUSPEND);
    plat::um::FlushPowerEvents();
    EXPECT_TRUE(m_log->Has("UnregisterSuspendResumeNotification returned success"));
    EXPECT_EQ(g_power_notify_handle.load(), nullptr);
    EXPECT_FALSE(CVelmora::GetInstance()->m_device_service_opened);
    EXPECT_TRUE(m_log->Has("CloseCommandSession result = 0x00000000."));
    // Nothing is registered now: a resume reaches the callback only when called directly.
    plat::um::DeliverPowerEvent(PBT_APMRESUMESUSPEND);
    plat::um::FlushPowerEvents();
    EXPECT_FALSE(m_log->Has("PBT_APMRESUMESUSPEND"));
    EXPECT_EQ(PowerChanged(nullptr, PBT_APMRESUMESUSPEND, nullptr), 1u);
    EXPECT_TRUE(m_log->Has("RegisterSuspendResumeNotification returned success"));
    EXPECT_TRUE(CVelmora::GetInstance()->m_power_resumed);
    HPOWERNOTIFY handle = g_power_notify_handle.exchange(nullptr);
    ASSERT_NE(handle, nullptr);
    (void)UnregisterSuspendResumeNotification(handle);
}

// ---- The work queue -------------------------------------------------------------------------------------

std::shared_ptr<CDVN_PacketData> Message(char code) {
    return std::make_shared<CDVN_PacketData>(code);
}

// No Start is called: a newly built queue accepts packets straight away.
TEST(WorkQueueTest, HandsOutPacketsInOrder) {
    CWorkQueue queue;
    EXPECT_TRUE(queue.Push(Message(1)));
    EXPECT_TRUE(queue.Push(Message(2)));
    std::shared_ptr<CDVN_PacketData> packet;
    ASSERT_TRUE(queue.Pop(packet));
    EXPECT_EQ(packet->Code(), 1);
    ASSERT_TRUE(queue.Pop(packet));
    EXPECT_EQ(packet->Code(), 2);
}

// Packet 1 is gone after Start and the first Pop yields 2, so a message meant for the worker has
// to be pushed after Start.
TEST(WorkQueueTest, StartDropsWhatWasQueued) {
    CWorkQueue queue;
    EXPECT_TRUE(queue.Push(Message(1)));
    queue.Start();
    EXPECT_TRUE(queue.Push(Message(2)));
    std::shared_ptr<CDVN_PacketData> packet;
    ASSERT_TRUE(queue.Pop(packet));
    EXPECT_EQ(packet->Code(), 2);
}

// On a stopped queue Pop returns false instead of waiting, and Push reports the refusal. Popping 3
// first after the restart shows that neither 1 nor the refused 2 was kept.
TEST(WorkQueueTest, StopDropsEverythingAndRefusesUntilStarted) {
    CWorkQueue queue;
    EXPECT_TRUE(queue.Push(Message(1)));
    queue.Stop();
    queue.Stop();  // no effect
    EXPECT_FALSE(queue.Push(Message(2)));
    std::shared_ptr<CDVN_PacketData> packet;
    EXPECT_FALSE(queue.Pop(packet));
    queue.Start();
    EXPECT_TRUE(queue.Push(Message(3)));
    ASSERT_TRUE(queue.Pop(packet));
    EXPECT_EQ(packet->Code(), 3);
}

// Drop discards the contents but does not change whether the queue runs: 2 is accepted after the
// first Drop, 3 is refused after Stop and Drop.
TEST(WorkQueueTest, DropEmptiesARunningQueueAndLeavesAStoppedOneStopped) {
    CWorkQueue queue;
    EXPECT_TRUE(queue.Push(Message(1)));
    queue.Drop();
    EXPECT_TRUE(queue.Push(Message(2)));
    std::shared_ptr<CDVN_PacketData> packet;
    ASSERT_TRUE(queue.Pop(packet));
    EXPECT_EQ(packet->Code(), 2);
    queue.Stop();
    queue.Drop();
    EXPECT_FALSE(queue.Push(Message(3)));
    EXPECT_FALSE(queue.Pop(packet));
}

TEST(WorkQueueTest, StopWakesAWaitingPop) {
    CWorkQueue queue;
    // Neither outcome of Pop stores -1, so a waiter that never finished its call cannot be
    // mistaken for one that did.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::shared_ptr<CDVN_PacketData> packet;
        result = queue.Pop(packet) ? 1 : 0;
    });
    // Gives the waiter time to block inside Pop. Should it be late, Pop meets a stopped queue and
    // still returns false, so the result does not depend on the timing.
    plat::clock::SleepFor(10 * plat::clock::kTicksPerMillisecond);
    queue.Stop();
    waiter.join();
    EXPECT_EQ(result, 0);
}

// A packet built without a code has no capacity, and one built with a code holds exactly one byte.
// That difference tells a stop from a message.
TEST(WorkQueueTest, TheStopPacketIsEmpty) {
    CDVN_PacketData stop;
    EXPECT_TRUE(stop.IsEmpty());
    EXPECT_EQ(stop.m_capacity, 0u);
    CDVN_PacketData message(0x10);
    EXPECT_FALSE(message.IsEmpty());
    EXPECT_EQ(message.m_capacity, 1u);
    EXPECT_EQ(message.m_length, 1u);
    EXPECT_EQ(message.Code(), 0x10);
}

}  // namespace
