// The MBIM benchmark's client of the Mobile Broadband API (see mbim_api_client.h). It calls what the
// service calls for its functionality-level query, in the same order: the device-services manager's
// context for the interface, the vendor device service, its command session, then QueryCommand of the
// CFUN command with an empty payload; the completion reaches a sink on the COM runtime's worker, which
// sets a Win32 event that the calling thread waits on with a time-out.
#include "mbim_api_client.h"

#include <windows.h>

#include <mbnapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "plat/mbn.h"

namespace mbimbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char16_t* kVendorService = u"{84604960-8059-1605-65DC-ADEFABAAED27}";
constexpr ULONG kCfunCommand = 1;
// Bounds the interface's arrival and each single event wait. Sink::Wait starts a full new period
// after a wake-up that brought no result, so its total can exceed this.
constexpr DWORD kWaitMs = 10000;  // platform (= real) milliseconds for a completion

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The completions of the vendor service's requests. One request is outstanding at a time; its
// completion is recorded and the caller's event set.
class Sink : public IMbnDeviceServicesEvents {
  public:
    // Auto-reset and initially unset: one SetEvent releases one wait, and that wait clears the
    // signal again, so nothing has to reset the event between requests.
    Sink() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Sink() {
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
    }

    // Answers for the two interfaces the sink implements and counts a reference for the caller, as
    // COM requires; for others the out pointer is nulled before the refusal.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IMbnDeviceServicesEvents) {
            *ppv = static_cast<IMbnDeviceServicesEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Owned by the client; the connection point's references only keep count.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }

    // Callbacks that this client's requests do not depend on are acknowledged and dropped. Only
    // opening, closing and querying lead to Complete.
    STDMETHODIMP OnQuerySupportedCommandsComplete(IMbnDeviceService*, SAFEARRAY*, HRESULT, ULONG) override {
        return S_OK;
    }
    // The session callbacks carry no payload, so their recorded level is 0 and only the status
    // matters.
    STDMETHODIMP OnOpenCommandSessionComplete(IMbnDeviceService*, HRESULT status, ULONG request) override {
        return Complete(request, status, nullptr);
    }
    STDMETHODIMP OnCloseCommandSessionComplete(IMbnDeviceService*, HRESULT status, ULONG request) override {
        return Complete(request, status, nullptr);
    }
    STDMETHODIMP OnSetCommandComplete(IMbnDeviceService*, ULONG, SAFEARRAY*, HRESULT, ULONG) override {
        return S_OK;
    }
    STDMETHODIMP OnQueryCommandComplete(IMbnDeviceService*, ULONG, SAFEARRAY* data, HRESULT status,
                                        ULONG request) override {
        return Complete(request, status, data);
    }
    STDMETHODIMP OnEventNotification(IMbnDeviceService*, ULONG, SAFEARRAY*) override { return S_OK; }
    STDMETHODIMP OnOpenDataSessionComplete(IMbnDeviceService*, HRESULT, ULONG) override { return S_OK; }
    STDMETHODIMP OnCloseDataSessionComplete(IMbnDeviceService*, HRESULT, ULONG) override { return S_OK; }
    STDMETHODIMP OnWriteDataComplete(IMbnDeviceService*, HRESULT, ULONG) override { return S_OK; }
    STDMETHODIMP OnReadData(IMbnDeviceService*, SAFEARRAY*) override { return S_OK; }
    STDMETHODIMP OnInterfaceStateChange(BSTR, MBN_DEVICE_SERVICES_INTERFACE_STATE) override { return S_OK; }

