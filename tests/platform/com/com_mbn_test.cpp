// The Mobile Broadband API against the module's MBIM function: arrival with the function's state,
// events on the MTA worker, the vendor service's query and set with their request IDs, late, lost
// and refused answers, low power, vendor events, removal with requests outstanding, fragmentation,
// and the socket channel.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "com_mbn_support.h"
#include "mbn_internal.h"

namespace {

// Accepts any HRESULT with the sign bit set, for calls where the test fixes only that they fail,
// not with which code.
#define EXPECT_FAILED(expr) EXPECT_TRUE(FAILED(expr))

using mbntest::Event;
using mbntest::kLongMs;
using mbntest::Le32;
using mbntest::MbnFixture;

// Codes starting 0x8007 wrap a Win32 error in their low 16 bits: 0x5B4 below is 1460, the time-out
// error. The casts are needed because the values exceed the largest positive HRESULT, a signed
// 32-bit type.
constexpr HRESULT kInvalidAccess = static_cast<HRESULT>(0x8007000Cu);
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);
constexpr HRESULT kDeviceNotAvailable = static_cast<HRESULT>(0x800710DFu);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139Fu);

// Widens char by char, which is right for ASCII only. That is enough for the braced GUID text of
// an interface ID.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Builds a zero-based byte array that the caller must destroy. An empty vector gives an array of
// no elements rather than null, which the service treats differently: null is an argument error.
// The copy is skipped when empty because data() may then be null.
SAFEARRAY* Bytes(const std::vector<uint8_t>& b) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
    if (!b.empty()) {
        std::memcpy(psa->pvData, b.data(), b.size());
    }
    return psa;
}

// Sends a query or set of the vendor command 1 and returns its request ID.
ULONG Cfun(IMbnDeviceService* service, bool set, const std::vector<uint8_t>& payload = {}) {
    // The array is destroyed as soon as the call returns, while the answer is still to come, so
    // the service must have taken the bytes by then.
    SAFEARRAY* data = Bytes(payload);
    ULONG request = 0;
    const HRESULT hr =
        set ? service->SetCommand(1, data, &request) : service->QueryCommand(1, data, &request);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(SafeArrayDestroy(data), S_OK);
    EXPECT_NE(request, 0u);
    return request;
}

// Fills in only what every fault needs. A caller that delays or refuses sets delay_ms or status on
// the result before injecting it.
sim::MbimFault Fault(sim::MbimFault::Action action, uint32_t command_type) {
    sim::MbimFault f;
    f.action = action;
    f.command_type = command_type;
    return f;
}

