// The Mobile Broadband manager's operations. Called from the service main, the worker and the power
// callback; every public operation holds m_mutex for its whole run, except while it waits for a
// completion. Lock order: m_mutex, then m_notify_mutex (taken briefly, never across an API call).
#include "mbim_manager.h"

#include "LogHelper.h"
#include "Velmora.h"

// Runs requests against a vendor device service and turns their asynchronous completions into
// blocking calls with a time limit. Init creates the API managers and registers the sinks,
// OpenDeviceServices obtains the service, GetMbimCfun and SetMbimCfun use it, CloseDeviceServices
// and UnInit take it down. A request is armed, sent, bound to the ID the API returned, then waited
// for; CompleteRequest, called for a completion, finds it by kind and ID. m_mutex guards the API
// objects, m_notify_mutex the pending requests, early completions and the cfun level. This pointer
// owns the single manager that GetInstance creates.
std::shared_ptr<CTarvellMbimManager> g_mbim_manager_holder;

namespace {

PVOID volatile g_instance = nullptr;  // the manager, published with a release store
// A spin lock: 0 is free, 1 is held by the thread creating the manager.
LONG volatile g_create_lock = 0;

// Upper limits in milliseconds on the wait for a completion. Running out turns an open, query or
// set into an error return, while a close merely logs it and carries on.
constexpr uint32_t kOpenWaitMs = 1500;
constexpr uint32_t kCloseWaitMs = 500;
constexpr uint32_t kQueryWaitMs = 2000;
constexpr uint32_t kSetWaitMs = 2000;
// Completions kept while their request has not learnt its ID yet; a few are plenty (one request of a
// kind is outstanding at a time, two for closes).
constexpr size_t kEarlyLimit = 16;

LogHelper& Log() {
    return LogHelper::GetInstance();
}

// Stores `value` (whose reference the member takes over) and releases what the member held.
template <typename T>
void Store(T*& member, T* value) {
    // The member gets its new value before the old object is released, so it does not point at a
    // dying object during Release. Storing the same pointer again works too: the new reference is
    // kept and the old one given up.
    T* old = member;
    member = value;
    if (old != nullptr) {
        old->Release();
    }
}

// Releases what the member held and clears it.
template <typename T>
void Clear(T*& member) {
    Store(member, static_cast<T*>(nullptr));
}

// A BSTR from an ANSI text; freed when the holder goes.
class AnsiBstr {
  public:
    explicit AnsiBstr(const std::string& text) {
        // The explicit size keeps the terminator out of the count, so "AB" yields a BSTR of length
        // 2. An empty text makes the call return 0.
        int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
        // With no source text SysAllocStringLen reserves the characters plus a terminator, which
        // the second conversion then fills in. A length of 0 gives an empty, non-null BSTR; get()
        // returns null only when the allocation failed.
        m_bstr = SysAllocStringLen(nullptr, length > 0 ? static_cast<UINT>(length) : 0);
        if (m_bstr != nullptr && length > 0) {
            (void)MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), m_bstr, length);
        }
    }
    ~AnsiBstr() { SysFreeString(m_bstr); }
    // Two holders of one BSTR would free it twice.
    AnsiBstr(const AnsiBstr&) = delete;
    AnsiBstr& operator=(const AnsiBstr&) = delete;
    BSTR get() const { return m_bstr; }

  private:
    BSTR m_bstr = nullptr;
};

// An array that the operation built for a request, destroyed once the request call has returned.
class ArrayHolder {
  public:
    // Takes ownership and may be given null, so users test get() before sending the array.
    explicit ArrayHolder(SAFEARRAY* array) : m_array(array) {}
    ~ArrayHolder() { (void)SafeArrayDestroy(m_array); }
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    SAFEARRAY* get() const { return m_array; }

  private:
    SAFEARRAY* m_array;
};