    // Expects the completion of `request` next (before the call that returns its ID, since the
    // completion may come first).
    void Expect() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        request_ = 0;
        bound_ = false;
    }
    // Ties the request to the ID that the call returned. If its completion was already kept in
    // early_, the result is applied here without setting the event; Wait still finds it because it
    // looks at done_ before it sleeps.
    void Bind(ULONG request) {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = request;
        bound_ = true;
        if (early_.request == request) {
            Apply(early_);
        }
    }
    // Waits on the event until the bound request has completed; false on a time-out.
    bool Wait(HRESULT* status, uint32_t* level) {
        // The flag decides, not the event. Complete sets the event after releasing the mutex, so a
        // caller can see done_ and return before that signal comes. The signal then ends the next
        // request's wait too soon; the loop finds done_ still false and waits again.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (done_) {
                    *status = status_;
                    *level = level_;
                    return true;
                }
            }
            if (WaitForSingleObject(event_, kWaitMs) != WAIT_OBJECT_0) {
                return false;
            }
        }
    }

  private:
    struct Completion {
        ULONG request = 0;
        HRESULT status = S_OK;
        uint32_t level = 0;
    };

    // Turns a callback into a result: the first four payload bytes are read as a little-endian
    // number, so 05 01 00 00 gives 0x105 = 261. With no payload, or fewer than four elements, the
    // level stays 0 and the status is still recorded.
    HRESULT Complete(ULONG request, HRESULT status, SAFEARRAY* data) {
        Completion completion{request, status, 0};
        void* bytes = nullptr;
        if (data != nullptr && data->rgsabound[0].cElements >= 4 &&
            SUCCEEDED(SafeArrayAccessData(data, &bytes))) {
            const auto* b = static_cast<const uint8_t*>(bytes);
            completion.level =
                uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            (void)SafeArrayUnaccessData(data);
        }
        // The event is set only after the mutex is released, so the woken thread does not run
        // straight into a lock this thread still holds.
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bound_ && request == request_) {
                Apply(completion);
                wake = true;
            } else {
                early_ = completion;  // the request call has not returned its ID yet
            }
        }
        if (wake) {
            SetEvent(event_);
        }
        return S_OK;
    }
    // Called with mutex_ held, from Bind or Complete. Clearing early_ keeps a used completion from
    // being matched against a later request.
    void Apply(const Completion& completion) {
        status_ = completion.status;
        level_ = completion.level;
        done_ = true;
        early_ = {};
    }

    // Starts at 1 for the owning client. Reaching zero deletes nothing, since the sink is a member
    // of Client and lives exactly as long as it.
    std::atomic<ULONG> refs_{1};
    HANDLE event_;
    // Guards the fields below, which the callbacks and the requesting thread both touch.
    std::mutex mutex_;
    bool done_ = false;
    // Separates a real ID from the 0 that Expect writes to request_; until Bind sets it, each
    // completion goes to early_.
    bool bound_ = false;
    ULONG request_ = 0;
    HRESULT status_ = S_OK;
    uint32_t level_ = 0;
    // One slot is enough while requests are made one at a time; a second unmatched completion
    // would overwrite the first.
    Completion early_;
};

// Owns what opening acquires, step by step. The null and empty checks let the destructor clean up
// after a failure at an intermediate step.
struct Client {
    std::string interfaceId;
    Sink sink;
    IMbnDeviceServicesManager* manager = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    IMbnDeviceService* service = nullptr;
    SAFEARRAY* empty = nullptr;
    bool comInitialised = false;

    // Order matters: interfaces are released before the device is detached, and COM is
    // uninitialised last. The sink is destroyed only after this body, so it is still alive while
    // Unadvise runs.
    ~Client() {
        if (empty != nullptr) {
            (void)SafeArrayDestroy(empty);
        }
        if (service != nullptr) {
            service->Release();
        }
        if (point != nullptr) {
            (void)point->Unadvise(cookie);
            point->Release();
        }
        if (manager != nullptr) {
            manager->Release();
        }
        if (!interfaceId.empty()) {
            (void)plat::mbn::DetachDevice(interfaceId);
        }
        if (comInitialised) {
            CoUninitialize();
        }
    }
};

// Set only once every opening step has succeeded, and null again after closing.
Client* g_client = nullptr;  // one session for the process

// Returns false so that a caller can report and leave in one statement. Fail(reason, "Advise",
// E_FAIL) yields "Advise failed: 0x80004005".
bool Fail(std::string* reason, const std::string& what, HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", unsigned(hr));
    *reason = what + " failed: " + text;
    return false;
}

}  // namespace

// Each early return destroys the unique_ptr's client, which undoes the steps done so far.
bool OpenVendorService(const std::string& socketPath, std::string* reason) {
    auto client = std::make_unique<Client>();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        return Fail(reason, "CoInitializeEx", hr);
    }
    // S_FALSE, meaning COM was already initialised on this thread, also counts as success and also
    // needs its matching CoUninitialize.
    client->comInitialised = true;
    std::shared_ptr<plat::mbn::SocketChannel> channel = plat::mbn::SocketChannel::Connect(socketPath);
    if (!channel) {
        *reason = "the MBIM stream is not served at " + socketPath;
        return false;
    }
    client->interfaceId = plat::mbn::AttachDevice(channel);
    // An attached device whose interface does not come up in time is still detached, because its
    // ID is already stored in the client.
    if (client->interfaceId.empty() || !plat::mbn::WaitInterfaceUp(client->interfaceId, kWaitMs)) {
        *reason = "the modem's interface did not arrive";
        return false;
    }
    hr = CoCreateInstance(CLSID_MbnDeviceServicesManager, nullptr, CLSCTX_ALL, IID_IMbnDeviceServicesManager,
                          reinterpret_cast<void**>(&client->manager));
    if (FAILED(hr)) {
        return Fail(reason, "CoCreateInstance(MbnDeviceServicesManager)", hr);
    }
    IConnectionPointContainer* container = nullptr;
    hr = client->manager->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) {
        return Fail(reason, "QueryInterface(IConnectionPointContainer)", hr);
    }
    hr = container->FindConnectionPoint(IID_IMbnDeviceServicesEvents, &client->point);
    // The container served only to find the connection point, so it is released before the result
    // is checked, on both outcomes.
    container->Release();
    if (FAILED(hr)) {
        return Fail(reason, "FindConnectionPoint", hr);
    }
    // The sink must be connected before the session is opened, or the opening's completion would
    // have nowhere to arrive.
    hr = client->point->Advise(&client->sink, &client->cookie);
    if (FAILED(hr)) {
        return Fail(reason, "Advise", hr);
    }
    // Widens byte by byte, which is correct as long as the interface ID is plain ASCII.
    std::u16string wide(client->interfaceId.begin(), client->interfaceId.end());
    BSTR id = SysAllocString(wide.c_str());
    IMbnDeviceServicesContext* context = nullptr;
    hr = client->manager->GetDeviceServicesContext(id, &context);
    SysFreeString(id);
    if (FAILED(hr)) {
        return Fail(reason, "GetDeviceServicesContext", hr);
    }
    BSTR serviceId = SysAllocString(kVendorService);
    hr = context->GetDeviceService(serviceId, &client->service);
    SysFreeString(serviceId);
    context->Release();
    if (FAILED(hr)) {
        return Fail(reason, "GetDeviceService", hr);
    }
    client->sink.Expect();
    ULONG request = 0;
    hr = client->service->OpenCommandSession(&request);
    if (FAILED(hr)) {
        return Fail(reason, "OpenCommandSession", hr);
    }
    client->sink.Bind(request);
    uint32_t unused = 0;
    if (!client->sink.Wait(&hr, &unused)) {
        *reason = "the command session did not open";
        return false;
    }
    // Wait has replaced hr with the completion's status: the call may be accepted and the opening
    // still fail.
    if (FAILED(hr)) {
        return Fail(reason, "the command session's opening", hr);
    }
    // A one-dimensional byte array of zero elements. It is built once and reused by each query,
    // which keeps its allocation out of the measured time.
    SAFEARRAYBOUND none{0, 0};
    client->empty = SafeArrayCreate(VT_UI1, 1, &none);
    g_client = client.release();
    return true;
}

