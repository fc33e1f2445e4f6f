// Test side of the Mobile Broadband suites: a modem (the module's MBIM function behind an in-process
// channel), a sink that records every event it gets with the thread it came on, and a fixture that
// registers that sink on the three managers.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mbnapi.h>

#include "plat/clock.h"
#include "plat/com.h"
#include "plat/mbn.h"
#include "plat/trace.h"
#include "sim/mbim/mbim_function.h"

namespace mbntest {

// Generous platform times: the suites run at a time scale of 0.01 and under sanitizers.
constexpr uint32_t kLongMs = 500000;

// Wires both directions: what the host sends goes straight into the function's Receive, and what
// the function queues is polled and handed to the channel. Both lambdas capture `this`, so the
// object has to stay at one address for its whole life.
struct Modem {
    explicit Modem(sim::MbimParams params = {}) : fn(params) {
        channel = std::make_shared<plat::mbn::InProcessChannel>(
            [this](const uint8_t* data, size_t length) { fn.Receive(data, length); });
        // Each call drains the queue completely, so a later call may find nothing left to forward.
        // That is harmless, because the loop simply ends on the first empty poll.
        fn.SetOutputCallback([this] {
            std::lock_guard lock(pump);  // keeps the transfers in the order the function queued them
            while (auto t = fn.Poll()) {
                channel->FromDevice(std::move(*t));
            }
        });
    }
    // Members are destroyed in reverse order, channel and mutex before the function. The callback
    // uses both, so it is taken away before any of them goes.
    ~Modem() { fn.SetOutputCallback({}); }
    sim::MbimFunction fn;
    std::mutex pump;
    std::shared_ptr<plat::mbn::InProcessChannel> channel;
};

// A copy of what one callback delivered, taken on the thread that delivered it. Fields that a
// callback does not supply keep their defaults, so request ID 0 marks an event that answers no
// recorded request.
struct Event {
    std::string name;
    ULONG request_id = 0;
    HRESULT status = S_OK;
    ULONG id = 0;  // response ID, event ID or interface state
    std::vector<uint8_t> data;
    std::vector<uint32_t> cids;
    std::u16string interface_id;
    IUnknown* object = nullptr;  // not referenced; only compared
    bool on_worker = false;
    std::thread::id thread;
};

// One sink for five event interfaces. Each callback turns its arguments into an Event on the
// calling thread and appends it to one list under the mutex; the test thread takes events out
// again with the Wait methods. Callbacks return S_OK whatever they receive, so checks belong in
// the tests.
class Recorder : public IMbnInterfaceManagerEvents,
                 public IMbnInterfaceEvents,
                 public IMbnRegistrationEvents,
                 public IMbnDeviceServicesEvents,
                 public IMbnConnectionEvents {
  public:
    // Each interface is a separate base with its own pointer value, so the matching cast matters.
    // IUnknown shares the branch of the manager events, which gives the object a single identity
    // as COM requires.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMbnInterfaceManagerEvents) {
            *ppv = static_cast<IMbnInterfaceManagerEvents*>(this);
        } else if (riid == IID_IMbnInterfaceEvents) {
            *ppv = static_cast<IMbnInterfaceEvents*>(this);
        } else if (riid == IID_IMbnRegistrationEvents) {
            *ppv = static_cast<IMbnRegistrationEvents*>(this);
        } else if (riid == IID_IMbnDeviceServicesEvents) {
            *ppv = static_cast<IMbnDeviceServicesEvents*>(this);
        } else if (riid == IID_IMbnConnectionEvents) {
            *ppv = static_cast<IMbnConnectionEvents*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // A successful query hands out a reference, which the caller must release. The refusal
        // above returns without counting one.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the recorder is a member of the fixture. The count
    // exists so that TearDown can check that the references taken have been given back.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    STDMETHODIMP OnInterfaceArrival(IMbnInterface* i) override { return Add("Arrival", i); }
    STDMETHODIMP OnInterfaceRemoval(IMbnInterface* i) override { return Add("Removal", i); }
    STDMETHODIMP OnInterfaceCapabilityAvailable(IMbnInterface* i) override { return Add("Capability", i); }
    STDMETHODIMP OnSubscriberInformationChange(IMbnInterface* i) override {
        return Add("SubscriberInformation", i);
    }
    STDMETHODIMP OnReadyStateChange(IMbnInterface* i) override { return Add("ReadyState", i); }
    STDMETHODIMP OnEmergencyModeChange(IMbnInterface* i) override { return Add("EmergencyMode", i); }
    STDMETHODIMP OnHomeProviderAvailable(IMbnInterface* i) override { return Add("HomeProvider", i); }
    STDMETHODIMP OnPreferredProvidersChange(IMbnInterface* i) override {
        return Add("PreferredProviders", i);
    }
    // The request ID and status are not recorded for completions that go through Add. Such an
    // event can be found by name, but not with WaitRequest.
    STDMETHODIMP OnSetPreferredProvidersComplete(IMbnInterface* i, ULONG, HRESULT) override {
        return Add("SetPreferredProviders", i);
    }
    STDMETHODIMP OnScanNetworkComplete(IMbnInterface* i, ULONG, HRESULT) override {
        return Add("ScanNetwork", i);
    }
    STDMETHODIMP OnRegisterModeAvailable(IMbnRegistration* r) override { return Add("RegisterMode", r); }
    STDMETHODIMP OnRegisterStateChange(IMbnRegistration* r) override { return Add("RegisterState", r); }
    STDMETHODIMP OnPacketServiceStateChange(IMbnRegistration* r) override { return Add("PacketService", r); }
    STDMETHODIMP OnSetRegisterModeComplete(IMbnRegistration* r, ULONG, HRESULT) override {
        return Add("SetRegisterMode", r);
    }
    STDMETHODIMP OnConnectComplete(IMbnConnection* c, ULONG, HRESULT) override { return Add("Connect", c); }
    STDMETHODIMP OnDisconnectComplete(IMbnConnection* c, ULONG, HRESULT) override {
        return Add("Disconnect", c);
    }
    STDMETHODIMP OnConnectStateChange(IMbnConnection* c) override { return Add("ConnectState", c); }
    STDMETHODIMP OnVoiceCallStateChange(IMbnConnection* c) override { return Add("VoiceCall", c); }

    STDMETHODIMP OnQuerySupportedCommandsComplete(IMbnDeviceService* s, SAFEARRAY* list, HRESULT status,
                                                  ULONG request) override {
        Event e = Make("SupportedCommands", s, status, request);
        if (list != nullptr) {
            LONG lb = 0;
            // Starting with an upper bound below the lower one keeps the loop from running if the
            // bounds cannot be read.
            LONG ub = -1;
            (void)SafeArrayGetLBound(list, 1, &lb);
            (void)SafeArrayGetUBound(list, 1, &ub);
            // The upper bound of a SAFEARRAY is inclusive: bounds 0 and 0 mean one element.
            for (LONG i = lb; i <= ub; ++i) {
                ULONG v = 0;
                (void)SafeArrayGetElement(list, &i, &v);
                e.cids.push_back(v);
            }
        }
        return Push(std::move(e));
    }
    STDMETHODIMP OnOpenCommandSessionComplete(IMbnDeviceService* s, HRESULT status, ULONG request) override {
        return Push(Make("Open", s, status, request));
    }
    STDMETHODIMP OnCloseCommandSessionComplete(IMbnDeviceService* s, HRESULT status, ULONG request) override {
        return Push(Make("Close", s, status, request));
    }
    STDMETHODIMP OnSetCommandComplete(IMbnDeviceService* s, ULONG response, SAFEARRAY* data, HRESULT status,
                                      ULONG request) override {
        return Push(WithData(Make("Set", s, status, request), response, data));
    }
    STDMETHODIMP OnQueryCommandComplete(IMbnDeviceService* s, ULONG response, SAFEARRAY* data, HRESULT status,
                                        ULONG request) override {
        return Push(WithData(Make("Query", s, status, request), response, data));
    }
    // An event answers no request, so it is recorded with request ID 0 and S_OK. Its number goes
    // into `id`, where tests match it.
    STDMETHODIMP OnEventNotification(IMbnDeviceService* s, ULONG event, SAFEARRAY* data) override {
        return Push(WithData(Make("DsEvent", s, S_OK, 0), event, data));
    }
    STDMETHODIMP OnOpenDataSessionComplete(IMbnDeviceService* s, HRESULT status, ULONG request) override {
        return Push(Make("OpenData", s, status, request));
    }
    STDMETHODIMP OnCloseDataSessionComplete(IMbnDeviceService* s, HRESULT status, ULONG request) override {
        return Push(Make("CloseData", s, status, request));
    }
    STDMETHODIMP OnWriteDataComplete(IMbnDeviceService* s, HRESULT status, ULONG request) override {
        return Push(Make("WriteData", s, status, request));
    }
    STDMETHODIMP OnReadData(IMbnDeviceService* s, SAFEARRAY* data) override {
        return Push(WithData(Make("ReadData", s, S_OK, 0), 0, data));
    }
    // The only callback here without a source object; the interface is named by its ID instead.
    // The text is copied by its BSTR length, so the event does not depend on the string after the
    // call returns.
    STDMETHODIMP OnInterfaceStateChange(BSTR id, MBN_DEVICE_SERVICES_INTERFACE_STATE state) override {
        Event e = Make("InterfaceState", nullptr, S_OK, 0);
        e.id = state;
        e.interface_id.assign(id, SysStringLen(id));
        return Push(std::move(e));
    }

    // The first event not taken yet that matches, waiting up to `ms` of platform time; it is taken.
    std::optional<Event> Wait(const std::function<bool(const Event&)>& match, uint32_t ms = kLongMs) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        // The deadline counts 10,000 clock units per millisecond. Widening to 64 bits before
        // multiplying matters: 500000 ms gives 5,000,000,000, which does not fit in 32 bits.
        plat::clock::WaitUntil(cv_, lock, plat::clock::Now() + static_cast<int64_t>(ms) * 10'000, [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                // `match` runs with the mutex held, so it must not call back into the recorder's
                // locking methods. The scan starts at the oldest event each time, so events
                // stepped over by one wait stay available to the next.
                if (match(*it)) {
                    found = *it;
                    // The event is copied out before it is erased, and the scan ends at once
                    // because erasing invalidates the iterator. Two waits for the same name
                    // therefore return two different events, in order of arrival.
                    events_.erase(it);
                    return true;
                }
            }
            return false;
        });
        // Empty when the time ran out without a match, so callers test the result before using it.
        return found;
    }
    std::optional<Event> Wait(const std::string& name, uint32_t ms = kLongMs) {
        return Wait([&](const Event& e) { return e.name == name; }, ms);
    }
    // Matches on the ID alone, so the test can check separately that the right kind of completion
    // carried it. Events that answer no request have ID 0, so the ID passed in should be a real
    // one.
    std::optional<Event> WaitRequest(ULONG request, uint32_t ms = kLongMs) {
        return Wait([&](const Event& e) { return e.request_id == request; }, ms);
    }
    // Counts only events that are still waiting: those already taken by a Wait are gone, and
    // counting removes nothing.
    size_t Count(const std::string& name) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (auto& e : events_) {
            n += e.name == name;
        }
        return n;
    }
    // Forgets what has arrived so far, so that a later Wait can be met only by a later event.
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    std::atomic<ULONG> refs{1};

  private:
    // Has to run inside the callback itself, since the worker flag and the thread ID describe
    // whichever thread calls it.
    Event Make(const char* name, IUnknown* object, HRESULT status, ULONG request) {
        Event e;
        e.name = name;
        e.object = object;
        e.status = status;
        e.request_id = request;
        e.on_worker = plat::com::OnMtaWorker();
        e.thread = std::this_thread::get_id();
        return e;
    }
    // Copies the bytes while the array is locked for access, so the event stays usable whatever
    // happens to the array later. The element count of the first dimension is taken as a byte
    // count, which holds for one-dimensional VT_UI1 arrays. With no array the ID is still set and
    // the data stays empty.
    static Event WithData(Event e, ULONG id, SAFEARRAY* data) {
        e.id = id;
        if (data != nullptr) {
            void* p = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(data, &p))) {
                auto* b = static_cast<uint8_t*>(p);
                e.data.assign(b, b + data->rgsabound[0].cElements);
                (void)SafeArrayUnaccessData(data);
            }
        }
        return e;
    }
    HRESULT Add(const char* name, IUnknown* object) { return Push(Make(name, object, S_OK, 0)); }
    // The event is added under the same mutex that Wait holds while it scans, so a waiter cannot
    // miss it between its check and going to sleep.
    HRESULT Push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
        return S_OK;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// One subscription. A non-null `point` holds a reference that TearDown releases after passing the