// Follows one attach from the events to the getters, checking that the state the events announce
// can be read back through the interface and its registration side.
TEST_F(MbnFixture, InterfaceArrivesOnTheMtaWorkerWithTheFunctionsState) {
    const std::string id = Attach();
    auto arrival = recorder_.Wait("Arrival");
    ASSERT_TRUE(arrival);
    EXPECT_TRUE(arrival->on_worker);
    // The callback must not run on the thread that called Attach, so this compares thread IDs as
    // well as the recorder's own worker flag.
    EXPECT_NE(arrival->thread, std::this_thread::get_id());
    auto state = recorder_.Wait("InterfaceState");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->id, static_cast<ULONG>(MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL));
    EXPECT_EQ(state->interface_id, Wide(id));

    IMbnInterface* mbn = nullptr;
    ASSERT_EQ(interfaces_->GetInterface(Wide(id).c_str(), &mbn), S_OK);
    // The lookup must hand out the very object that the arrival event carried, so the pointers are
    // compared by address.
    EXPECT_EQ(static_cast<IUnknown*>(mbn), arrival->object);
    BSTR got = nullptr;
    ASSERT_EQ(mbn->get_InterfaceID(&got), S_OK);
    EXPECT_EQ(std::u16string(got), Wide(id));
    SysFreeString(got);

    // The out variables in this test start at values other than the expected ones, so a getter
    // that returned S_OK without writing would be caught.
    MBN_READY_STATE ready = MBN_READY_STATE_OFF;
    EXPECT_EQ(mbn->GetReadyState(&ready), S_OK);
    EXPECT_EQ(ready, MBN_READY_STATE_INITIALIZED);
    VARIANT_BOOL emergency = VARIANT_TRUE;
    EXPECT_EQ(mbn->InEmergencyMode(&emergency), S_OK);
    EXPECT_EQ(emergency, VARIANT_FALSE);
    MBN_PROVIDER home{};
    ASSERT_EQ(mbn->GetHomeProvider(&home), S_OK);
    EXPECT_EQ(std::u16string(home.providerID), u"00101");
    EXPECT_EQ(std::u16string(home.providerName), u"Simnet");
    SysFreeString(home.providerID);
    SysFreeString(home.providerName);

    IMbnRegistration* registration = nullptr;
    // QueryInterface adds a reference of its own, so registration and mbn are each released below.
    ASSERT_EQ(mbn->QueryInterface(IID_IMbnRegistration, reinterpret_cast<void**>(&registration)), S_OK);
    MBN_REGISTER_STATE reg = MBN_REGISTER_STATE_NONE;
    EXPECT_EQ(registration->GetRegisterState(&reg), S_OK);
    EXPECT_EQ(reg, MBN_REGISTER_STATE_DEREGISTERED);  // the radio is off at power-on
    MBN_REGISTER_MODE mode = MBN_REGISTER_MODE_NONE;
    EXPECT_EQ(registration->GetRegisterMode(&mode), S_OK);
    EXPECT_EQ(mode, MBN_REGISTER_MODE_AUTOMATIC);
    registration->Release();
    mbn->Release();

    EXPECT_TRUE(recorder_.Wait("RegisterMode"));
    EXPECT_TRUE(recorder_.Wait("HomeProvider"));
}

TEST_F(MbnFixture, StatesOutsideTheEnumerationsReadAsTheirUnknownValues) {
    const std::string id = Attach();
    ASSERT_TRUE(recorder_.Wait("Arrival"));
    IMbnInterface* mbn = nullptr;
    ASSERT_EQ(interfaces_->GetInterface(Wide(id).c_str(), &mbn), S_OK);
    IMbnRegistration* registration = nullptr;
    ASSERT_EQ(mbn->QueryInterface(IID_IMbnRegistration, reinterpret_cast<void**>(&registration)), S_OK);

    // Numbers no enumeration has (a cast of them into one is undefined and stops the sanitizer build).
    std::vector<uint8_t> info(48, 0);
    // Writes a little-endian number in place: 0x12345678 at offset 4 becomes 78 56 34 12 in bytes
    // 4 to 7. The offset plus four must stay within the 48 bytes.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            info[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    put(4, 0x12345678);  // register state
    put(8, 99);          // register mode
    // An indication as the function sends it: message and fragment headers, service, CID, information.
    auto indicate = [&](uint32_t cid, const std::vector<uint8_t>& information) {
        std::vector<uint8_t> m;
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                m.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        };
        u32(sim::mbim::kIndicateStatusMsg);
        // The 44 bytes are the message header (12), the fragment header (8), the service UUID
        // (16), the CID (4) and the information length (4). With the 48-byte register state the
        // total is 92.
        u32(static_cast<uint32_t>(44 + information.size()));
        u32(0);  // transaction ID
        u32(1);  // total fragments
        u32(0);  // this fragment
        m.insert(m.end(), sim::mbim::kUuidBasicConnect.begin(), sim::mbim::kUuidBasicConnect.end());
        u32(cid);
        u32(static_cast<uint32_t>(information.size()));
        m.insert(m.end(), information.begin(), information.end());
        std::lock_guard lock(modem_->pump);
        // The message enters at the channel, not through the simulated function, so the test
        // chooses each byte and the function's own state stays as it was.
        modem_->channel->FromDevice(std::move(m));
    };
    // Attaching has already recorded events of these names. Without the clear, the waits below
    // could be met by an old one before the odd values arrive.
    recorder_.Clear();
    indicate(sim::mbim::kCidRegisterState, info);
    ASSERT_TRUE(recorder_.Wait("RegisterState"));
    // Starting from a valid state shows that NONE was written by the getter and is not left over.
    MBN_REGISTER_STATE reg = MBN_REGISTER_STATE_HOME;
    EXPECT_EQ(registration->GetRegisterState(&reg), S_OK);
    EXPECT_EQ(reg, MBN_REGISTER_STATE_NONE);
    MBN_REGISTER_MODE mode = MBN_REGISTER_MODE_AUTOMATIC;
    EXPECT_EQ(registration->GetRegisterMode(&mode), S_OK);
    EXPECT_EQ(mode, MBN_REGISTER_MODE_NONE);

    std::vector<uint8_t> ready(28, 0);
    ready[0] = 0x40;  // ready state 64
    indicate(sim::mbim::kCidSubscriberReadyStatus, ready);
    ASSERT_TRUE(recorder_.Wait("ReadyState"));
    MBN_READY_STATE state = MBN_READY_STATE_INITIALIZED;
    EXPECT_EQ(mbn->GetReadyState(&state), S_OK);
    EXPECT_EQ(state, MBN_READY_STATE_FAILURE);  // no unknown ready state: one the device cannot be used in
    registration->Release();
    mbn->Release();
}