// The operation's own reference on the device service while a request on it is in flight, so that a
// close on another thread (which may run while this operation waits) cannot free it under the request.
class ServiceRef {
  public:
    // Must be constructed while m_mutex is held, since that is what keeps the passed pointer alive
    // until AddRef has run. Destruction may release the last reference, after the member has
    // already been cleared.
    explicit ServiceRef(IMbnDeviceService* service) : m_service(service) {
        if (m_service != nullptr) {
            m_service->AddRef();
        }
    }
    ~ServiceRef() {
        if (m_service != nullptr) {
            m_service->Release();
        }
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;
    IMbnDeviceService* operator->() const { return m_service; }

  private:
    IMbnDeviceService* m_service;
};

unsigned Hex(HRESULT hr) {
    return static_cast<unsigned>(hr);
}

}  // namespace

// ---- Registration helpers ---------------------------------------------------------------------------

template <typename EventInterface>
SinkConnection AdviseEventSink(IUnknown* source, EventInterface* sink) {
    // Registers the sink on the source's connection point for EventInterface. A step runs only if
    // the one before it succeeded. On success the result takes over the connection point reference
    // and the cookie, which Unadvise needs later; on failure it stays as default-constructed.
    SinkConnection result;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    IUnknown* sinkUnknown = nullptr;
    DWORD cookie = 0;
    HRESULT hr = source != nullptr ? source->QueryInterface(IID_IConnectionPointContainer,
                                                            reinterpret_cast<void**>(&container))
                                   : E_POINTER;
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(__uuidof(EventInterface), &point);
    }
    if (SUCCEEDED(hr)) {
        hr = sink != nullptr ? sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&sinkUnknown))
                             : E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        hr = point->Advise(sinkUnknown, &cookie);
    }
    if (SUCCEEDED(hr)) {
        result.connection_point = point;
        result.advise_cookie = cookie;
    } else if (point != nullptr) {
        // Advise failed or was not reached, so nobody takes over this reference.
        point->Release();
    }
    if (container != nullptr) {
        container->Release();
    }
    if (sinkUnknown != nullptr) {
        // Only needed for the call: a connection point that accepts the sink holds its own
        // reference.
        sinkUnknown->Release();
    }
    // Gives up the reference the caller added for this call, on the failure paths as well. Without
    // a prior AddRef this would eat the manager's own reference and could destroy the sink.
    if (sink != nullptr) {
        sink->Release();
    }
    return result;
}

// Returns a one-dimensional byte array with lower bound 0 that the caller must destroy, or null
// when it cannot be created or accessed. With length 0 the bytes pointer is not read and may be
// null.
SAFEARRAY* CreateByteSafeArray(const BYTE* bytes, ULONG length) {
    SAFEARRAYBOUND bound{length, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
    if (array == nullptr) {
        return nullptr;
    }
    if (length > 0) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) {
            (void)SafeArrayDestroy(array);
            return nullptr;
        }
        // The array is locked between SafeArrayAccessData and SafeArrayUnaccessData; left locked,
        // it could not be destroyed later.
        memcpy(data, bytes, length);
        (void)SafeArrayUnaccessData(array);
    }
    return array;
}

// ---- Life ---------------------------------------------------------------------------------------------

CTarvellMbimManager* CTarvellMbimManager::GetInstance() {
    auto* instance = static_cast<CTarvellMbimManager*>(ReadPointerAcquire(&g_instance));
    if (instance != nullptr) {
        return instance;
    }
    while (InterlockedExchange(&g_create_lock, 1) == 1) {
        SwitchToThread();
    }
    instance = static_cast<CTarvellMbimManager*>(ReadPointerAcquire(&g_instance));
    if (instance == nullptr) {
        instance = new CTarvellMbimManager();
        WritePointerRelease(&g_instance, instance);
        g_mbim_manager_holder.reset(instance);
    }
    WriteRelease(&g_create_lock, 0);
    return instance;
}

CTarvellMbimManager::CTarvellMbimManager() {
    // A sink starts with a reference count of 0, so the AddRef after each creation is the
    // manager's own reference. Without it the first Release by anyone else would delete the sink.
    m_device_services_sink = new CDeviceServicesSink();
    m_device_services_sink->AddRef();
    m_interface_manager_sink = new CInterfaceManagerEventsSink();
    m_interface_manager_sink->AddRef();
    m_interface_sink = new CInterfaceEventsSink();
    m_interface_sink->AddRef();
    m_connection_sink = new CConnectionEventsSink();
    m_connection_sink->AddRef();
    m_registration_sink = new CRegistrationEventsSink();
    m_registration_sink->AddRef();
}

