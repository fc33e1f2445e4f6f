// The Mobile Broadband manager against the module's MBIM function: initialisation and its failures,
// the vendor service query, the command session, the functionality-level query and set with their
// waits, completions matched to their requests, short answers, and a close racing a query.
#include <thread>

#include "enable_support.h"
#include "mbim_manager.h"
#include "plat/com.h"
#include "sim/mbim/mbim_protocol.h"

namespace {

using enabletest::EnableTest;
using enabletest::Modem;

// Runs the Mobile Broadband manager against a simulated modem and judges it by return values, log
// lines and posted messages. The usual path is Init, the query for the vendor service, opening the
// command session, then reading or setting the functionality level, whose answers arrive as
// completions while the caller waits. Faults injected into the modem drop, delay, fail or replace
// those answers. The manager and the CVelmora object are reached through GetInstance and outlive a
// single test, so TearDown has to undo what a test left behind.
class ManagerTest : public EnableTest {
  protected:
    void SetUp() override {
        EnableTest::SetUp();
        // SlowClock changes the clock's scale and returns the value that TearDown puts back. The
        // base class is set up before this and torn down last.
        m_scale = enabletest::SlowClock();
        m_manager = CTarvellMbimManager::GetInstance();
    }
    void TearDown() override {
        // Create failures are cleared first, so that a leftover one cannot hit the next test. The
        // session is closed before UnInit, and the result of the close is ignored because a test
        // may have closed it already or not have opened one.
        plat::com::ClearCreateFailures();
        (void)m_manager->CloseDeviceServices();
        m_manager->UnInit();
        plat::clock::SetScale(m_scale);
        EnableTest::TearDown();
    }

    // A modem that is up, an initialised manager and an open session on the vendor service.
    void OpenSession(Modem& modem) {
        // A failed assertion in this helper returns from the helper but not from the test, which
        // then goes on and fails at its next step.
        ASSERT_TRUE(modem.WaitUp());
        ASSERT_EQ(m_manager->Init(), 0);
        ASSERT_TRUE(m_manager->QuerySupportExtendedMBIM(modem.id));
        ASSERT_EQ(m_manager->OpenDeviceServices(modem.id), 0);
    }

    // Builds a fault for one type of command, query or set. The delay matters to kDelay; a test
    // that replaces an answer fills in the status and the bytes itself.
    static sim::MbimFault Fault(sim::MbimFault::Action action, uint32_t type, uint32_t delayMs = 0) {
        sim::MbimFault fault;
        fault.action = action;
        fault.command_type = type;
        fault.delay_ms = delayMs;
        return fault;
    }