TEST_F(MbnFixture, UnknownInterfaceIsNotFound) {
    (void)Attach();
    // A junk pointer that is never dereferenced: the failing call has to overwrite it with null,
    // so a caller cannot mistake it for an object.
    IMbnInterface* mbn = reinterpret_cast<IMbnInterface*>(1);
    EXPECT_FAILED(interfaces_->GetInterface(u"{00000000-0000-0000-0000-000000000001}", &mbn));
    EXPECT_EQ(mbn, nullptr);
    EXPECT_FAILED(interfaces_->GetInterface(u"not a guid", &mbn));
    IMbnDeviceServicesContext* context = nullptr;
    BSTR other = SysAllocString(u"{00000000-0000-0000-0000-000000000001}");
    EXPECT_FAILED(services_->GetDeviceServicesContext(other, &context));
    EXPECT_EQ(context, nullptr);
    SysFreeString(other);
}

TEST_F(MbnFixture, EnumeratesTheModemsServicesAsBracedUpperCaseIds) {
    const std::string id = Attach();
    IMbnDeviceServicesContext* context = nullptr;
    BSTR bid = SysAllocString(Wide(id).c_str());
    ASSERT_EQ(services_->GetDeviceServicesContext(bid, &context), S_OK);
    SysFreeString(bid);
    SAFEARRAY* list = nullptr;
    ASSERT_EQ(context->EnumerateDeviceServices(&list), S_OK);
    LONG lb = 0;
    LONG ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(list, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(list, 1, &ub), S_OK);
    std::vector<std::u16string> ids;
    // Both bounds are inclusive, hence the <=. An empty array has an upper bound one below its
    // lower bound, so the loop would not run.
    for (LONG i = lb; i <= ub; ++i) {
        MBN_DEVICE_SERVICE record{};
        ASSERT_EQ(SafeArrayGetElement(list, &i, &record), S_OK);
        ids.emplace_back(record.deviceServiceID, SysStringLen(record.deviceServiceID));
        SysFreeString(record.deviceServiceID);  // a copy: the array keeps its own
    }
    EXPECT_EQ(SafeArrayDestroy(list), S_OK);
    // Compares the whole list, so an extra service, a missing one, a changed order or lower-case
    // digits all fail.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"{A289CC33-BCBB-8B4F-B6B0-133EC2AAE6DF}",
                                                u"{84604960-8059-1605-65DC-ADEFABAAED27}"}));

    IMbnDeviceService* service = nullptr;
    // Well formed but absent from the list above, so the call fails for the lookup. The shortened
    // ID after it fails earlier, in parsing, and so has a definite E_INVALIDARG.
    BSTR unlisted = SysAllocString(u"{533FBEEB-14FE-4467-9F90-33A223E56C3F}");
    EXPECT_FAILED(context->GetDeviceService(unlisted, &service));
    SysFreeString(unlisted);
    BSTR malformed = SysAllocString(u"{84604960-8059}");
    EXPECT_EQ(context->GetDeviceService(malformed, &service), E_INVALIDARG);
    SysFreeString(malformed);
    EXPECT_EQ(service, nullptr);
    context->Release();
}