// Drops the manager's own reference to the sinks. A sink still registered on a connection point
// lives on through the reference held there.
CTarvellMbimManager::~CTarvellMbimManager() {
    // The registrations are UnInit's; the connection points are not touched here.
    Clear(m_registration_sink);
    Clear(m_connection_sink);
    Clear(m_device_services_sink);
    Clear(m_interface_sink);
    Clear(m_interface_manager_sink);
}

// Fills in missing sinks and leaves existing ones alone. The constructor makes all five and UnInit
// does not clear them, so a repeated Init goes on with the same objects.
void CTarvellMbimManager::CreateSinks() {
    auto create = [](auto*& member) {
        if (member == nullptr) {
            member = new std::remove_reference_t<decltype(*member)>();
            member->AddRef();
        }
    };
    create(m_device_services_sink);
    create(m_interface_manager_sink);
    create(m_interface_sink);
    create(m_connection_sink);
    create(m_registration_sink);
}

int CTarvellMbimManager::Init() {
    static const char* kName = "CTarvellMbimManager::Init";
    Log().WriteEntry(kName);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A repeated call is a success and changes nothing, so the sinks are not registered twice.
    if (m_init_flag) {
        return 0;
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Log().WriteLog(LOG_TYPE_INFO, kName, "CoInitializeEx result = 0x%08x.", Hex(hr));

    // Collected in locals first: the members change only once all three managers exist, and a
    // failure halfway releases what was obtained and leaves the members as they were.
    IMbnDeviceServicesManager* deviceServicesManager = nullptr;
    IMbnInterfaceManager* interfaceManager = nullptr;
    IMbnConnectionManager* connectionManager = nullptr;
    hr = CoCreateInstance(CLSID_MbnDeviceServicesManager, nullptr, CLSCTX_ALL, IID_IMbnDeviceServicesManager,
                          reinterpret_cast<void**>(&deviceServicesManager));
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_INFO, kName,
                       "CoCreateInstance MbnDeviceServicesManager failed. result = 0x%08x.", Hex(hr));
        return -1;
    }
    hr = CoCreateInstance(CLSID_MbnInterfaceManager, nullptr, CLSCTX_ALL, IID_IMbnInterfaceManager,
                          reinterpret_cast<void**>(&interfaceManager));
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "CoCreateInstance MbnInterfaceManager failed. result = 0x%08x.",
                       Hex(hr));
        deviceServicesManager->Release();
        return -1;
    }
    hr = CoCreateInstance(CLSID_MbnConnectionManager, nullptr, CLSCTX_ALL, IID_IMbnConnectionManager,
                          reinterpret_cast<void**>(&connectionManager));
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "CoCreateInstance MbnConnectionManager failed. result = 0x%08x.",
                       Hex(hr));
        interfaceManager->Release();
        deviceServicesManager->Release();
        return -1;
    }
    Store(m_device_services_manager, deviceServicesManager);
    Store(m_interface_manager, interfaceManager);
    Store(m_connection_manager, connectionManager);

    CreateSinks();

    // Each registration in its order (AdviseEventSink gives up the reference added for it); a failed
    // one costs only that sink's events.
    auto attach = [&](SinkConnection connection, MbnSubject* sink, const char* failureLine) {
        // Both parts are needed to unregister later, so a point without a cookie counts as a
        // failure and is released.
        if (connection.connection_point != nullptr && connection.advise_cookie != 0) {
            m_connection_points.push_back(connection);
            sink->Attach(this);
        } else {
            if (connection.connection_point != nullptr) {
                connection.connection_point->Release();
            }
            Log().WriteLog(LOG_TYPE_INFO, kName, "%s", failureLine);
        }
    };
    // This extra reference is consumed by AdviseEventSink whether or not the registration
    // succeeds; the same pair repeats for each sink.
    m_connection_sink->AddRef();
    attach(AdviseEventSink<IMbnConnectionEvents>(m_connection_manager, m_connection_sink), m_connection_sink,
           "resigter connection event sink failed.");
    m_interface_manager_sink->AddRef();
    attach(AdviseEventSink<IMbnInterfaceManagerEvents>(m_interface_manager, m_interface_manager_sink),
           m_interface_manager_sink, "resigter interface manager event sink failed.");
    m_interface_sink->AddRef();
    attach(AdviseEventSink<IMbnInterfaceEvents>(m_interface_manager, m_interface_sink), m_interface_sink,
           "resigter interface event sink failed.");
    m_device_services_sink->AddRef();
    attach(AdviseEventSink<IMbnDeviceServicesEvents>(m_device_services_manager, m_device_services_sink),
           m_device_services_sink, "resigter device service sink failed.");
    // Registration events come from the interface manager, which therefore serves three sinks.
    m_registration_sink->AddRef();
    attach(AdviseEventSink<IMbnRegistrationEvents>(m_interface_manager, m_registration_sink),
           m_registration_sink, "resigter interface manager sink failed.");

    m_init_flag = true;
    Log().WriteExit(kName);
    return 0;
}

