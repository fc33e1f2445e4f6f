// CTarvellMbimManager: the service's only road to the modem. It creates the Mobile Broadband API's
// managers, registers the five event sinks on them, and drives the vendor MBIM device service through
// which the modem's functionality level (CFUN) is read and set to 1. One per process.
//
// Threads: the service main (Init, UnInit), the worker (every operation) and the power-notification
// thread (CloseDeviceServices) call it; every public operation holds m_mutex from start to return and
// gives it up only inside a bounded completion wait. Completions arrive on COM threads through the
// device-services sink and `update` (event_routing.cpp), which takes only m_notify_mutex.
//
// A completion ends a wait only when it carries the request ID that the waiting request was given;
// one that arrives before the request call has returned its ID is kept until the ID is known, so no
// completion is lost and none of an earlier request ends a later one.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mbnapi.h>
#include <ocidl.h>
#include <oleauto.h>

#include "event_sinks.h"
#include "mbn_observer.h"

// The vendor device service that carries the functionality level, as the API names it.
constexpr const char VENDOR_DEVICE_SERVICE_ID[] = "{84604960-8059-1605-65DC-ADEFABAAED27}";
constexpr ULONG CFUN_COMMAND_ID = 1;
// Device events of the vendor service.
constexpr ULONG VENDOR_EVENT_MODEM_RESET = 1;
constexpr ULONG VENDOR_EVENT_OPEN_DONE = 2;
// Open-session completion status: the device is in a low-power state; the open is retried.
constexpr HRESULT OPEN_SESSION_LOW_POWER = static_cast<HRESULT>(0x8034002Fu);
// The query call itself ran out of resources: GetMbimCfun gives up at once.
constexpr HRESULT QUERY_NOT_ENOUGH_MEMORY = static_cast<HRESULT>(0x8007000Cu);

// One registered sink: the connection point (one reference held until deregistration) and its cookie.
struct SinkConnection {
    IConnectionPoint* connection_point = nullptr;
    DWORD advise_cookie = 0;
};

// Registers `sink` (one reference, given up here) on the source's connection point for the sink's
// event interface; {null, 0} when any step fails.
template <typename EventInterface>
SinkConnection AdviseEventSink(IUnknown* source, EventInterface* sink);

// A new one-dimensional VT_UI1 array, lower bound 0, holding a copy of the bytes; null on failure.
SAFEARRAY* CreateByteSafeArray(const BYTE* bytes, ULONG length);

class CTarvellMbimManager final : public MbnObserver {
  public:
    static CTarvellMbimManager* GetInstance();
    ~CTarvellMbimManager();
    CTarvellMbimManager(const CTarvellMbimManager&) = delete;
    CTarvellMbimManager& operator=(const CTarvellMbimManager&) = delete;

    // 0 initialised (also when it already was); -1 when a Mobile Broadband object cannot be created.
    int Init();
    // Withdraws the registrations and releases the Mobile Broadband objects, with the device service
    // and its context (a later pass opens a new session).
    void UnInit();
    // True when the interface offers the vendor device service.
    bool QuerySupportExtendedMBIM(std::string interfaceId);
    // 0 session open; -2 no completion within 1.5 s; -1 any other failure.
    int OpenDeviceServices(std::string interfaceId);
    // 0; -1 when not initialised. Clears the service object's m_device_service_opened in every case.
    int CloseDeviceServices();
    // 0 with the level in *mode; -2 the query call failed with 0x8007000C; -1 any other failure.
    int GetMbimCfun(int32_t* mode);
    // 0 when the set to level 1 completed with status 0; -1 otherwise.
    int SetMbimCfun();
    // Creates each missing sink (one reference each). A step of Init.
    void CreateSinks();

    // The observer operation (event_routing.cpp): completion signals, service flags, worker messages.
    void update(MbnSubject* subject, MbnEventInfo* info) override;

    // Init completed and UnInit has not run since; read directly by the worker.
    std::atomic<bool> m_init_flag{false};

  private:
    enum class RequestKind { kOpen, kClose, kQuery, kSet };
    // One request that an operation waits for; lives on the operation's stack, listed in m_pending
    // while it waits.
    struct PendingRequest {
        RequestKind kind;
        ULONG request_id = 0;
        bool bound = false;       // request_id is known
        bool done = false;        // a completion ended the wait
        bool ok = false;          // open: status 0; query: a level was read
        HANDLE signal = nullptr;  // event set when done (ArmRequest creates it)
        ~PendingRequest();
    };
    // A completion that came while a request of its kind had not yet learnt its ID.
    struct EarlyCompletion {
        RequestKind kind;
        ULONG request_id;
        HRESULT status;
        std::optional<int32_t> level;
    };
    enum class Match { kMatched, kKept, kUnexpected };

    CTarvellMbimManager();

    // Completion bookkeeping; each takes m_notify_mutex (never while holding it: m_mutex).
    void ArmRequest(PendingRequest& request);
    void BindRequest(PendingRequest& request, ULONG requestId);
    void DisarmRequest(PendingRequest& request);
    // Gives up m_mutex (held through `operation`) while it waits; false on time-out.
    bool WaitRequest(PendingRequest& request, std::unique_lock<std::mutex>& operation, uint32_t milliseconds);
    Match CompleteRequest(RequestKind kind, ULONG requestId, HRESULT status, std::optional<int32_t> level);
    // Applies a completion to its request; expects m_notify_mutex held. True when it ends the wait.
    bool ApplyCompletion(PendingRequest& request, HRESULT status, const std::optional<int32_t>& level);
    void DropEarly(RequestKind kind);  // expects m_notify_mutex held

    // Replaces the context of the named interface; expects m_mutex held. False on failure.
    bool ReplaceServicesContext(const char* name, const std::string& interfaceId);
    // The update cases that need more than a line.
    void OnInterfaceArrival(MbnEventInfo* info);
    void OnQueryCompletion(MbnEventInfo* info);

    std::mutex m_mutex;
    std::mutex m_notify_mutex;
    int32_t m_cfun_mode = 0;  // guarded by m_notify_mutex
    bool m_open_ok = false;   // guarded by m_notify_mutex
    std::vector<SinkConnection> m_connection_points;
    IMbnDeviceServicesManager* m_device_services_manager = nullptr;
    IMbnDeviceService* m_device_service = nullptr;
    IMbnInterfaceManager* m_interface_manager = nullptr;
    IMbnConnectionManager* m_connection_manager = nullptr;
    IMbnDeviceServicesContext* m_device_services_context = nullptr;
    CInterfaceManagerEventsSink* m_interface_manager_sink = nullptr;
    CInterfaceEventsSink* m_interface_sink = nullptr;
    CDeviceServicesSink* m_device_services_sink = nullptr;
    CConnectionEventsSink* m_connection_sink = nullptr;
    CRegistrationEventsSink* m_registration_sink = nullptr;

    // Guarded by m_notify_mutex.
    std::vector<PendingRequest*> m_pending;
    std::deque<EarlyCompletion> m_early;
};

// Keeps the manager until process exit.
extern std::shared_ptr<CTarvellMbimManager> g_mbim_manager_holder;