TEST_F(MbnFixture, VendorQueryAndSetCompleteWithTheirRequestIds) {
    const std::string id = Attach();
    IMbnDeviceService* service = VendorService(id);
    ASSERT_NE(service, nullptr);
    BOOL open = TRUE;
    EXPECT_EQ(service->get_IsCommandSessionOpen(&open), S_OK);
    EXPECT_FALSE(open);
    // An empty array, not null, so that the missing session is the only thing wrong with the call.
    SAFEARRAY* empty = Bytes({});
    ULONG request = 0;
    EXPECT_EQ(service->QueryCommand(1, empty, &request), kInvalidAccess);  // no session yet
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

    // The session must have finished opening before Cfun is used, since Cfun expects its command
    // to be accepted.
    auto opened = Open(service);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, S_OK);
    EXPECT_TRUE(opened->on_worker);
    EXPECT_EQ(opened->object, static_cast<IUnknown*>(service));

    const ULONG q1 = Cfun(service, false);
    auto query = recorder_.WaitRequest(q1);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->name, "Query");
    EXPECT_EQ(query->status, S_OK);
    // The event's id is the command number that Cfun sends, separate from the request ID used to
    // find the event.
    EXPECT_EQ(query->id, 1u);
    EXPECT_EQ(query->data, Le32(4));  // radio off at power-on

    const ULONG s1 = Cfun(service, true, Le32(1));
    EXPECT_NE(s1, q1);
    auto set = recorder_.WaitRequest(s1);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->name, "Set");
    EXPECT_EQ(set->status, S_OK);
    // Read only after the completion has arrived; straight after Cfun the function might not have
    // handled the set yet.
    EXPECT_EQ(modem_->fn.FunctionalityLevel(), 1u);

    // The radio came on: registration and packet service follow as indications.
    EXPECT_TRUE(recorder_.Wait("RegisterState"));
    EXPECT_TRUE(recorder_.Wait("PacketService"));
    IMbnInterface* mbn = nullptr;
    ASSERT_EQ(interfaces_->GetInterface(Wide(id).c_str(), &mbn), S_OK);
    IMbnRegistration* registration = nullptr;
    ASSERT_EQ(mbn->QueryInterface(IID_IMbnRegistration, reinterpret_cast<void**>(&registration)), S_OK);
    MBN_REGISTER_STATE reg = MBN_REGISTER_STATE_NONE;
    EXPECT_EQ(registration->GetRegisterState(&reg), S_OK);
    EXPECT_EQ(reg, MBN_REGISTER_STATE_HOME);
    registration->Release();
    mbn->Release();

    // Reads the level back through the service too, so the set is confirmed both inside the
    // function and by its answer: 4 before, 1 now.
    auto again = recorder_.WaitRequest(Cfun(service, false));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, Le32(1));

    ULONG close = 0;
    ASSERT_EQ(service->CloseCommandSession(&close), S_OK);
    auto closed = recorder_.WaitRequest(close);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->name, "Close");
    // The first close has completed, so there is no session left. The second is refused by the
    // return value itself, with no event to wait for.
    EXPECT_EQ(service->CloseCommandSession(&close), kInvalidState);
    service->Release();
}

