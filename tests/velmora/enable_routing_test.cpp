// Event routing: every sink's records reach the manager's update, which sets the service object's
// flags and interface ID, writes its lines and posts the worker's messages, gated by a pending enable
// where the routing says so.
#include <functional>

#include "enable_support.h"
#include "mbim_manager.h"

namespace {

using enabletest::EnableTest;
using enabletest::FakeConnection;
using enabletest::FakeDeviceService;
using enabletest::FakeInterface;
using enabletest::FakeRegistration;

constexpr const char* kUpdate = "CTarvellMbimManager::update";

// Five sinks with the manager attached as their observer, as Init attaches it.
struct Sinks {
    // The member initialisers further down have already run when this body starts, so Subjects()
    // returns five created sinks.
    Sinks() {
        for (MbnSubject* subject : Subjects()) {
            subject->Attach(CTarvellMbimManager::GetInstance());
        }
    }
    // Gives back the one reference that Make took on each sink. The sinks are reference-counted,
    // so they are released and not deleted.
    ~Sinks() {
        interface->Release();
        manager->Release();
        services->Release();
        connection->Release();
        registration->Release();
    }
    // Converts the five sink types to their common base so that one loop can attach the manager to
    // them.
    std::vector<MbnSubject*> Subjects() { return {interface, manager, services, connection, registration}; }
    template <typename T>
    static T* Make() {
        // The sink is created on the heap because its lifetime follows its reference count. The
        // reference added here belongs to Sinks and keeps the object alive until the destructor.
        T* sink = new T();
        sink->AddRef();
        return sink;
    }
    CInterfaceEventsSink* interface = Make<CInterfaceEventsSink>();
    CInterfaceManagerEventsSink* manager = Make<CInterfaceManagerEventsSink>();
    CDeviceServicesSink* services = Make<CDeviceServicesSink>();
    CConnectionEventsSink* connection = Make<CConnectionEventsSink>();
    CRegistrationEventsSink* registration = Make<CRegistrationEventsSink>();
};

// Stand for the system objects passed along with the events. Each case gets a fresh set, so an ID,
// state or result changed by one event does not reach the next case.
struct Objects {
    FakeInterface interface;
    FakeRegistration registration;
    FakeConnection connection;
    FakeDeviceService service;
};

// Picks which one of the service object's three pending flags is set before the event; with kNone
// all three are clear.
enum Pending { kNone, kInterfaceArrived, kPowerResumed, kModemReset };

// `messages` is the exact list of posted messages, in order. `lines` must name every information
// line that update writes, because their number is compared too.
struct RouteCase {
    const char* name;
    Pending pending;
    std::function<void(Sinks&, Objects&)> event;
    std::vector<int> messages;
    std::vector<std::string> lines;  // lines of update, in any order
};

// Cases print as their names in test listings.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class RoutingTest : public EnableTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTest, RoutesTheEvent) {
    const RouteCase& k = GetParam();
    CVelmora* velmora = CVelmora::GetInstance();
    // All three flags are assigned in each case, not just the chosen one, because the service
    // object is a singleton and could still hold a flag from an earlier event.
    velmora->m_interface_arrived = k.pending == kInterfaceArrived;
    velmora->m_power_resumed = k.pending == kPowerResumed;
    velmora->m_modem_reset = k.pending == kModemReset;
    Sinks sinks;
    Objects objects;
    k.event(sinks, objects);
    // Compares the whole list, so an unexpected extra message fails the case just as a missing one
    // does.
    EXPECT_EQ(TakeMessages(), k.messages);
    // The information lines of update: all but the sinks' own lines and the capture's markers.
    const char* sinkLines[] = {"sync marker",
                               "ready state change",
                               "register state change",
                               "activation state",
                               "InEmergencyMode",
                               "HomeProviderAvailable",
                               "register mode available",
                               "close command session complete"};
    size_t updateLines = 0;
    for (const std::string& line : m_log->Lines()) {
        // Starts from the mark of an information line; one match with a sink's text then takes the
        // line out of the count.
        bool counted = line.find(" i :   ") != std::string::npos;
        for (const char* text : sinkLines) {
            counted = counted && line.find(text) == std::string::npos;
        }
        // Adds 1 for a counted line and 0 for another.
        updateLines += counted;
    }
    for (const std::string& line : k.lines) {
        EXPECT_TRUE(m_log->Has(line)) << line;
    }
    // The search above finds missing lines and this count finds surplus ones.
    // OpenInLowPowerRetries must give exactly 2, while ReadyStateAfterResume posts a message and
    // must give 0.
    EXPECT_EQ(updateLines, k.lines.size());
}