void CTarvellMbimManager::UnInit() {
    static const char* kName = "CTarvellMbimManager::UnInit";
    Log().WriteEntry(kName);
    std::lock_guard<std::mutex> guard(m_mutex);
    // Without a completed Init there is nothing to undo, and the CoUninitialize below would have
    // no matching CoInitializeEx.
    if (!m_init_flag) {
        return;
    }
    // Registrations are withdrawn before the observers are detached and the managers released, so
    // the sources are told to stop while they still exist. The result is ignored: a failed
    // withdrawal must not stop the teardown.
    for (SinkConnection& connection : m_connection_points) {
        (void)tarvell_deresigter_sink(connection.connection_point, connection.advise_cookie);
        if (connection.connection_point != nullptr) {
            connection.connection_point->Release();
        }
    }
    m_connection_points.clear();

    // Detaches from all five sinks, including one whose registration failed in Init and which was
    // not attached.
    m_device_services_sink->Detach(this);
    m_interface_manager_sink->Detach(this);
    m_interface_sink->Detach(this);
    m_connection_sink->Detach(this);
    m_registration_sink->Detach(this);

    Clear(m_device_services_manager);
    Clear(m_interface_manager);
    Clear(m_connection_manager);
    // The service and context came from the managers just released: a later pass must not reuse them,
    // nor believe a session on them still open.
    Clear(m_device_service);
    Clear(m_device_services_context);
    CVelmora::GetInstance()->m_device_service_opened = false;

    m_init_flag = false;
    CoUninitialize();
    Log().WriteExit(kName);
}

// ---- Device service -----------------------------------------------------------------------------------

bool CTarvellMbimManager::ReplaceServicesContext(const char* name, const std::string& interfaceId) {
    // Needs m_init_flag to be true, as the manager pointer is used unchecked. Gets the context for
    // one interface and puts it in the member in place of the previous one.
    AnsiBstr id(interfaceId);
    IMbnDeviceServicesContext* context = nullptr;
    HRESULT hr = m_device_services_manager->GetDeviceServicesContext(id.get(), &context);
    // Stored before the result is checked: after a failure the member holds null and not the
    // context of an earlier interface.
    Store(m_device_services_context, context);
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_ERROR, name, "GetDeviceServicesContext failed. result = 0x%08x", Hex(hr));
        return false;
    }
    Log().WriteLog(LOG_TYPE_INFO, name, "GetDeviceServicesContext success. id = %s", interfaceId.c_str());
    // The call may succeed and still hand back no object, so callers rely on this test and not on
    // the HRESULT alone.
    return m_device_services_context != nullptr;
}