TEST_F(MbnFixture, LateCompletionAnswersOnlyItsOwnRequest) {
    IMbnDeviceService* service = VendorService(Attach());
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    sim::MbimFault late = Fault(sim::MbimFault::Action::kDelay, sim::mbim::kCommandTypeQuery);
    late.delay_ms = 10000;  // within the service's request time-out
    modem_->fn.InjectFault(late);

    // The order matters: the single injected delay falls on the first query, and the second one
    // overtakes it.
    const ULONG first = Cfun(service, false);
    const ULONG second = Cfun(service, false);
    auto a = recorder_.Wait("Query");
    auto b = recorder_.Wait("Query");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->request_id, second);  // the prompt answer names the later request
    EXPECT_EQ(b->request_id, first);   // the late one still names its own
    // Both answers carry the same 4, so the request IDs above are the only thing that can reveal a
    // mix-up.
    EXPECT_EQ(a->data, Le32(4));
    EXPECT_EQ(b->data, Le32(4));
    service->Release();
}

TEST_F(MbnFixture, UnansweredRequestTimesOutWithItsIdAndTheNextOneIsAnswered) {
    plat::mbn::DeviceOptions options;
    // Platform milliseconds. The limit is set on the device at attach, so it covers every request
    // in the test.
    options.command_timeout_ms = 20000;
    IMbnDeviceService* service = VendorService(Attach({}, options));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    modem_->fn.InjectFault(Fault(sim::MbimFault::Action::kDrop, sim::mbim::kCommandTypeSet));

    const ULONG lost = Cfun(service, true, Le32(1));
    auto timeout = recorder_.WaitRequest(lost);
    ASSERT_TRUE(timeout);
    // No answer came from the function, yet the completion must still be reported as that of a
    // set, with the ID the caller holds.
    EXPECT_EQ(timeout->name, "Set");
    EXPECT_EQ(timeout->status, kTimeout);

    auto next = recorder_.WaitRequest(Cfun(service, false));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, S_OK);
    EXPECT_EQ(next->data, Le32(1));  // the dropped set took effect all the same
    service->Release();
}

// The service's thread sleeps until the earliest deadline it knew of; a request sent while it sleeps
// for an answered one's deadline still gets its full time, and then its time-out.
TEST_F(MbnFixture, ARequestSentWhileAnEarlierDeadlineIsAwaitedTimesOutAtItsOwn) {
    plat::mbn::DeviceOptions options;
    options.command_timeout_ms = 20000;
    IMbnDeviceService* service = VendorService(Attach({}, options));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    // Answered at once, but its deadline, 20000 ms after sending, may still be the time the
    // service's thread sleeps until.
    auto answered = recorder_.WaitRequest(Cfun(service, false));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, S_OK);
    // Puts the next request halfway to the old deadline. Sent at about 10000, it is due at about
    // 30000; if the thread took the old wake-up at 20000 for its time-out, it would fail after
    // only 10000.
    plat::clock::SleepFor(10000 * plat::clock::kTicksPerMillisecond);

    modem_->fn.InjectFault(Fault(sim::MbimFault::Action::kDrop, sim::mbim::kCommandTypeQuery));
    // Taken before the request goes out, so the measured span cannot be shorter than the service's
    // own and the lower bound below holds.
    const int64_t sent = plat::clock::Now();
    const ULONG lost = Cfun(service, false);
    auto timeout = recorder_.WaitRequest(lost);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->status, kTimeout);
    EXPECT_GE(plat::clock::Now() - sent, 20000 * plat::clock::kTicksPerMillisecond);
    service->Release();
}