// Two groups show the gate. Ready-state, subscriber and registration events post 0x10 when a flag
// is set and do nothing without one. Arrivals, removals and the vendor events 1 and 2 post with no
// flag set, 0x11 for a removal and 0x10 for the others.
const RouteCase kRoutes[] = {
    {"ReadyStateWhileNothingPending",
     kNone,
     [](Sinks& s, Objects& o) { s.interface->OnReadyStateChange(&o.interface); },
     {},
     {}},
    {"ReadyStateAfterResume",
     kPowerResumed,
     [](Sinks& s, Objects& o) { s.interface->OnReadyStateChange(&o.interface); },
     {0x10},
     {}},
    {"SubscriberInformation",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) { s.interface->OnSubscriberInformationChange(&o.interface); },
     {0x10},
     {"SubscriberInformationChange"}},
    {"SubscriberInformationWhileNothingPending",
     kNone,
     [](Sinks& s, Objects& o) { s.interface->OnSubscriberInformationChange(&o.interface); },
     {},
     {}},
    {"EmergencyMode",
     kModemReset,
     [](Sinks& s, Objects& o) { s.interface->OnEmergencyModeChange(&o.interface); },
     {0x10},
     {"EmergencyModeChange"}},
    {"PreferredProviders",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) { s.interface->OnPreferredProvidersChange(&o.interface); },
     {0x10},
     {"PreferredProvidersChange"}},
    {"OtherInterfaceEventsDoNothing",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         // A pending enable is set on purpose: with kNone the silence could come from the gate,
         // whereas here it shows that these events are not routed at all.
         s.interface->OnInterfaceCapabilityAvailable(&o.interface);
         s.interface->OnHomeProviderAvailable(&o.interface);
         s.interface->OnSetPreferredProvidersComplete(&o.interface, 1, S_OK);
         s.interface->OnScanNetworkComplete(&o.interface, 1, S_OK);
     },
     {},
     {}},
    {"Arrival",
     kNone,
     [](Sinks& s, Objects& o) { s.manager->OnInterfaceArrival(&o.interface); },
     {0x10},
     {"interface manager arrival interface id = {5D5F3C4B-1A2B-4C3D-8E9F-0A1B2C3D4E5F}."}},
    {"ArrivalWithEmptyId",
     kNone,
     [](Sinks& s, Objects& o) {
         // An arrival is only useful with an ID, so an empty one ends the handling before the line
         // and the message. The two cases after this one expect the same for a failed read and a
         // null object.
         o.interface.id.clear();
         s.manager->OnInterfaceArrival(&o.interface);
     },
     {},
     {}},
    {"ArrivalWhoseIdCannotBeRead",
     kNone,
     [](Sinks& s, Objects& o) {
         o.interface.result = E_FAIL;
         s.manager->OnInterfaceArrival(&o.interface);
     },
     {},
     {}},
    {"ArrivalWithoutObject",
     kNone,
     [](Sinks& s, Objects&) { s.manager->OnInterfaceArrival(nullptr); },
     {},
     {}},
    {"RemovalWhileNothingPending",
     kNone,
     [](Sinks& s, Objects& o) { s.manager->OnInterfaceRemoval(&o.interface); },
     {0x11},
     {"interface manager removal."}},
    {"PacketServicePrintsTheRegisterState",
     kPowerResumed,
     [](Sinks& s, Objects& o) { s.registration->OnPacketServiceStateChange(&o.registration); },
     {0x10},
     {"PacketServiceStateChange = 3"}},
    {"RegisterState",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         // MBN_REGISTER_STATE_ROAMING has the value 4, which is the number in the expected line.
         // The packet-service case above prints 3, the state the fake registration starts with,
         // since update reads the register state for both events.
         o.registration.state = MBN_REGISTER_STATE_ROAMING;
         s.registration->OnRegisterStateChange(&o.registration);
     },
     {0x10},
     {"RegisterStateChange = 4"}},
    {"RegisterStateThatCannotBeReadPrintsZero",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         // A failed read only costs the state its value: the line shows 0 and the message is still
         // posted, unlike an arrival whose ID cannot be read.
         o.registration.result = E_FAIL;
         s.registration->OnRegisterStateChange(&o.registration);
     },
     {0x10},
     {"RegisterStateChange = 0"}},
    {"RegistrationWhileNothingPending",
     kNone,
     [](Sinks& s, Objects& o) {
         // Both registration events are sent in one case, so neither may write a line or post a
         // message while no enable is pending.
         s.registration->OnRegisterStateChange(&o.registration);
         s.registration->OnPacketServiceStateChange(&o.registration);
     },
     {},
     {}},
    {"OtherRegistrationEventsDoNothing",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         s.registration->OnRegisterModeAvailable(&o.registration);
         s.registration->OnSetRegisterModeComplete(&o.registration, 1, S_OK);
     },
     {},
     {}},
    {"ConnectionEventsDoNothing",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         // As with the other events that do nothing, a flag is set so that the gate cannot be the
         // reason for the silence.
         s.connection->OnVoiceCallStateChange(&o.connection);
         s.connection->OnConnectStateChange(&o.connection);
         s.connection->OnConnectComplete(&o.connection, 1, S_OK);
     },
     {},
     {}},
    {"OpenInLowPowerRetries",
     kNone,
     [](Sinks& s, Objects& o) {
         // The cast is needed because the literal does not fit a signed 32-bit HRESULT. This
         // status alone leads to message 0x13; the E_FAIL case below logs its status and posts
         // nothing.
         s.services->OnOpenCommandSessionComplete(&o.service, static_cast<HRESULT>(0x8034002F), 1);
     },
     {0x13},
     {"open command complete. status=0x8034002f", "error 0x8034002f! push a 0x13 msg."}},
    {"OpenSucceeded",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnOpenCommandSessionComplete(&o.service, S_OK, 1); },
     {},
     {"open command complete. status=0x00000000"}},
    {"OpenFailedOtherwise",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnOpenCommandSessionComplete(&o.service, E_FAIL, 1); },
     {},
     {"open command complete. status=0x80004005"}},
    {"SetCompletion",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnSetCommandComplete(&o.service, 1, nullptr, E_FAIL, 1); },
     {},
     {"set command complete. status=0x80004005"}},
    {"FailedQueryCompletion",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnQueryCommandComplete(&o.service, 1, nullptr, E_FAIL, 1); },
     {},
     {"query command complete. status=0x80004005"}},
    {"CloseCompletionWithNobodyWaiting",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnCloseCommandSessionComplete(&o.service, S_OK, 1); },
     {},
     {}},
    {"ModemReset",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnEventNotification(&o.service, 1, nullptr); },
     {0x10},
     {"CTarvellMbimManager modem reset ind!"}},
    {"OpenDone",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnEventNotification(&o.service, 2, nullptr); },
     {0x10},
     {"CTarvellMbimManager open done ind!"}},
    {"OtherVendorEvent",
     kNone,
     [](Sinks& s, Objects& o) { s.services->OnEventNotification(&o.service, 3, nullptr); },
     {},
     {}},
    {"DataSessionEventsDoNothing",
     kInterfaceArrived,
     [](Sinks& s, Objects& o) {
         // Four events share this case, so the empty expectations cover the sum of what they do.
         s.services->OnOpenDataSessionComplete(&o.service, S_OK, 1);
         s.services->OnCloseDataSessionComplete(&o.service, S_OK, 1);
         s.services->OnWriteDataComplete(&o.service, S_OK, 1);
         s.services->OnReadData(&o.service, nullptr);
     },
     {},
     {}},
    {"CapableInterfaceArrival",
     kNone,
     [](Sinks& s, Objects&) {
         // The caller owns the string and frees it once the call has returned, so a handler that
         // needs the ID later has to keep its own copy.
         BSTR id = SysAllocString(u"{5D5F3C4B-1A2B-4C3D-8E9F-0A1B2C3D4E5F}");
         s.services->OnInterfaceStateChange(id, MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL);
         SysFreeString(id);
     },
     {0x10},
     {"MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL"}},
    {"CapableInterfaceRemoval",
     kNone,
     [](Sinks& s, Objects&) {
         // The counterpart of the case above: the same ID with the removal state leads to 0x11
         // instead of 0x10.
         BSTR id = SysAllocString(u"{5D5F3C4B-1A2B-4C3D-8E9F-0A1B2C3D4E5F}");
         s.services->OnInterfaceStateChange(id, MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL);
         SysFreeString(id);
     },
     {0x11},
     {"MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL"}},
};