// Lists the interface's device services and looks for the vendor's. Any error on the way gives
// false. The context obtained here stays in the member, while m_device_service is not touched.
bool CTarvellMbimManager::QuerySupportExtendedMBIM(std::string interfaceId) {
    static const char* kName = "CTarvellMbimManager::QuerySupportExtendedMBIM";
    std::lock_guard<std::mutex> guard(m_mutex);
    Log().WriteEntry(kName);
    bool supported = false;
    if (!m_init_flag) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "m_init_flag == false. QuerySupportExtendedMBIM return");
    } else if (ReplaceServicesContext(kName, interfaceId)) {
        SAFEARRAY* services = nullptr;
        HRESULT hr = m_device_services_context->EnumerateDeviceServices(&services);
        if (FAILED(hr)) {
            Log().WriteLog(LOG_TYPE_ERROR, kName, "EnumerateDeviceServices failed. result = 0x%08x", Hex(hr));
        } else {
            Log().WriteLog(LOG_TYPE_INFO, kName, "EnumerateDeviceServices success!");
            LONG lower = 0;
            // An empty array has an upper bound one below the lower, for example 0 and -1, so the
            // loop does not run.
            LONG upper = -1;
            hr = SafeArrayGetLBound(services, 1, &lower);
            if (FAILED(hr)) {
                Log().WriteLog(LOG_TYPE_ERROR, kName, "SafeArrayGetLBound failed. result = 0x%08x", Hex(hr));
            } else if (FAILED(hr = SafeArrayGetUBound(services, 1, &upper))) {
                Log().WriteLog(LOG_TYPE_ERROR, kName, "SafeArrayGetUBound failed. result = 0x%08x", Hex(hr));
            } else {
                // The 64-bit index can step past the largest LONG; a LONG counter would overflow
                // there and the loop would not end.
                for (int64_t index = lower; index <= upper; ++index) {
                    LONG element = static_cast<LONG>(index);
                    MBN_DEVICE_SERVICE service{};
                    // An element that cannot be read is skipped, so one bad entry does not hide
                    // the vendor's service further on.
                    if (FAILED(SafeArrayGetElement(services, &element, &service))) {
                        continue;
                    }
                    std::string id = service.deviceServiceID != nullptr
                                         ? WideToAnsi(service.deviceServiceID,
                                                      static_cast<int>(SysStringLen(service.deviceServiceID)))
                                         : std::string();
                    // The element is a copy whose string belongs to this code; it is freed once
                    // its text has been converted.
                    SysFreeString(service.deviceServiceID);
                    Log().WriteLog(LOG_TYPE_INFO, kName, "%d --  deviceServiceID = %s",
                                   static_cast<int>(element), id.c_str());
                    if (id == VENDOR_DEVICE_SERVICE_ID) {
                        supported = true;  // every service is still logged
                    }
                }
            }
            (void)SafeArrayDestroy(services);
        }
    }
    Log().WriteExit(kName);
    return supported;
}

// Returns 0 when the session is open, -1 on an error and -2 when no deciding completion came in
// time. After a failed or timed-out open the service stays in m_device_service until a later open
// replaces it or a close or UnInit releases it.
int CTarvellMbimManager::OpenDeviceServices(std::string interfaceId) {
    static const char* kName = "CTarvellMbimManager::OpenDeviceServices";
    std::unique_lock<std::mutex> lock(m_mutex);
    Log().WriteEntry(kName);
    if (!m_init_flag) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "m_init_flag == false. OpenDeviceServices return");
        Log().WriteExit(kName);
        return -1;
    }
    if (!ReplaceServicesContext(kName, interfaceId)) {
        Log().WriteExit(kName);
        return -1;
    }
    AnsiBstr serviceId(VENDOR_DEVICE_SERVICE_ID);
    IMbnDeviceService* service = nullptr;
    HRESULT hr = m_device_services_context->GetDeviceService(serviceId.get(), &service);
    // Replaces the service of an earlier open before looking at the result, so a failure leaves
    // null here and not the old service.
    Store(m_device_service, service);
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "GetDeviceService failed. result = 0x%08x", Hex(hr));
        Log().WriteExit(kName);
        return -1;
    }
    if (m_device_service == nullptr) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "GetDeviceService success but m_device_service is nullptr!!!");
        Log().WriteExit(kName);
        return -1;
    }

    ServiceRef inFlight(m_device_service);
    PendingRequest request{RequestKind::kOpen};
    // Arming comes before the call because the completion can arrive on a COM thread before
    // OpenCommandSession has returned. An unarmed request would be unknown to CompleteRequest and
    // its answer would be lost.
    ArmRequest(request);
    ULONG requestId = 0;
    hr = inFlight->OpenCommandSession(&requestId);
    if (FAILED(hr)) {
        // The list holds the address of this local request, so it must be taken off before the
        // function returns.
        DisarmRequest(request);
        Log().WriteLog(LOG_TYPE_ERROR, kName, "OpenCommandSession error = 0x%08x.", Hex(hr));
        Log().WriteExit(kName);
        return -1;
    }
    BindRequest(request, requestId);
    if (!WaitRequest(request, lock, kOpenWaitMs)) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "OpenCommandSession time out");
        return -2;
    }
    Log().WriteExit(kName);
    // The request can be done without being ok: OPEN_SESSION_LOW_POWER ends the wait early and
    // gives -1.
    return request.ok ? 0 : -1;
}