TEST_F(MbnFixture, RefusedCommandsCompleteWithTheMappedStatus) {
    IMbnDeviceService* service = VendorService(Attach());
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    // Each MBIM status is paired with the HRESULT the sink should see. The busy code again wraps a
    // Win32 error, 0xAA or 170.
    const std::pair<uint32_t, HRESULT> cases[] = {
        {sim::mbim::kStatusFailure, E_MBN_FAILURE},
        {sim::mbim::kStatusBusy, static_cast<HRESULT>(0x800700AAu)},
        {sim::mbim::kStatusInvalidParameters, E_INVALIDARG},
        {sim::mbim::kStatusRadioPowerOff, E_MBN_RADIO_POWER_OFF},
    };
    for (const auto& [status, expected] : cases) {
        sim::MbimFault refuse = Fault(sim::MbimFault::Action::kFail, sim::mbim::kCommandTypeQuery);
        refuse.status = status;
        // One fault is injected per query, and its completion is awaited before the next round, so
        // a refusal cannot spill over into another case.
        modem_->fn.InjectFault(refuse);
        auto done = recorder_.WaitRequest(Cfun(service, false));
        ASSERT_TRUE(done) << status;
        EXPECT_EQ(done->status, expected) << status;
        // A refused command must report no bytes at all, so a sink cannot take leftovers for an
        // answer.
        EXPECT_TRUE(done->data.empty());
    }
    service->Release();
}

// Each bad call here fails through its return value, so there is no completion to wait for.
TEST_F(MbnFixture, CommandArgumentsAreCheckedBeforeAnythingIsSent) {
    IMbnDeviceService* service = VendorService(Attach());
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    ULONG request = 0;
    // One 32-bit element has the four bytes that a valid set carries, so only the element type is
    // wrong.
    SAFEARRAY* words = SafeArrayCreateVector(VT_UI4, 0, 1);
    EXPECT_EQ(service->SetCommand(1, words, &request), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(words), S_OK);
    EXPECT_EQ(service->SetCommand(1, nullptr, &request), E_INVALIDARG);
    // The type is right this time and only the size is at fault; a 200-byte query is accepted
    // elsewhere in these tests.
    SAFEARRAY* big = Bytes(std::vector<uint8_t>(4097, 0));
    EXPECT_EQ(service->QueryCommand(1, big, &request), E_INVALIDARG);
    // Two arguments are wrong here, the size and the null request pointer, and the pointer error
    // is the one reported.
    EXPECT_EQ(service->QueryCommand(1, big, nullptr), E_POINTER);
    EXPECT_EQ(SafeArrayDestroy(big), S_OK);
    // The level is still the 4 of power-on, which shows that neither rejected set reached the
    // function.
    EXPECT_EQ(modem_->fn.FunctionalityLevel(), 4u);
    service->Release();
}

TEST_F(MbnFixture, LowPowerEndsSessionsRefusesToOpenOneAndMakesTheAdapterDormant) {
    const std::string id = Attach();
    IMbnDeviceService* service = VendorService(id);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    // Nobody closes the session: entering low power ends it, as the next check on the same service
    // object shows.
    ASSERT_TRUE(plat::mbn::SetLowPower(id, true));
    BOOL open = TRUE;
    EXPECT_EQ(service->get_IsCommandSessionOpen(&open), S_OK);
    EXPECT_FALSE(open);
    auto refused = Open(service);
    ASSERT_TRUE(refused);
    // The refusal arrives as the status of the open's completion, so a client has to look there
    // and not just at the call's return value.
    EXPECT_EQ(refused->status, static_cast<HRESULT>(0x8034002Fu));
    auto adapters = plat::mbn::Adapters();
    ASSERT_EQ(adapters.size(), 1u);
    // Operational status 5 is dormant. The adapter stays listed in low power, unlike after a
    // removal, which empties the list.
    EXPECT_EQ(adapters[0].oper_status, 5u);

    // Attaching also produced a DsEvent with id 2, which would satisfy the wait below. Clearing
    // must come before low power ends, or the new event could be thrown away with the old.
    recorder_.Clear();
    ASSERT_TRUE(plat::mbn::SetLowPower(id, false));
    ASSERT_TRUE(plat::mbn::WaitInterfaceUp(id, kLongMs));
    EXPECT_TRUE(
        recorder_.Wait([](const Event& e) { return e.name == "DsEvent" && e.id == 2; }));  // open done
    // The service object from before low power is still usable; only its session has to be opened
    // again.
    auto reopened = Open(service);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->status, S_OK);
    EXPECT_EQ(plat::mbn::Adapters().at(0).oper_status, 2u);
    service->Release();
}

