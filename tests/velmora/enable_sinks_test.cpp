// The event sinks and the observer list: COM identity and reference counts, the record each handler
// builds, the handlers' own lines and state names, the device-services counters, and the hand-over to
// observers (duplicates, detach, an observer that throws).
#include <stdexcept>

#include "enable_support.h"
#include "event_sinks.h"

namespace {

using enabletest::EnableTest;
using enabletest::FakeConnection;
using enabletest::FakeInterface;
using enabletest::FakeRegistration;

// Copies every record it receives.
class Recorder : public MbnObserver {
  public:
    // The text is held by value, but object and payload are plain addresses with no reference
    // taken. Tests may compare them with what they passed in, but must not use them to reach the
    // object once its owner may have released it.
    struct Copy {
        int32_t source, code, state, index;
        IUnknown* object;
        std::string id;
        SAFEARRAY* payload;
        uint32_t request, event;
        int32_t status;
        size_t lines_before;  // lines the log had captured when the record arrived
    };
    // Without a log, lines_before stays 0 in each record.
    explicit Recorder(enabletest::LogCapture* log = nullptr, bool throws = false)
        : m_log(log), m_throws(throws) {}
    // The record is stored before the throw, so a throwing recorder still counts the deliveries it
    // got. With a log attached, Lines() first writes a sync marker, so each record then adds one
    // line to the captured log.
    void update(MbnSubject*, MbnEventInfo* info) override {
        records.push_back({info->event_source, info->event_code, info->interface_state, info->event_index,
                           info->mbn_object, info->interface_id, info->payload, info->request_id,
                           info->event_id, info->completion_status, m_log ? m_log->Lines().size() : 0});
        if (m_throws) {
            throw std::runtime_error("observer failed");
        }
    }
    std::vector<Copy> records;