// Returns 0 whenever the manager is initialised, even if the close was refused or timed out,
// because the local references are dropped in any case.
int CTarvellMbimManager::CloseDeviceServices() {
    static const char* kName = "CTarvellMbimManager::CloseDeviceServices";
    std::unique_lock<std::mutex> lock(m_mutex);
    Log().WriteEntry(kName);
    // Cleared before the initialisation test and before the wait, which lets other threads in;
    // from here on none of them should see the service as open.
    CVelmora::GetInstance()->m_device_service_opened = false;
    if (!m_init_flag) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "m_init_flag == false. CloseDeviceServices return");
        return -1;
    }
    if (m_device_service != nullptr) {
        ServiceRef inFlight(m_device_service);
        PendingRequest request{RequestKind::kClose};
        ArmRequest(request);
        ULONG requestId = 0;
        HRESULT hr = inFlight->CloseCommandSession(&requestId);
        Log().WriteLog(LOG_TYPE_INFO, kName, "CloseCommandSession result = 0x%08x.", Hex(hr));
        // Only S_OK counts as a close under way; after any other result the request is taken off
        // and there is no wait.
        if (hr == S_OK) {
            BindRequest(request, requestId);
            if (!WaitRequest(request, lock, kCloseWaitMs)) {
                Log().WriteLog(LOG_TYPE_INFO, kName, "Close handle time out");
            }
        } else {
            DisarmRequest(request);
        }
        // Whatever the member holds now (another close may have run during the wait) goes.
        Clear(m_device_service);
    } else {
        Log().WriteLog(LOG_TYPE_INFO, kName,
                       "m_device_service == nullptr. no need to close command session.");
    }
    Clear(m_device_services_context);
    Log().WriteExit(kName);
    return 0;
}

// Asks the device for its cfun level. Returns 0 with the level in *mode, -2 for
// QUERY_NOT_ENOUGH_MEMORY and -1 otherwise; *mode is written on success only.
int CTarvellMbimManager::GetMbimCfun(int32_t* mode) {
    static const char* kName = "CTarvellMbimManager::GetMbimCfun";
    std::unique_lock<std::mutex> lock(m_mutex);
    Log().WriteEntry(kName);
    if (!m_init_flag) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "m_init_flag == false. GetMbimCfun return");
        return -1;
    }
    {
        std::lock_guard<std::mutex> notify(m_notify_mutex);
        // Cleared first, so a level left by an earlier query cannot pass for this answer. The lock
        // is needed because completion threads write the field.
        m_cfun_mode = -1;
    }
    // Zero elements: the query sends an empty array, not a null one.
    SAFEARRAYBOUND empty{0, 0};
    ArrayHolder payload(SafeArrayCreate(VT_UI1, 1, &empty));
    if (m_device_service == nullptr) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "m_device_service == nullptr. GetMbimCfun return");
        return -1;
    }
    if (payload.get() == nullptr) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "QueryCommand GetMbimCfun ERROR. result = 0x%08x",
                       Hex(E_OUTOFMEMORY));
        return -1;
    }

    ServiceRef inFlight(m_device_service);
    PendingRequest request{RequestKind::kQuery};
    ArmRequest(request);
    ULONG requestId = 0;
    HRESULT hr = inFlight->QueryCommand(CFUN_COMMAND_ID, payload.get(), &requestId);
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "QueryCommand GetMbimCfun ERROR. result = 0x%08x", Hex(hr));
        if (hr == QUERY_NOT_ENOUGH_MEMORY) {
            DisarmRequest(request);
            return -2;
        }
        // No request went out, so nothing can complete it: the wait below runs its full length.
    } else {
        BindRequest(request, requestId);
    }
    if (!WaitRequest(request, lock, kQueryWaitMs)) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "QueryCommand GetMbimCfun ERROR. Time Out!");
        return -1;
    }
    if (!request.ok) {
        // The answer came with status 0 but too short to hold a level.
        Log().WriteLog(LOG_TYPE_ERROR, kName, "QueryCommand GetMbimCfun ERROR. answer holds no level");
        return -1;
    }
    int32_t level;
    {
        std::lock_guard<std::mutex> notify(m_notify_mutex);
        level = m_cfun_mode;
    }
    // The caller may pass null if it just wants the level logged.
    if (mode != nullptr) {
        *mode = level;
    }
    Log().WriteLog(LOG_TYPE_INFO, kName, "QueryCommand GetMbimCfun success. cfun mode = %d", level);
    Log().WriteExit(kName);
    return 0;
}