    CTarvellMbimManager* m_manager = nullptr;
    double m_scale = 1.0;
};

TEST_F(ManagerTest, ReadsTheLevelAndSetsItToFull) {
    Modem modem;
    OpenSession(modem);
    // Starts at a value that is no level, so a call that succeeds without writing the result is
    // noticed.
    int32_t mode = -1;
    ASSERT_EQ(m_manager->GetMbimCfun(&mode), 0);
    EXPECT_EQ(mode, static_cast<int32_t>(sim::mbim::kLevelRadioOff));
    EXPECT_TRUE(m_log->Has("QueryCommand GetMbimCfun success. cfun mode = 4"));
    EXPECT_EQ(m_manager->SetMbimCfun(), 0);
    EXPECT_EQ(modem.fn.FunctionalityLevel(), sim::mbim::kLevelFull);
    ASSERT_EQ(m_manager->GetMbimCfun(&mode), 0);
    EXPECT_EQ(mode, 1);
    // The vendor service may be listed first or second, so either index is accepted.
    EXPECT_TRUE(m_log->Has("0 --  deviceServiceID = {84604960-8059-1605-65DC-ADEFABAAED27}") ||
                m_log->Has("1 --  deviceServiceID = {84604960-8059-1605-65DC-ADEFABAAED27}"));
}

TEST_F(ManagerTest, InitTwiceWritesOnlyTheEntryLineTheSecondTime) {
    ASSERT_EQ(m_manager->Init(), 0);
    // Counted after the first Init, so that the second call can be seen to add an entry line but
    // no exit line: it returns early because the manager is already initialised.
    size_t exits = m_log->Count("h : - CTarvellMbimManager::Init");
    EXPECT_EQ(m_manager->Init(), 0);
    EXPECT_EQ(m_log->Count("h : + CTarvellMbimManager::Init"), 2u);
    EXPECT_EQ(m_log->Count("h : - CTarvellMbimManager::Init"), exits);
    m_manager->UnInit();
    m_manager->UnInit();
    EXPECT_EQ(m_log->Count("h : + CTarvellMbimManager::UnInit"), 2u);
    EXPECT_EQ(m_log->Count("h : - CTarvellMbimManager::UnInit"), 1u);
}

// One of the three objects that Init creates, together with the line it must log when that
// creation fails. The code 0x80004005 in the lines is E_FAIL, the result the test injects.
struct CreateFailureCase {
    const char* name;
    CLSID clsid;
    const char* line;
};

// Cases print as their names in test listings.
void PrintTo(const CreateFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class InitFailureTest : public ManagerTest, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(InitFailureTest, FailsWithoutRegistrationsAndStartsOverNextTime) {
    // The injected failure is used up by the first attempt: the Init further down succeeds without
    // anything being cleared.
    plat::com::InjectCreateFailure(GetParam().clsid, E_FAIL);
    EXPECT_EQ(m_manager->Init(), -1);
    EXPECT_FALSE(m_manager->m_init_flag);
    EXPECT_TRUE(m_log->Has(GetParam().line));
    EXPECT_EQ(m_log->Count("h : - CTarvellMbimManager::Init"), 0u);
    // Nothing is registered: an arriving modem reaches no sink.
    {
        // This modem lives in its own block, so it is gone before the second one arrives and the
        // two arrivals cannot be confused.
        Modem modem;
        ASSERT_TRUE(modem.WaitUp());
        EXPECT_FALSE(m_log->Has("h : + CInterfaceManagerEventsSink::OnInterfaceArrival"));
    }
    EXPECT_EQ(m_manager->Init(), 0);
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    // The arrival is reported to the sink asynchronously, so the log is waited on and not read
    // once.
    EXPECT_TRUE(m_log->WaitFor("h : - CInterfaceManagerEventsSink::OnInterfaceArrival"));
}

INSTANTIATE_TEST_SUITE_P(
    Objects, InitFailureTest,
    ::testing::Values(
        CreateFailureCase{"DeviceServicesManager", CLSID_MbnDeviceServicesManager,
                          "CoCreateInstance MbnDeviceServicesManager failed. result = 0x80004005."},
        CreateFailureCase{"InterfaceManager", CLSID_MbnInterfaceManager,
                          "CoCreateInstance MbnInterfaceManager failed. result = 0x80004005."},
        CreateFailureCase{"ConnectionManager", CLSID_MbnConnectionManager,
                          "CoCreateInstance MbnConnectionManager failed. result = 0x80004005."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, EveryOperationOfAnUninitialisedManagerFailsAtOnce) {
    int32_t mode = 7;
    // Set by hand to show that a close clears the flag even though it fails for want of an
    // initialised manager.
    CVelmora::GetInstance()->m_device_service_opened = true;
    // The id is not a real one. That does not matter, because the initialisation check comes
    // before it is looked up.
    EXPECT_FALSE(m_manager->QuerySupportExtendedMBIM("{x}"));
    EXPECT_EQ(m_manager->OpenDeviceServices("{x}"), -1);
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    EXPECT_EQ(m_manager->SetMbimCfun(), -1);
    EXPECT_EQ(m_manager->CloseDeviceServices(), -1);
    EXPECT_FALSE(CVelmora::GetInstance()->m_device_service_opened);
    EXPECT_EQ(mode, 7);
    for (const char* line :
         {"m_init_flag == false. QuerySupportExtendedMBIM return",
          "m_init_flag == false. OpenDeviceServices return", "m_init_flag == false. GetMbimCfun return",
          "m_init_flag == false. SetMbimCfun return", "m_init_flag == false. CloseDeviceServices return"}) {
        EXPECT_TRUE(m_log->Has(line)) << line;
    }
}

TEST_F(ManagerTest, AnInterfaceWithoutTheVendorServiceIsNotSupported) {
    sim::MbimParams params;
    params.vendor_service = false;
    Modem modem(params);
    ASSERT_TRUE(modem.WaitUp());
    ASSERT_EQ(m_manager->Init(), 0);
    EXPECT_FALSE(m_manager->QuerySupportExtendedMBIM(modem.id));
    EXPECT_FALSE(m_manager->QuerySupportExtendedMBIM("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_TRUE(m_log->Has("EnumerateDeviceServices success!"));
    // Both refusals, one for an interface without the service and one for an unknown id, still run
    // to the end of the function and write its exit line.
    EXPECT_EQ(m_log->Count("h : - CTarvellMbimManager::QuerySupportExtendedMBIM"), 2u);
    EXPECT_EQ(m_manager->OpenDeviceServices(modem.id), -1);
    // 0x80070490 is the Windows result for an element that was not found.
    EXPECT_TRUE(m_log->Has("GetDeviceService failed. result = 0x80070490"));
}

TEST_F(ManagerTest, OpeningInLowPowerFailsBeforeItsTimeLimitAndPostsARetry) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    ASSERT_EQ(m_manager->Init(), 0);
    ASSERT_TRUE(plat::mbn::SetLowPower(modem.id, true));
    (void)TakeMessages();
    // The open fails through its completion, which carries an error, and not by running out of
    // time. The check on the log below tells the two apart.
    EXPECT_EQ(m_manager->OpenDeviceServices(modem.id), -1);
    EXPECT_FALSE(m_log->Has("OpenCommandSession time out"));
    plat::com::WaitMtaIdle();  // the completion has been routed
    EXPECT_TRUE(m_log->Has("error 0x8034002f! push a 0x13 msg."));
    // Messages posted earlier were taken before the open, so a 0x13 found here comes from the
    // failed completion.
    std::vector<int> messages = TakeMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), 0x13), messages.end());
}

TEST_F(ManagerTest, AnUnansweredQueryTimesOut) {
    Modem modem;
    OpenSession(modem);
    // The modem gives no answer at all, so the wait runs to its limit. The caller's variable must
    // keep its 9, and no exit line is written.
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kDrop, sim::mbim::kCommandTypeQuery));
    int32_t mode = 9;
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    EXPECT_EQ(mode, 9);
    EXPECT_TRUE(m_log->Has("QueryCommand GetMbimCfun ERROR. Time Out!"));
    EXPECT_EQ(m_log->Count("h : - CTarvellMbimManager::GetMbimCfun"), 0u);
}