TEST_F(MbnFixture, VendorEventsReachTheDeviceServicesSinks) {
    (void)Attach();
    // No command session is opened in this test: vendor events reach the manager's sinks without
    // one.
    auto open_done = recorder_.Wait([](const Event& e) { return e.name == "DsEvent" && e.id == 2; });
    ASSERT_TRUE(open_done);
    EXPECT_TRUE(open_done->on_worker);
    modem_->fn.ResetModem();
    auto reset = recorder_.Wait([](const Event& e) { return e.name == "DsEvent" && e.id == 1; });
    ASSERT_TRUE(reset);
    IMbnDeviceService* source = static_cast<IMbnDeviceService*>(static_cast<void*>(reset->object));
    (void)source;  // valid only during the call; the ID below was read then
}

// Managers created while the MTA worker delivers events: a manager is listed for delivery only once it
// is whole, so the worker never calls into one still being built (under ThreadSanitizer a manager
// listed by its base constructor shows as a race on its virtual table).
TEST_F(MbnFixture, ManagersCreatedDuringDeliveriesAreListedOnlyWhenBuilt) {
    (void)Attach();
    std::atomic<bool> stop{false};
    std::thread resetter([&] {
        // Each reset raises a vendor event, so looping keeps the worker delivering for as long as
        // managers are being created.
        while (!stop.load()) {
            modem_->fn.ResetModem();
        }
    });
    ASSERT_TRUE(recorder_.Wait("DsEvent"));  // deliveries are under way
    // Many short rounds, because a race shows only if a creation happens to overlap a delivery.
    for (int i = 0; i < 2000; i++) {
        IMbnDeviceServicesManager* manager = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MbnDeviceServicesManager, nullptr, CLSCTX_ALL,
                                   IID_IMbnDeviceServicesManager, reinterpret_cast<void**>(&manager)),
                  S_OK);
        // Releasing at once makes the end of a manager's life overlap with deliveries too, not
        // just its creation.
        manager->Release();
    }
    // The order matters: the resets must have stopped and the thread been joined before waiting
    // for the worker, or new deliveries could still be queued after it went idle.
    stop = true;
    resetter.join();
    plat::com::WaitMtaIdle();
}

TEST_F(MbnFixture, RemovalFailsOutstandingRequestsAndIsReported) {
    const std::string id = Attach();
    IMbnDeviceService* service = VendorService(id);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    // Dropping the answer keeps the query outstanding for certain; otherwise it might complete
    // normally before the detach.
    modem_->fn.InjectFault(Fault(sim::MbimFault::Action::kDrop, sim::mbim::kCommandTypeQuery));
    const ULONG pending = Cfun(service, false);
    ASSERT_TRUE(plat::mbn::DetachDevice(id));
    auto failed = recorder_.WaitRequest(pending);
    ASSERT_TRUE(failed);
    // The request fails because the device went, not by running into its time-out.
    EXPECT_EQ(failed->status, kDeviceNotAvailable);
    EXPECT_TRUE(recorder_.Wait("Removal"));
    // Arrival is reported under the same event name, so the id has to be checked as well.
    EXPECT_TRUE(recorder_.Wait([](const Event& e) {
        return e.name == "InterfaceState" && e.id == MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL;
    }));

    IMbnInterface* mbn = nullptr;
    EXPECT_FAILED(interfaces_->GetInterface(Wide(id).c_str(), &mbn));
    EXPECT_TRUE(plat::mbn::Adapters().empty());
    ULONG request = 0;
    // The test's reference keeps the service object alive after its device is gone. Calls on it
    // must still return, with an error and without starting a request.
    EXPECT_EQ(service->OpenCommandSession(&request), kDeviceNotAvailable);
    // The ID is no longer attached, so a second detach reports false.
    EXPECT_FALSE(plat::mbn::DetachDevice(id));
    service->Release();
}