// Requires a successful OpenVendorService. If the call is refused or times out, `seconds` and
// `level` are left untouched; if the query completes with a failing status, both are written
// before false is returned.
bool QueryCfun(double* seconds, uint32_t* level, std::string* reason) {
    Client& client = *g_client;
    auto start = Clock::now();
    client.sink.Expect();
    ULONG request = 0;
    HRESULT hr = client.service->QueryCommand(kCfunCommand, client.empty, &request);
    if (FAILED(hr)) {
        return Fail(reason, "QueryCommand", hr);
    }
    client.sink.Bind(request);
    if (!client.sink.Wait(&hr, level)) {
        *reason = "the query did not complete";
        return false;
    }
    *seconds = Seconds(Clock::now() - start);
    if (FAILED(hr)) {
        return Fail(reason, "the query", hr);
    }
    return true;
}

// Does nothing without an open session, so a repeated call is harmless. The session's closing is
// waited for while the sink is still connected; whatever its result, the client is then destroyed.
void CloseVendorService() {
    if (!g_client) {
        return;
    }
    if (g_client->service != nullptr) {
        g_client->sink.Expect();
        ULONG request = 0;
        if (SUCCEEDED(g_client->service->CloseCommandSession(&request))) {
            g_client->sink.Bind(request);
            HRESULT hr = S_OK;
            uint32_t unused = 0;
            (void)g_client->sink.Wait(&hr, &unused);
        }
    }
    delete g_client;
    g_client = nullptr;
}

// events[1] wakes the partner and events[0] the calling thread. With count = 5 the partner fills
// samples 0, 2 and 4 and the caller 1 and 3. A time-out ends the run early and leaves the
// remaining samples at 0.
std::vector<double> Win32EventWakeUps(size_t count) {
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::vector<double> samples(count);
    // Stored just before each SetEvent and read by the woken thread; taking turns keeps one side's
    // time from being overwritten before the other has used it.
    std::atomic<int64_t> setAt{0};  // steady-clock nanoseconds of the last SetEvent
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    // Sample i: thread i % 2 == 0 is the main thread waking the partner, odd the partner waking it.
    std::thread partner([&] {
        for (size_t i = 0; i < count; i += 2) {
            if (WaitForSingleObject(events[1], kWaitMs) != WAIT_OBJECT_0) {
                return;
            }
            samples[i] = double(now() - setAt.load()) * 1e-9;
            // With an odd count the last wake-up gets no answer, matching the caller, which does
            // not wait after it.
            if (i + 1 < count) {
                setAt.store(now());
                SetEvent(events[0]);
            }
        }
    });
    for (size_t i = 0; i < count; i += 2) {
        // Lets the partner reach its wait, so that each sample is a wake-up of a sleeping thread.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        setAt.store(now());
        SetEvent(events[1]);
        if (i + 1 < count) {
            if (WaitForSingleObject(events[0], kWaitMs) != WAIT_OBJECT_0) {
                break;
            }
            samples[i + 1] = double(now() - setAt.load()) * 1e-9;
        }
    }
    // The partner uses the events, samples and setAt by reference, so it must end before the
    // handles are closed and the samples returned. Its waits are bounded, so the join ends even
    // after a time-out.
    partner.join();
    CloseHandle(events[0]);
    CloseHandle(events[1]);
    return samples;
}

}  // namespace mbimbench