TEST_F(ManagerTest, AFailedQueryCompletionEndsNoWait) {
    Modem modem;
    OpenSession(modem);
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kFail, sim::mbim::kCommandTypeQuery));
    int32_t mode = 9;
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    // A completion with an error status does not wake the waiting caller. The query therefore ends
    // as a timeout, just as it does when no answer comes.
    EXPECT_TRUE(m_log->Has("QueryCommand GetMbimCfun ERROR. Time Out!"));
}

// An answer too short to hold a level, which takes four bytes: the cases have none, one and three.
struct ShortAnswerCase {
    const char* name;
    std::vector<uint8_t> answer;
};

// Cases print as their names in test listings.
void PrintTo(const ShortAnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortAnswerTest : public ManagerTest, public ::testing::WithParamInterface<ShortAnswerCase> {};

TEST_P(ShortAnswerTest, AnAnswerShorterThanALevelIsNoLevel) {
    Modem modem;
    OpenSession(modem);
    sim::MbimFault fault = Fault(sim::MbimFault::Action::kReplace, sim::mbim::kCommandTypeQuery);
    // Status 0 makes the completion a success, so only the length of the answer is wrong.
    fault.status = 0;
    fault.information = GetParam().answer;
    modem.fn.InjectFault(fault);
    int32_t mode = 9;
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    EXPECT_EQ(mode, 9);
    EXPECT_TRUE(m_log->Has("QueryCommand GetMbimCfun ERROR. answer holds no level"));
    // Unlike a failed completion, a short answer ends the wait at once and is reported under its
    // own message.
    EXPECT_FALSE(m_log->Has("QueryCommand GetMbimCfun ERROR. Time Out!"));
}

INSTANTIATE_TEST_SUITE_P(Answers, ShortAnswerTest,
                         ::testing::Values(ShortAnswerCase{"Empty", {}}, ShortAnswerCase{"OneByte", {1}},
                                           ShortAnswerCase{"ThreeBytes", {1, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, ALateSetCompletionDoesNotCompleteTheNextSet) {
    Modem modem;
    OpenSession(modem);
    // The first set is answered (with success) 1 s after its 2 s wait has ended; the second set is
    // refused, and its wait is still running when the late success arrives.
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kDelay, sim::mbim::kCommandTypeSet, 3000));
    // The first wait ends at 2 s. The second set starts then and waits until about 4 s, so the
    // success delayed to 3 s falls into its wait. If completions were not matched to their
    // requests, the second call would return 0.
    EXPECT_EQ(m_manager->SetMbimCfun(), -1);
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kFail, sim::mbim::kCommandTypeSet));
    EXPECT_EQ(m_manager->SetMbimCfun(), -1);
    EXPECT_TRUE(m_log->Has("set command complete. status=0x00000000"));  // the late one came during the wait
}