TEST_F(MbnFixture, SmallControlTransfersAreFragmentedBothWays) {
    plat::mbn::DeviceOptions options;
    // Messages longer than 64 bytes have to be split and joined again. The 200-byte query below
    // cannot fit in one transfer, so it tests the sending side, while the home provider's answer
    // tests the receiving side.
    options.max_control_transfer = 64;
    const std::string id = Attach({}, options);
    IMbnInterface* mbn = nullptr;
    ASSERT_EQ(interfaces_->GetInterface(Wide(id).c_str(), &mbn), S_OK);
    MBN_PROVIDER home{};
    ASSERT_EQ(mbn->GetHomeProvider(&home), S_OK);  // an answer of several fragments
    EXPECT_EQ(std::u16string(home.providerName), u"Simnet");
    SysFreeString(home.providerID);
    SysFreeString(home.providerName);
    mbn->Release();

    IMbnDeviceService* service = VendorService(id);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    auto done = recorder_.WaitRequest(Cfun(service, false, std::vector<uint8_t>(200, 0x5A)));  // 4 fragments
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, S_OK);
    // The filler bytes do not affect the answer, which is the same power-on level as for an empty
    // query.
    EXPECT_EQ(done->data, Le32(4));

    ULONG request = 0;
    ASSERT_EQ(service->QuerySupportedCommands(&request), S_OK);
    auto commands = recorder_.WaitRequest(request);
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->name, "SupportedCommands");
    EXPECT_EQ(commands->status, S_OK);
    EXPECT_EQ(commands->cids, (std::vector<uint32_t>{1}));
    service->Release();
}

TEST_F(MbnFixture, SocketChannelCarriesTheSession) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns exactly one transfer and no
    // framing is needed. The host side gets fds[0] and the simulated device fds[1].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    auto fn = std::make_unique<sim::MbimFunction>();
    std::mutex send_mutex;
    fn->SetOutputCallback([&] {
        // The callback may run on more than one thread. Holding the mutex over both Poll and send
        // keeps messages in the order they were taken.
        std::lock_guard lock(send_mutex);
        while (auto t = fn->Poll()) {
            (void)::send(fds[1], t->data(), t->size(), MSG_NOSIGNAL);
        }
    });
    std::thread device([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t n = ::recv(fds[1], buffer.data(), buffer.size(), 0);
            // Zero means the connection was shut down and a negative value is an error. Either one
            // ends the thread, which the join at the end depends on.
            if (n <= 0) {
                return;
            }
            fn->Receive(buffer.data(), static_cast<size_t>(n));
        }
    });
    // The output callback and the device thread are set up first, so the function can already
    // answer when attaching starts to talk to it. The test closes only fds[1] itself and leaves
    // fds[0] to the channel.
    const std::string id = plat::mbn::AttachDevice(std::make_shared<plat::mbn::SocketChannel>(fds[0]));
    ASSERT_TRUE(plat::mbn::WaitInterfaceUp(id, kLongMs));
    IMbnDeviceService* service = VendorService(id);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(Open(service));
    auto done = recorder_.WaitRequest(Cfun(service, true, Le32(1)));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, S_OK);
    // This level belongs to the test's own function behind the socket, not to the fixture's
    // modem_.
    EXPECT_EQ(fn->FunctionalityLevel(), 1u);
    service->Release();

    // The far side goes away: the interface is removed.
    ::shutdown(fds[1], SHUT_RDWR);
    EXPECT_TRUE(recorder_.Wait("Removal"));
    // The shutdown above also makes the blocked recv return, so the thread ends and the join does
    // not hang.
    device.join();
    // The callback refers to send_mutex and fds. Locals are destroyed in reverse order, so the
    // mutex goes before fn; removing the callback first leaves fn nothing stale to call, and the
    // socket is closed only after that.
    fn->SetOutputCallback({});
    ::close(fds[1]);
}

}  // namespace