// Returns 0 only when the device completes the command with S_OK. A completion with another status
// does not end the wait, so that case gives -1 after the full kSetWaitMs.
int CTarvellMbimManager::SetMbimCfun() {
    static const char* kName = "CTarvellMbimManager::SetMbimCfun";
    std::unique_lock<std::mutex> lock(m_mutex);
    Log().WriteEntry(kName);
    if (!m_init_flag) {
        Log().WriteLog(LOG_TYPE_ERROR, kName, "m_init_flag == false. SetMbimCfun return");
        return -1;
    }
    static const BYTE kFullFunction[4] = {0x01, 0x00, 0x00, 0x00};
    // The holder destroys the array on every return below, after the wait at the latest.
    ArrayHolder payload(CreateByteSafeArray(kFullFunction, sizeof(kFullFunction)));
    if (payload.get() == nullptr) {
        return -1;
    }
    if (m_device_service == nullptr) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "m_device_service == nullptr. SetMbimCfun return");
        return -1;
    }
    ServiceRef inFlight(m_device_service);
    PendingRequest request{RequestKind::kSet};
    ArmRequest(request);
    ULONG requestId = 0;
    HRESULT hr = inFlight->SetCommand(CFUN_COMMAND_ID, payload.get(), &requestId);
    if (FAILED(hr)) {
        DisarmRequest(request);
        Log().WriteLog(LOG_TYPE_ERROR, kName, "SetCommand SetMbimCfun ERROR. result = 0x%08x", Hex(hr));
        return -1;
    }
    BindRequest(request, requestId);
    return WaitRequest(request, lock, kSetWaitMs) ? 0 : -1;
}

// ---- Completion bookkeeping ---------------------------------------------------------------------------

CTarvellMbimManager::PendingRequest::~PendingRequest() {
    if (signal != nullptr) {
        CloseHandle(signal);
    }
}

// Requires m_notify_mutex to be held. erase returns the next position, so the iterator stays valid
// while elements are removed.
void CTarvellMbimManager::DropEarly(RequestKind kind) {
    for (auto it = m_early.begin(); it != m_early.end();) {
        it = it->kind == kind ? m_early.erase(it) : it + 1;
    }
}

void CTarvellMbimManager::ArmRequest(PendingRequest& request) {
    // Manual reset: set once by the completion that ends the wait. Without it the wait sees only
    // completions that came before it and then times out.
    request.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard<std::mutex> notify(m_notify_mutex);
    bool another = false;
    for (PendingRequest* pending : m_pending) {
        another = another || pending->kind == request.kind;
    }
    if (!another) {
        DropEarly(request.kind);  // completions from before this request are forgotten
    }
    m_pending.push_back(&request);
}