TEST_F(ManagerTest, ASupportedCommandsCompletionIsNotReadAsALevel) {
    Modem modem;
    OpenSession(modem);
    // A supported-commands completion (command 1 listed) arrives while the query waits.
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kDelay, sim::mbim::kCommandTypeQuery, 1000));
    // Plays a second client of the same modem with COM objects of its own. It asks for the
    // supported commands about 300 ms into the query, well before the level arrives at 1000 ms.
    std::thread other([&] {
        IMbnDeviceServicesManager* manager = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MbnDeviceServicesManager, nullptr, CLSCTX_ALL,
                                   IID_IMbnDeviceServicesManager, reinterpret_cast<void**>(&manager)),
                  S_OK);
        // Allocates room for the id's characters, and the loop then widens them one by one. This
        // suits an id made of plain ASCII, such as a braced GUID.
        BSTR id = SysAllocStringLen(nullptr, static_cast<UINT>(modem.id.size()));
        for (size_t i = 0; i < modem.id.size(); ++i) {
            id[i] = static_cast<WCHAR>(modem.id[i]);
        }
        IMbnDeviceServicesContext* context = nullptr;
        IMbnDeviceService* service = nullptr;
        BSTR vendor = SysAllocString(u"{84604960-8059-1605-65DC-ADEFABAAED27}");
        ASSERT_EQ(manager->GetDeviceServicesContext(id, &context), S_OK);
        ASSERT_EQ(context->GetDeviceService(vendor, &service), S_OK);
        plat::clock::SleepFor(300 * plat::clock::kTicksPerMillisecond);
        ULONG request = 0;
        EXPECT_EQ(service->QuerySupportedCommands(&request), S_OK);
        // The service is held for a while after the request, so that its completion can arrive
        // before the objects are released.
        plat::clock::SleepFor(300 * plat::clock::kTicksPerMillisecond);
        service->Release();
        context->Release();
        manager->Release();
        SysFreeString(vendor);
        SysFreeString(id);
    });
    int32_t mode = -1;
    // A check that does not return on failure is used here, because leaving the test before the
    // join would destroy a running thread and end the process.
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), 0);
    other.join();
    // Command 1, read as a level by mistake, would have given 1 and not the radio-off level.
    EXPECT_EQ(mode, static_cast<int32_t>(sim::mbim::kLevelRadioOff));
    EXPECT_TRUE(m_log->Has("h : + CTarvellMbimManager::GetMbimCfun"));
}