  private:
    // Borrowed, not owned: the capture must outlive the recorder's last update.
    enabletest::LogCapture* m_log;
    bool m_throws;
};

// A new sink starts with a count of zero, so the AddRef here gives the caller the one reference it
// must later Release. The sink deletes itself when that count returns to zero, so the tests never
// use delete.
template <typename Sink>
Sink* NewSink() {
    Sink* sink = new Sink();
    sink->AddRef();
    return sink;
}

using SinksTest = EnableTest;

TEST_F(SinksTest, QueryInterfaceAnswersOnlyIUnknownAndTheSinksOwnEventInterface) {
    struct Case {
        IUnknown* sink;
        IID own;
    };
    auto* a = NewSink<CInterfaceEventsSink>();
    auto* b = NewSink<CInterfaceManagerEventsSink>();
    auto* c = NewSink<CDeviceServicesSink>();
    auto* d = NewSink<CConnectionEventsSink>();
    auto* e = NewSink<CRegistrationEventsSink>();
    // Pairs each sink with the one event interface it may answer to. The loops below take the
    // foreign interfaces from the full list by leaving out this one.
    const Case cases[] = {{a, IID_IMbnInterfaceEvents},
                          {b, IID_IMbnInterfaceManagerEvents},
                          {c, IID_IMbnDeviceServicesEvents},
                          {d, IID_IMbnConnectionEvents},
                          {e, IID_IMbnRegistrationEvents}};
    const IID all[] = {IID_IMbnInterfaceEvents, IID_IMbnInterfaceManagerEvents, IID_IMbnDeviceServicesEvents,
                       IID_IMbnConnectionEvents, IID_IMbnRegistrationEvents};
    for (const Case& k : cases) {
        for (const IID& iid : {IID_IUnknown, k.own}) {
            void* out = nullptr;
            // NewSink left the count at 1 and a successful query raises it to 2, so the Release
            // below must report 1. Any other number means that QueryInterface forgot its AddRef or
            // made too many.
            EXPECT_EQ(k.sink->QueryInterface(iid, &out), S_OK);
            EXPECT_EQ(out, static_cast<void*>(k.sink));
            EXPECT_EQ(k.sink->Release(), 1u);  // the reference QueryInterface added
        }
        for (const IID& iid : all) {
            if (IsEqualIID(iid, k.own)) {
                continue;
            }
            // Starts as a non-null value so that a refusal which leaves the out parameter
            // untouched is caught; the sink has to write null itself.
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(k.sink->QueryInterface(iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
        void* out = reinterpret_cast<void*>(1);
        // An interface that none of the sinks implements, to check refusal beyond the five event
        // interfaces.
        EXPECT_EQ(k.sink->QueryInterface(IID_IMbnInterfaceManager, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // Runs as a separate last loop because the final Release destroys the sink, and the pointers
    // in the table dangle from then on. The count goes 1, 2, 1, 0, which also shows that the
    // refused queries above left no reference behind.
    for (const Case& k : cases) {
        EXPECT_EQ(k.sink->AddRef(), 2u);
        EXPECT_EQ(k.sink->Release(), 1u);
        EXPECT_EQ(k.sink->Release(), 0u);  // destroyed here, once (the sanitizers see a second time)
    }
}

// One handler call and the record it must hand over.
struct RecordCase {
    const char* name;
    // Receives all three pointers whether or not the handler takes them; a row ignores those it
    // does not need.
    std::function<void(IUnknown* sink, IUnknown* object, SAFEARRAY* payload)> call;
    // These defaults are expectations too: a row that stops early still demands zero for each
    // number it leaves out.
    int32_t source = 0, code = 0, index = 0;
    bool object_is_null = false;  // the interface-state change carries no object
    bool has_payload = false;
    uint32_t request = 0, event = 0;
    int32_t status = 0;
};

// Each row gets a fresh sink and recorder, fires one handler and compares the single record that
// results. The interface state and identifier are not compared here; the next test covers them for
// the handler that carries them.
TEST_F(SinksTest, EveryHandlerHandsOverItsRecord) {
    FakeInterface interface;
    FakeRegistration registration;
    FakeConnection connection;
    enabletest::FakeDeviceService service;
    // These helpers go down from IUnknown through the event interface to the concrete sink. A
    // static_cast is not checked at run time, so a row may only use the helper that fits its
    // source number, as the switch below creates the sink from that number.
    auto ifs = [](IUnknown* s) {
        return static_cast<CInterfaceEventsSink*>(static_cast<IMbnInterfaceEvents*>(s));
    };
    auto ims = [](IUnknown* s) {
        return static_cast<CInterfaceManagerEventsSink*>(static_cast<IMbnInterfaceManagerEvents*>(s));
    };
    auto dss = [](IUnknown* s) {
        return static_cast<CDeviceServicesSink*>(static_cast<IMbnDeviceServicesEvents*>(s));
    };
    auto cs = [](IUnknown* s) {
        return static_cast<CConnectionEventsSink*>(static_cast<IMbnConnectionEvents*>(s));
    };
    auto rs = [](IUnknown* s) {
        return static_cast<CRegistrationEventsSink*>(static_cast<IMbnRegistrationEvents*>(s));
    };
    auto svc = [](IUnknown* o) { return static_cast<IMbnDeviceService*>(o); };
    auto itf = [](IUnknown* o) { return static_cast<IMbnInterface*>(o); };
    auto reg = [](IUnknown* o) { return static_cast<IMbnRegistration*>(o); };
    auto con = [](IUnknown* o) { return static_cast<IMbnConnection*>(o); };
    // After the call, a row lists source, code, index, object_is_null, has_payload, request, event
    // and status. The "open" row passes E_FAIL and 12 and expects code 0, request 12 and status
    // E_FAIL. "scan" also passes 7 and E_FAIL but stops at index 7, so its request and status must
    // stay 0: these handlers do not hand over their completion values. "supported" and "query"
    // share code 3, and the command number 99 appears in no expected field.
    const RecordCase cases[] = {
        {"capability", [&](auto s, auto o, auto) { ifs(s)->OnInterfaceCapabilityAvailable(itf(o)); }, 4, 0,
         0},
        {"subscriber", [&](auto s, auto o, auto) { ifs(s)->OnSubscriberInformationChange(itf(o)); }, 4, 0, 1},
        {"ready", [&](auto s, auto o, auto) { ifs(s)->OnReadyStateChange(itf(o)); }, 4, 0, 2},
        {"emergency", [&](auto s, auto o, auto) { ifs(s)->OnEmergencyModeChange(itf(o)); }, 4, 0, 3},
        {"home", [&](auto s, auto o, auto) { ifs(s)->OnHomeProviderAvailable(itf(o)); }, 4, 0, 4},
        {"preferred", [&](auto s, auto o, auto) { ifs(s)->OnPreferredProvidersChange(itf(o)); }, 4, 0, 5},
        {"set preferred",
         [&](auto s, auto o, auto) { ifs(s)->OnSetPreferredProvidersComplete(itf(o), 7, E_FAIL); }, 4, 0, 6},
        {"scan", [&](auto s, auto o, auto) { ifs(s)->OnScanNetworkComplete(itf(o), 7, E_FAIL); }, 4, 0, 7},
        {"arrival", [&](auto s, auto o, auto) { ims(s)->OnInterfaceArrival(itf(o)); }, 5, 0, 0},
        {"removal", [&](auto s, auto o, auto) { ims(s)->OnInterfaceRemoval(itf(o)); }, 5, 0, 1},
        {"supported",
         [&](auto s, auto o, auto p) { dss(s)->OnQuerySupportedCommandsComplete(svc(o), p, S_OK, 11); }, 13,
         3, 0, false, true, 11, 0, S_OK},
        {"open", [&](auto s, auto o, auto) { dss(s)->OnOpenCommandSessionComplete(svc(o), E_FAIL, 12); }, 13,
         0, 0, false, false, 12, 0, E_FAIL},
        {"close", [&](auto s, auto o, auto) { dss(s)->OnCloseCommandSessionComplete(svc(o), S_OK, 13); }, 13,
         1, 0, false, false, 13, 0, S_OK},
        {"set", [&](auto s, auto o, auto p) { dss(s)->OnSetCommandComplete(svc(o), 99, p, S_OK, 14); }, 13, 2,
         0, false, true, 14, 0, S_OK},
        {"query", [&](auto s, auto o, auto p) { dss(s)->OnQueryCommandComplete(svc(o), 99, p, E_FAIL, 15); },
         13, 3, 0, false, true, 15, 0, E_FAIL},
        {"event", [&](auto s, auto o, auto p) { dss(s)->OnEventNotification(svc(o), 2, p); }, 13, 4, 0, false,
         true, 0, 2, 0},
        {"open data", [&](auto s, auto o, auto) { dss(s)->OnOpenDataSessionComplete(svc(o), S_OK, 16); }, 13,
         5, 0, false, false, 16, 0, S_OK},
        {"close data", [&](auto s, auto o, auto) { dss(s)->OnCloseDataSessionComplete(svc(o), S_OK, 17); },
         13, 6, 0, false, false, 17, 0, S_OK},
        {"write", [&](auto s, auto o, auto) { dss(s)->OnWriteDataComplete(svc(o), E_FAIL, 18); }, 13, 7, 0,
         false, false, 18, 0, E_FAIL},
        {"read", [&](auto s, auto o, auto p) { dss(s)->OnReadData(svc(o), p); }, 13, 8, 0, false, true},
        {"voice", [&](auto s, auto o, auto) { cs(s)->OnVoiceCallStateChange(con(o)); }, 1, 0, 0},
        {"register mode", [&](auto s, auto o, auto) { rs(s)->OnRegisterModeAvailable(reg(o)); }, 9, 0, 0},
        {"register state", [&](auto s, auto o, auto) { rs(s)->OnRegisterStateChange(reg(o)); }, 9, 0, 1},
        {"packet service", [&](auto s, auto o, auto) { rs(s)->OnPacketServiceStateChange(reg(o)); }, 9, 0, 2},
        {"set register mode",
         [&](auto s, auto o, auto) { rs(s)->OnSetRegisterModeComplete(reg(o), 7, E_FAIL); }, 9, 0, 3},
    };

    // One array serves all rows and is destroyed only after the loop, so a handler must neither
    // free nor replace it. Rows without has_payload expect null even though the array is offered
    // to them as well.
    SAFEARRAY* payload = SafeArrayCreateVector(VT_UI1, 0, 4);
    for (const RecordCase& k : cases) {
        SCOPED_TRACE(k.name);
        IUnknown* sink = nullptr;
        IUnknown* object = nullptr;
        MbnSubject* subject = nullptr;
        // The source number selects the sink, its subject side and the matching fake object. A row
        // with a new source needs its own case, since subject would otherwise still be null when
        // Attach is called on it.
        switch (k.source) {
            case 4:
                sink = static_cast<IMbnInterfaceEvents*>(NewSink<CInterfaceEventsSink>());
                subject = ifs(sink);
                object = &interface;
                break;
            case 5:
                sink = static_cast<IMbnInterfaceManagerEvents*>(NewSink<CInterfaceManagerEventsSink>());
                subject = ims(sink);
                object = &interface;
                break;
            case 13:
                sink = static_cast<IMbnDeviceServicesEvents*>(NewSink<CDeviceServicesSink>());
                subject = dss(sink);
                object = &service;
                break;
            case 1:
                sink = static_cast<IMbnConnectionEvents*>(NewSink<CConnectionEventsSink>());
                subject = cs(sink);
                object = &connection;
                break;
            case 9:
                sink = static_cast<IMbnRegistrationEvents*>(NewSink<CRegistrationEventsSink>());
                subject = rs(sink);
                object = &registration;
                break;
        }
        Recorder recorder;
        subject->Attach(&recorder);
        k.call(sink, object, payload);
        // Fatal on purpose, because the next line reads the first element.
        ASSERT_EQ(recorder.records.size(), 1u);
        const Recorder::Copy& r = recorder.records[0];
        EXPECT_EQ(r.source, k.source);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.index, k.index);
        EXPECT_EQ(r.object, k.object_is_null ? nullptr : object);
        EXPECT_EQ(r.payload, k.has_payload ? payload : nullptr);
        EXPECT_EQ(r.request, k.request);
        EXPECT_EQ(r.event, k.event);
        EXPECT_EQ(r.status, k.status);
        // Drops the only reference while the recorder is still in scope, so the sink never
        // outlives the observer it points to.
        sink->Release();
    }
    SafeArrayDestroy(payload);
}

TEST_F(SinksTest, InterfaceStateChangeCarriesTheIdentifierTextAndNoObject) {
    auto* sink = NewSink<CDeviceServicesSink>();
    Recorder recorder;
    sink->Attach(&recorder);
    BSTR id = SysAllocString(u"{0A1B2C3D-0000-4000-8000-00000000ABCD}");
    EXPECT_EQ(sink->OnInterfaceStateChange(id, MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL), S_OK);
    // Freed before the checks: the recorder has copied the text into its own string by then, so
    // the comparison does not depend on the handler's argument.
    SysFreeString(id);
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_EQ(recorder.records[0].code, DS_INTERFACE_STATE_CHANGE);
    EXPECT_EQ(recorder.records[0].object, nullptr);
    EXPECT_EQ(recorder.records[0].id, "{0A1B2C3D-0000-4000-8000-00000000ABCD}");
    // The removal value passed above arrives as its plain number, 1.
    EXPECT_EQ(recorder.records[0].state, 1);
    sink->Release();
}

struct StateLineCase {
    int32_t value;
    const char* line;
};

TEST_F(SinksTest, ReadyStateLinesNameTheStateOrDontCare) {
    // The gap matters: 3 and 4 give "Don't Care" while 5 has a name again, so the naming cannot be
    // reduced to an upper bound.
    const StateLineCase cases[] = {{0, "ready state change to MBN_READY_STATE_OFF"},
                                   {1, "ready state change to MBN_READY_STATE_INITIALIZED"},
                                   {2, "ready state change to MBN_READY_STATE_SIM_NOT_INSERTED"},
                                   {3, "ready state change to Don't Care"},
                                   {4, "ready state change to Don't Care"},
                                   {5, "ready state change to MBN_READY_STATE_NOT_ACTIVATED"},
                                   {6, "ready state change to Don't Care"}};
    auto* sink = NewSink<CInterfaceEventsSink>();
    for (const StateLineCase& k : cases) {
        // May live on the stack although the sink sees a COM object, since the fake's Release only
        // counts down and never frees.
        FakeInterface interface;
        interface.ready = static_cast<MBN_READY_STATE>(k.value);
        sink->OnReadyStateChange(&interface);
        EXPECT_TRUE(m_log->WaitFor(k.line)) << k.value;
    }
    sink->Release();
}

TEST_F(SinksTest, RegisterAndActivationStateLinesNameTheState) {
    // Samples both ends of the named range, 0 and 6, one value between them, and 7 as the first
    // value past it.
    const StateLineCase registers[] = {{0, "register state change to MBN_REGISTER_STATE_NONE"},
                                       {3, "register state change to MBN_REGISTER_STATE_HOME"},
                                       {6, "register state change to MBN_REGISTER_STATE_DENIED"},
                                       {7, "register state change to Don't Care"}};
    auto* rsink = NewSink<CRegistrationEventsSink>();
    for (const StateLineCase& k : registers) {
        FakeRegistration registration;
        registration.state = static_cast<MBN_REGISTER_STATE>(k.value);
        rsink->OnRegisterStateChange(&registration);
        EXPECT_TRUE(m_log->WaitFor(k.line)) << k.value;
    }
    rsink->Release();

    // What the line calls the provider name is the text that GetConnectionState returns along with
    // the state, here the fake's default profile "internet".
    const StateLineCase activations[] = {
        {1, "activation state = MBN_ACTIVATION_STATE_ACTIVATED. provider name = internet"},
        {4, "activation state = MBN_ACTIVATION_STATE_DEACTIVATING. provider name = internet"},
        {7, "activation state = Don't Care. provider name = internet"}};
    auto* csink = NewSink<CConnectionEventsSink>();
    Recorder recorder;
    csink->Attach(&recorder);
    for (const StateLineCase& k : activations) {
        FakeConnection connection;
        connection.state = static_cast<MBN_ACTIVATION_STATE>(k.value);
        csink->OnConnectStateChange(&connection);
        EXPECT_TRUE(m_log->WaitFor(k.line)) << k.value;
    }
    EXPECT_TRUE(recorder.records.empty());  // a connect-state change hands nothing over
    csink->Release();
}

// A handler's own line depends on the object answering with exactly S_OK, but its record does not:
// null, refusing and answering objects are all handed over.
TEST_F(SinksTest, OwnLinesAreReadOnlyFromAnObjectThatAnswersSOk) {
    auto* sink = NewSink<CInterfaceEventsSink>();
    Recorder recorder;
    sink->Attach(&recorder);
    sink->OnReadyStateChange(nullptr);  // no object: no line, still a record
    FakeInterface refusing;
    // SUCCEEDED(S_FALSE) is true, so a handler that tested with SUCCEEDED would log the values
    // below and fail the zero counts.
    refusing.result = S_FALSE;  // succeeded, but not S_OK
    sink->OnReadyStateChange(&refusing);
    sink->OnEmergencyModeChange(&refusing);
    FakeInterface answering;
    answering.emergency = VARIANT_TRUE;
    sink->OnEmergencyModeChange(&answering);
    sink->OnHomeProviderAvailable(&answering);
    // Two ready-state calls, two emergency calls and one home-provider call, so five records,
    // including the ones from the null and the refusing object.
    ASSERT_EQ(recorder.records.size(), 5u);
    EXPECT_EQ(recorder.records[0].object, nullptr);
    // The refusing object does hold the initialized state and an emergency flag of 0, so these two
    // lines would have appeared if the handlers had ignored the result.
    EXPECT_EQ(m_log->Count("ready state change to MBN_READY_STATE_INITIALIZED"), 0u);
    EXPECT_EQ(m_log->Count("InEmergencyMode = 0"), 0u);
    // VARIANT_TRUE is -1, not 1, and the line prints the raw number.
    EXPECT_EQ(m_log->Count("InEmergencyMode = -1"), 1u);
    EXPECT_TRUE(m_log->Has("HomeProviderAvailable. ID = 00101. State = 1. Name = Simnet"));
    // The entry and exit lines come in pairs for both ready-state calls, so they do not depend on
    // the object.
    EXPECT_EQ(m_log->Count("h : + CInterfaceEventsSink::OnReadyStateChange"), 2u);
    EXPECT_EQ(m_log->Count("h : - CInterfaceEventsSink::OnReadyStateChange"), 2u);
    sink->Release();
}

TEST_F(SinksTest, DeviceServicesHandlersWriteTheirLinesAndCountSuccesses) {
    auto* sink = NewSink<CDeviceServicesSink>();
    // Given the log so that each record notes how many lines had been captured when it arrived,
    // which the ordering check below needs.
    Recorder recorder(m_log.get());
    sink->Attach(&recorder);
    // The counters are static and keep what earlier tests in the process added, so the checks
    // compare with these starting values instead of fixed numbers.
    const uint32_t open = CDeviceServicesSink::s_open_session_count;
    const uint32_t close = CDeviceServicesSink::s_close_session_count;
    const uint32_t query = CDeviceServicesSink::s_query_command_count;

    // The top bit is set, so this is a failing HRESULT, and a failed completion must leave the
    // counter as it was.
    sink->OnOpenCommandSessionComplete(nullptr, static_cast<HRESULT>(0x8034002F), 1);
    EXPECT_EQ(CDeviceServicesSink::s_open_session_count, open);
    sink->OnOpenCommandSessionComplete(nullptr, S_OK, 2);
    EXPECT_EQ(CDeviceServicesSink::s_open_session_count, open + 1);
    // One failure and one success must raise the query counter by one, not two.
    sink->OnQueryCommandComplete(nullptr, 0, nullptr, E_FAIL, 3);
    sink->OnQueryCommandComplete(nullptr, 0, nullptr, S_OK, 4);
    EXPECT_EQ(CDeviceServicesSink::s_query_command_count, query + 1);
    sink->OnCloseCommandSessionComplete(nullptr, S_OK, 5);
    EXPECT_EQ(CDeviceServicesSink::s_close_session_count, close + 1);

    // The close line follows the hand-over to the observers.
    size_t closeLine = m_log->IndexOf("close command session complete. result = 0x00000000.");
    ASSERT_NE(closeLine, std::string::npos);
    // With 20 lines captured at the hand-over, indexes 0 to 19 are taken, so a close line written
    // afterwards has index 20 or higher.
    EXPECT_LE(recorder.records.back().lines_before, closeLine);

    sink->Detach(&recorder);  // its own look at the log writes marker lines
    // Lines() writes its marker before it copies, so this copy already contains its own. The next
    // Lines() adds exactly one more; a larger difference would mean that one of the two handlers
    // in between wrote a line.
    std::vector<std::string> before = m_log->Lines();
    sink->OnQuerySupportedCommandsComplete(nullptr, nullptr, S_OK, 6);
    sink->OnReadData(nullptr, nullptr);
    EXPECT_EQ(m_log->Lines().size(), before.size() + 1);  // only the sync marker of the first Lines()
    sink->OnWriteDataComplete(nullptr, S_OK, 7);
    // This handler writes its exit line without an entry line, unlike the ready-state handler, and
    // the two counts pin that down.
    EXPECT_EQ(m_log->Count("h : + CDeviceServicesSink::OnWriteDataComplete"), 0u);
    EXPECT_EQ(m_log->Count("h : - CDeviceServicesSink::OnWriteDataComplete"), 1u);
    sink->Release();
}

// Attach does not filter duplicates, while a single Detach removes every entry of that observer:
// the count is 2 after the first removal event and still 2 after the second.
TEST_F(SinksTest, AnObserverAttachedTwiceGetsEachRecordTwiceUntilDetached) {
    auto* sink = NewSink<CInterfaceManagerEventsSink>();
    Recorder recorder;
    sink->Attach(&recorder);
    sink->Attach(&recorder);
    sink->OnInterfaceRemoval(nullptr);
    EXPECT_EQ(recorder.records.size(), 2u);
    sink->Detach(&recorder);
    sink->OnInterfaceRemoval(nullptr);
    EXPECT_EQ(recorder.records.size(), 2u);
    sink->Release();
}

TEST_F(SinksTest, AThrowingObserverEndsTheHandOverOfThatRecordOnly) {
    auto* sink = NewSink<CRegistrationEventsSink>();
    Recorder thrower(nullptr, true);
    Recorder second;
    // The order matters: observers are called in the order they were attached, so the thrower has
    // to come first to show that the second one is skipped.
    sink->Attach(&thrower);
    sink->Attach(&second);
    FakeRegistration registration;
    // The exception is caught during the hand-over and never reaches the caller of the handler,
    // which still gets S_OK and, as checked below, still writes its exit line.
    EXPECT_EQ(sink->OnPacketServiceStateChange(&registration), S_OK);
    EXPECT_EQ(thrower.records.size(), 1u);
    EXPECT_TRUE(second.records.empty());
    EXPECT_EQ(m_log->Count("Notify exception."), 1u);
    EXPECT_EQ(m_log->Count("h : - CRegistrationEventsSink::OnPacketServiceStateChange"), 1u);
    EXPECT_EQ(sink->OnPacketServiceStateChange(&registration), S_OK);
    // The thrower stays attached after its exception; its count reaches 2 because it stores each
    // record before throwing.
    EXPECT_EQ(thrower.records.size(), 2u);  // the next record is handed over again
    sink->Release();
}

TEST_F(SinksTest, DeregisteringWithoutAPointFails) {
    // A null first argument has to be reported as false, whatever number comes with it.
    EXPECT_FALSE(tarvell_deresigter_sink(nullptr, 1));
}

}  // namespace