// Gives the request its ID and picks up a completion that was faster than the call's return.
// Example: completion 7 arrives while the request is unbound and is kept; binding ID 7 finds and
// applies it, so WaitRequest already sees done set and no signal is needed.
void CTarvellMbimManager::BindRequest(PendingRequest& request, ULONG requestId) {
    std::lock_guard<std::mutex> notify(m_notify_mutex);
    request.request_id = requestId;
    request.bound = true;
    for (auto it = m_early.begin(); it != m_early.end(); ++it) {
        if (it->kind == request.kind && it->request_id == requestId) {
            // Copied out first, because erase invalidates the iterator.
            EarlyCompletion early = *it;
            m_early.erase(it);
            (void)ApplyCompletion(request, early.status, early.level);
            break;
        }
    }
}

// For requests that were not sent or not accepted. Those that reach WaitRequest are removed there.
void CTarvellMbimManager::DisarmRequest(PendingRequest& request) {
    std::lock_guard<std::mutex> notify(m_notify_mutex);
    std::erase(m_pending, &request);
}

bool CTarvellMbimManager::WaitRequest(PendingRequest& request, std::unique_lock<std::mutex>& operation,
                                      uint32_t milliseconds) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    operation.unlock();
    bool done;
    {
        std::unique_lock<std::mutex> notify(m_notify_mutex);
        while (!request.done && request.signal != nullptr) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                break;
            }
            notify.unlock();
            (void)WaitForSingleObject(request.signal, DWORD(deadline - now));
            notify.lock();
        }
        done = request.done;
        std::erase(m_pending, &request);
        bool another = false;
        for (PendingRequest* pending : m_pending) {
            another = another || pending->kind == request.kind;
        }
        if (!another) {
            DropEarly(request.kind);
        }
    }
    operation.lock();
    return done;
}

// Decides by kind whether a completion ends the request and returns done. The caller holds
// m_notify_mutex, which guards the request as well as m_open_ok and m_cfun_mode. A status that
// does not end the request leaves it pending until its deadline.
bool CTarvellMbimManager::ApplyCompletion(PendingRequest& request, HRESULT status,
                                          const std::optional<int32_t>& level) {
    switch (request.kind) {
        case RequestKind::kOpen:
            // Two statuses settle an open: S_OK sets ok, OPEN_SESSION_LOW_POWER does not. Any
            // other status leaves the opener waiting, and OpenDeviceServices then returns -2
            // unless a later completion settles it.
            if (status == S_OK || status == OPEN_SESSION_LOW_POWER) {
                m_open_ok = status == S_OK;
                request.ok = m_open_ok;
                request.done = true;
            }
            break;
        case RequestKind::kClose:
            // Any status will do, since the service is released after a close whatever the
            // outcome.
            request.done = true;
            break;
        case RequestKind::kSet:
            request.done = status == S_OK;
            break;
        case RequestKind::kQuery:
            // An answer without a level still ends the wait, but with ok false, so GetMbimCfun can
            // report it at once and m_cfun_mode keeps its -1.
            if (status == S_OK) {
                if (level) {
                    m_cfun_mode = *level;
                }
                request.ok = level.has_value();
                request.done = true;
            }
            break;
    }
    return request.done;
}

CTarvellMbimManager::Match CTarvellMbimManager::CompleteRequest(RequestKind kind, ULONG requestId,
                                                                HRESULT status,
                                                                std::optional<int32_t> level) {
    std::lock_guard<std::mutex> notify(m_notify_mutex);
    bool unbound = false;
    for (PendingRequest* pending : m_pending) {
        if (pending->kind != kind) {
            continue;
        }
        if (pending->bound && pending->request_id == requestId && !pending->done) {
            if (ApplyCompletion(*pending, status, level) && pending->signal != nullptr) {
                SetEvent(pending->signal);
            }
            return Match::kMatched;
        }
        unbound = unbound || !pending->bound;
    }
    if (!unbound) {
        return Match::kUnexpected;  // late, or never asked for
    }
    // The request call has not yet returned its ID: keep the completion for BindRequest.
    if (m_early.size() >= kEarlyLimit) {
        m_early.pop_front();
    }
    m_early.push_back(EarlyCompletion{kind, requestId, status, level});
    return Match::kKept;
}