TEST_F(ManagerTest, ACloseDuringAQueryLeavesTheQueryItsService) {
    Modem modem;
    OpenSession(modem);
    modem.fn.InjectFault(Fault(sim::MbimFault::Action::kDelay, sim::mbim::kCommandTypeQuery, 500));
    std::thread power([&] {
        plat::clock::SleepFor(100 * plat::clock::kTicksPerMillisecond);
        EXPECT_EQ(m_manager->CloseDeviceServices(), 0);  // as the power thread does on suspend
    });
    int32_t mode = -1;
    // The result is stored and checked after the join, so the thread has ended whatever the
    // outcome.
    int result = m_manager->GetMbimCfun(&mode);
    power.join();
    // The close comes about 100 ms into a query whose answer is due at 500 ms. Either outcome is
    // accepted; what counts is that the query can finish while the service is being dropped.
    EXPECT_TRUE(result == 0 || result == -1) << result;
    // The service is gone now; the next operations say so.
    EXPECT_EQ(m_manager->SetMbimCfun(), -1);
    EXPECT_TRUE(m_log->Has("m_device_service == nullptr. SetMbimCfun return"));
}

TEST_F(ManagerTest, CloseWithoutAServiceDropsTheContext) {
    Modem modem;
    ASSERT_TRUE(modem.WaitUp());
    ASSERT_EQ(m_manager->Init(), 0);
    ASSERT_TRUE(m_manager->QuerySupportExtendedMBIM(modem.id));
    // No session was opened, so the flag is set by hand. The close must still succeed and clear
    // it.
    CVelmora::GetInstance()->m_device_service_opened = true;
    EXPECT_EQ(m_manager->CloseDeviceServices(), 0);
    EXPECT_FALSE(CVelmora::GetInstance()->m_device_service_opened);
    EXPECT_TRUE(m_log->Has("m_device_service == nullptr. no need to close command session."));
}

TEST_F(ManagerTest, CloseEndsTheSession) {
    Modem modem;
    OpenSession(modem);
    EXPECT_EQ(m_manager->CloseDeviceServices(), 0);
    EXPECT_TRUE(m_log->Has("CloseCommandSession result = 0x00000000."));
    // The close call returns before its completion arrives, so this line is waited for while the
    // one above can be read directly.
    EXPECT_TRUE(m_log->WaitFor("close command session complete. result = 0x00000000."));
    int32_t mode = -1;
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    EXPECT_TRUE(m_log->Has("m_device_service == nullptr. GetMbimCfun return"));
}

TEST_F(ManagerTest, UnInitDropsTheSessionSoThatTheNextPassOpensANewOne) {
    Modem modem;
    OpenSession(modem);
    CVelmora::GetInstance()->m_device_service_opened = true;
    m_manager->UnInit();
    EXPECT_FALSE(CVelmora::GetInstance()->m_device_service_opened);
    ASSERT_EQ(m_manager->Init(), 0);
    int32_t mode = -1;
    // Init alone does not bring the old session back: the level can be read again only after
    // OpenDeviceServices.
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), -1);
    EXPECT_TRUE(m_log->Has("m_device_service == nullptr. GetMbimCfun return"));
    ASSERT_EQ(m_manager->OpenDeviceServices(modem.id), 0);
    EXPECT_EQ(m_manager->GetMbimCfun(&mode), 0);
}

TEST_F(ManagerTest, InitAgainOnAnotherThreadRegistersTheSameSinksAgain) {
    sim::MbimParams params;
    params.open_done_event = false;  // the only open-done event is the one indicated below
    Modem modem(params);
    ASSERT_TRUE(modem.WaitUp());
    ASSERT_EQ(m_manager->Init(), 0);
    m_manager->UnInit();
    // The thread is joined at once, so the registrations are made from a thread that no longer
    // exists when the event is indicated.
    std::thread([&] { EXPECT_EQ(m_manager->Init(), 0); }).join();
    plat::com::WaitMtaIdle();
    (void)TakeMessages();
    modem.fn.IndicateOpenDone();
    EXPECT_TRUE(m_log->WaitFor("CTarvellMbimManager open done ind!"));
    // A second registration would log its own line, so delivery has to be finished before the
    // lines are counted.
    plat::com::WaitMtaIdle();
    EXPECT_EQ(m_log->Count("CTarvellMbimManager open done ind!"), 1u);  // one registration, not two
}

}  // namespace