// cookie to Unadvise.
struct Advice {
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
};

// Subscribes the sink to one set of events. Failures are reported with EXPECT because ASSERT needs
// a function returning void; the caller may then get a null point, which TearDown skips.
inline Advice AdviseOn(IUnknown* source, REFIID events, IUnknown* sink) {
    Advice a;
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
              S_OK);
    if (container == nullptr) {
        return a;
    }
    EXPECT_EQ(container->FindConnectionPoint(events, &a.point), S_OK);
    // The container was needed only to find the point. The point's own reference passes to the
    // caller in the result.
    container->Release();
    if (a.point != nullptr) {
        EXPECT_EQ(a.point->Advise(sink, &a.cookie), S_OK);
    }
    return a;
}

// The payload form of a 32-bit value, lowest byte first: 4 becomes 04 00 00 00.
inline std::vector<uint8_t> Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Each test gets its own COM initialisation, managers and recorder. SetUp subscribes before any
// modem exists, so arrival events cannot slip past; a test then calls Attach, and usually
// VendorService and Open in that order, because commands need an open session.
class MbnFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable only has to be present; its value is not looked at.
        if (getenv("MBN_TRACE"))
            plat::trace::Enable(true, true);
        // A thread that is already initialised would get S_FALSE and fail here, so each test has
        // to balance this call with the CoUninitialize in TearDown.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MbnInterfaceManager, nullptr, CLSCTX_ALL, IID_IMbnInterfaceManager,
                                   reinterpret_cast<void**>(&interfaces_)),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MbnDeviceServicesManager, nullptr, CLSCTX_ALL,
                                   IID_IMbnDeviceServicesManager, reinterpret_cast<void**>(&services_)),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MbnConnectionManager, nullptr, CLSCTX_ALL, IID_IMbnConnectionManager,
                                   reinterpret_cast<void**>(&connections_)),
                  S_OK);
        // Recorder reaches IUnknown through five bases, so the conversion has to name one of them.
        // It is the same base that QueryInterface returns for IUnknown.
        IUnknown* sink = static_cast<IMbnInterfaceManagerEvents*>(&recorder_);
        // The interface manager is the source of three event sets, each with its own connection
        // point, so it takes three subscriptions.
        advice_.push_back(AdviseOn(interfaces_, IID_IMbnInterfaceManagerEvents, sink));
        advice_.push_back(AdviseOn(interfaces_, IID_IMbnInterfaceEvents, sink));
        advice_.push_back(AdviseOn(interfaces_, IID_IMbnRegistrationEvents, sink));
        advice_.push_back(AdviseOn(services_, IID_IMbnDeviceServicesEvents, sink));
        advice_.push_back(AdviseOn(connections_, IID_IMbnConnectionEvents, sink));
    }
    void TearDown() override {
        // Devices are detached and the worker is left to run dry while the sink is still
        // subscribed. Callbacks set off by the detaching thus arrive before the subscriptions end.
        plat::mbn::DetachAll();
        plat::com::WaitMtaIdle();
        for (Advice& a : advice_) {
            if (a.point != nullptr) {
                EXPECT_EQ(a.point->Unadvise(a.cookie), S_OK);
                a.point->Release();
            }
        }
        // GoogleTest runs TearDown even when an assertion in SetUp stopped it halfway, so any of
        // the managers may be null.
        if (connections_) {
            connections_->Release();
        }
        if (services_) {
            services_->Release();
        }
        if (interfaces_) {
            interfaces_->Release();
        }
        // Released only after the devices are detached and the managers are gone, since the
        // channel calls into this object.
        modem_.reset();
        // Only the initial count may be left. A higher number means that a subscription or a
        // manager kept a reference to the sink.
        EXPECT_EQ(recorder_.refs, 1u);
        CoUninitialize();
    }

    // Attaches a modem and waits for its arrival.
    std::string Attach(sim::MbimParams params = {}, plat::mbn::DeviceOptions options = {}) {
        // The fixture holds one modem at a time; a second call destroys the earlier one. The
        // options go to the host side, the parameters to the simulated function.
        modem_ = std::make_unique<Modem>(params);
        const std::string id = plat::mbn::AttachDevice(modem_->channel, options);
        // A failure here is recorded but does not stop the test, so the returned ID may be one
        // that never came up.
        EXPECT_FALSE(id.empty());
        EXPECT_TRUE(plat::mbn::WaitInterfaceUp(id, kLongMs));
        return id;
    }
    // Returns the service with a reference that the caller must release, or null if the context or
    // the service could not be had.
    IMbnDeviceService* VendorService(const std::string& id) {
        IMbnDeviceServicesContext* context = nullptr;
        // Widens character by character, which is correct for ASCII text such as an interface ID.
        const std::u16string wide(id.begin(), id.end());
        BSTR bid = SysAllocString(wide.c_str());
        EXPECT_EQ(services_->GetDeviceServicesContext(bid, &context), S_OK);
        SysFreeString(bid);
        if (context == nullptr) {
            return nullptr;
        }
        IMbnDeviceService* service = nullptr;
        BSTR sid = SysAllocString(u"{84604960-8059-1605-65DC-ADEFABAAED27}");
        EXPECT_EQ(context->GetDeviceService(sid, &service), S_OK);
        SysFreeString(sid);
        // The service is used on its own from here, so the context's reference can go at once.
        context->Release();
        return service;
    }
    // Opens the command session and returns its completion.
    std::optional<Event> Open(IMbnDeviceService* service) {
        ULONG request = 0;
        // S_OK only means that the request was accepted. Whether the session opened is in the
        // status of the returned completion, which the caller has to check.
        EXPECT_EQ(service->OpenCommandSession(&request), S_OK);
        return recorder_.WaitRequest(request);
    }

    // Declared first and so destroyed last, after the modem and the list of subscriptions.
    Recorder recorder_;
    std::unique_ptr<Modem> modem_;
    IMbnInterfaceManager* interfaces_ = nullptr;
    IMbnDeviceServicesManager* services_ = nullptr;
    IMbnConnectionManager* connections_ = nullptr;
    std::vector<Advice> advice_;
};

}  // namespace mbntest