// The case names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Events, RoutingTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

using RoutingEffectsTest = EnableTest;

// Looks at the state behind the message: an arrival sets m_interface_arrived, one of the flags
// that open the gate for the ready-state and registration events.
TEST_F(RoutingEffectsTest, ArrivalStoresTheInterfaceAndMarksAnEnablePending) {
    Sinks sinks;
    FakeInterface interface;
    // Differs from the ID in the Arrival route, which the fake holds by default, so the check
    // below proves that this arrival's own ID was stored.
    interface.id = u"{11111111-2222-3333-4444-555555555555}";
    sinks.manager->OnInterfaceArrival(&interface);
    CVelmora* velmora = CVelmora::GetInstance();
    EXPECT_TRUE(velmora->m_interface_arrived);
    EXPECT_EQ(velmora->InterfaceId(), "{11111111-2222-3333-4444-555555555555}");
}

TEST_F(RoutingEffectsTest, AnIdentifierThatDoesNotFitIsNotStored) {
    Sinks sinks;
    CVelmora* velmora = CVelmora::GetInstance();
    // A known earlier value makes it visible if the rejected arrival clears the ID or stores a
    // shortened one.
    velmora->SetInterfaceId("{before}");
    FakeInterface interface;
    // MAX_PATH is 260, so 260 characters need 261 places with the terminating NUL, one more than a
    // buffer of that size holds.
    interface.id = std::u16string(MAX_PATH, u'A');
    sinks.manager->OnInterfaceArrival(&interface);
    EXPECT_FALSE(velmora->m_interface_arrived);
    EXPECT_EQ(velmora->InterfaceId(), "{before}");
    EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(RoutingEffectsTest, OnlyTheModemResetEventMarksAReset) {
    Sinks sinks;
    FakeDeviceService service;
    // Event 2 has to come first. Nothing in this test clears the flag, so after event 1 the check
    // for false could no longer hold.
    sinks.services->OnEventNotification(&service, 2, nullptr);
    EXPECT_FALSE(CVelmora::GetInstance()->m_modem_reset);
    sinks.services->OnEventNotification(&service, 1, nullptr);
    EXPECT_TRUE(CVelmora::GetInstance()->m_modem_reset);
}

TEST_F(RoutingEffectsTest, MessagesToAStoppedQueueAreDropped) {
    Sinks sinks;
    FakeInterface interface;
    // The queue is stopped only while the event runs. Starting it again before the messages are
    // taken shows that the removal was dropped and not held back for the restart.
    CVelmora::GetInstance()->m_work_queue.Stop();
    sinks.manager->OnInterfaceRemoval(&interface);
    CVelmora::GetInstance()->m_work_queue.Start();
    EXPECT_TRUE(TakeMessages().empty());
    // The line is written all the same, which proves that the event did reach update and that only
    // its message was lost.
    EXPECT_TRUE(m_log->Has("interface manager removal."));
}

}  // namespace
