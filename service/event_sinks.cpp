// The event sinks' handlers. Every handler runs on a COM thread of the multithreaded apartment and
// returns S_OK whatever happens inside: entry line, record, the handler's own line read from the
// event's object, notification of the observers, the device-services status line and counter, exit
// line.
#include "event_sinks.h"

#include <oleauto.h>

#include "LogHelper.h"

// Turns Mobile Broadband callbacks into log lines and MbnEventInfo records. A typical handler
// opens a HandlerFrame, fills a record on its stack, may read a detail from the event's object for
// the log, and calls Notify before the frame's destructor writes the exit line. Interface and
// registration handlers go through their class's Forward and most device-services completions
// through Complete, so those handlers supply little more than a name and number. That number, with
// event_source, tells the observer which event it holds, so the two sides must agree on it. The
// counters are static and rise after Notify has returned.
std::atomic<uint32_t> CDeviceServicesSink::s_open_session_count{0};
std::atomic<uint32_t> CDeviceServicesSink::s_close_session_count{0};
std::atomic<uint32_t> CDeviceServicesSink::s_query_command_count{0};

namespace {

LogHelper& Log() {
    return LogHelper::GetInstance();
}

// Entry and exit lines around a handler's body.
class HandlerFrame {
  public:
    // Keeps the pointer and not a copy, so the name must outlive the frame; the callers pass
    // string literals. With entryLine false the exit line is still written.
    explicit HandlerFrame(const char* name, bool entryLine = true) : m_name(name) {
        if (entryLine) {
            Log().WriteEntry(m_name);
        }
    }
    // Runs when the handler's scope ends, on whichever path it leaves, which puts the exit line
    // after Notify and any status line.
    ~HandlerFrame() { Log().WriteExit(m_name); }
    // A copy would write a second exit line for the same call.
    HandlerFrame(const HandlerFrame&) = delete;
    HandlerFrame& operator=(const HandlerFrame&) = delete;

  private:
    const char* m_name;
};

// A null BSTR is a valid empty string, hence the empty result. The length comes from the BSTR's
// own prefix, so the conversion does not stop at an embedded NUL, though a %s that prints the
// result does.
std::string BstrText(BSTR text) {
    return text == nullptr ? std::string() : WideToAnsi(text, static_cast<int>(SysStringLen(text)));
}

}  // namespace

// Converts in two passes: the first call measures, the second fills a buffer of exactly that size.
// L"AB" with length 2 needs 2 bytes and gives "AB"; with length -1 the terminator is counted too,
// so 3 bytes are written and the last is dropped again. A failed measurement gives an empty
// string.
std::string WideToAnsi(const WCHAR* text, int length) {
    // WideCharToMultiByte reports a length of 0 as an error, so an empty text is answered here. A
    // negative length must pass, as it means NUL-terminated.
    if (text == nullptr || length == 0) {
        return std::string();
    }
    int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string result(static_cast<size_t>(size), '\0');
    (void)WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), size, nullptr, nullptr);
    // Only a negative length makes the API convert the terminator. With an explicit length a
    // trailing NUL belongs to the text and stays.
    if (length < 0 && !result.empty() && result.back() == '\0') {
        result.pop_back();  // the converted terminator
    }
    return result;
}

// The results are string literals, so callers may keep the pointer without freeing it. A state
// without a case here, such as MBN_READY_STATE_BAD_SIM, logs as "Don't Care"; the observers are
// unaffected, because this text goes to the log alone.
const char* ReadyStateName(int32_t state) {
    switch (state) {
        case MBN_READY_STATE_OFF:
            return "MBN_READY_STATE_OFF";
        case MBN_READY_STATE_INITIALIZED:
            return "MBN_READY_STATE_INITIALIZED";
        case MBN_READY_STATE_SIM_NOT_INSERTED:
            return "MBN_READY_STATE_SIM_NOT_INSERTED";
        case MBN_READY_STATE_NOT_ACTIVATED:
            return "MBN_READY_STATE_NOT_ACTIVATED";
        default:
            return "Don't Care";
    }
}

// MBN_ACTIVATION_STATE_NONE has its own text, so a log line tells "no state" apart from a value
// this table does not know.
const char* ActivationStateName(int32_t state) {
    switch (state) {
        case MBN_ACTIVATION_STATE_NONE:
            return "MBN_ACTIVATION_STATE_NONE";
        case MBN_ACTIVATION_STATE_ACTIVATED:
            return "MBN_ACTIVATION_STATE_ACTIVATED";
        case MBN_ACTIVATION_STATE_ACTIVATING:
            return "MBN_ACTIVATION_STATE_ACTIVATING";
        case MBN_ACTIVATION_STATE_DEACTIVATED:
            return "MBN_ACTIVATION_STATE_DEACTIVATED";
        case MBN_ACTIVATION_STATE_DEACTIVATING:
            return "MBN_ACTIVATION_STATE_DEACTIVATING";
        default:
            return "Don't Care";
    }
}

// Takes a plain integer, so a value outside the enumeration is also accepted and reaches the
// default case.
const char* RegisterStateName(int32_t state) {
    switch (state) {
        case MBN_REGISTER_STATE_NONE:
            return "MBN_REGISTER_STATE_NONE";
        case MBN_REGISTER_STATE_DEREGISTERED:
            return "MBN_REGISTER_STATE_DEREGISTERED";
        case MBN_REGISTER_STATE_SEARCHING:
            return "MBN_REGISTER_STATE_SEARCHING";
        case MBN_REGISTER_STATE_HOME:
            return "MBN_REGISTER_STATE_HOME";
        case MBN_REGISTER_STATE_ROAMING:
            return "MBN_REGISTER_STATE_ROAMING";
        case MBN_REGISTER_STATE_PARTNER:
            return "MBN_REGISTER_STATE_PARTNER";
        case MBN_REGISTER_STATE_DENIED:
            return "MBN_REGISTER_STATE_DENIED";
        default:
            return "Don't Care";
    }
}

// ---- Interface events ---------------------------------------------------------------------------------

void CInterfaceEventsSink::Forward(const char* name, IMbnInterface* object, int32_t index,
                                   void (*ownLine)(const char*, IMbnInterface*)) {
    // Common body of the eight interface handlers. The same name labels the frame and the
    // handler's own line, so the lines of one event can be matched in the log. ownLine is a plain
    // function pointer, so a lambda passed for it cannot capture anything and gets what it needs
    // as arguments.
    HandlerFrame frame(name);
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_INTERFACE;
    info.mbn_object = object;
    info.event_index = index;
    // A null object skips the own line, which would call through it, but the observers are still
    // told of the event.
    if (ownLine != nullptr && object != nullptr) {
        ownLine(name, object);
    }
    // The record lives on this stack frame: an observer that needs it after Notify returns has to
    // copy what it wants.
    Notify(&info);
}

// Indexes 0 to 7 number the interface events. All eight share one event_source, so the index is
// what separates them for the observer, and renumbering here means changing the observer as well.
STDMETHODIMP CInterfaceEventsSink::OnInterfaceCapabilityAvailable(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnInterfaceCapabilityAvailable", newInterface, 0, nullptr);
    return S_OK;
}

STDMETHODIMP CInterfaceEventsSink::OnSubscriberInformationChange(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnSubscriberInformationChange", newInterface, 1, nullptr);
    return S_OK;
}

STDMETHODIMP CInterfaceEventsSink::OnReadyStateChange(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnReadyStateChange", newInterface, 2,
            [](const char* name, IMbnInterface* object) {
                MBN_READY_STATE state = MBN_READY_STATE_OFF;
                // Tests for S_OK itself, so another success code logs nothing and the preset
                // MBN_READY_STATE_OFF is not printed as if it had been read.
                if (object->GetReadyState(&state) == S_OK) {
                    Log().WriteLog(LOG_TYPE_INFO, name, "ready state change to %s", ReadyStateName(state));
                }
            });
    return S_OK;
}

STDMETHODIMP CInterfaceEventsSink::OnEmergencyModeChange(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnEmergencyModeChange", newInterface, 3,
            [](const char* name, IMbnInterface* object) {
                VARIANT_BOOL emergency = VARIANT_FALSE;
                if (object->InEmergencyMode(&emergency) == S_OK) {
                    // VARIANT_TRUE is -1, so the line reads "InEmergencyMode = -1" in emergency
                    // mode and "InEmergencyMode = 0" outside it.
                    Log().WriteLog(LOG_TYPE_INFO, name, "InEmergencyMode = %d", static_cast<int>(emergency));
                }
            });
    return S_OK;
}

STDMETHODIMP CInterfaceEventsSink::OnHomeProviderAvailable(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnHomeProviderAvailable", newInterface, 4,
            [](const char* name, IMbnInterface* object) {
                // Zeroed so that both BSTR members are null if GetHomeProvider fails without
                // touching them; the frees below run in either case.
                MBN_PROVIDER provider{};
                if (object->GetHomeProvider(&provider) == S_OK) {
                    // The strings returned by BstrText are temporaries that live until the end of
                    // this whole statement, which keeps their c_str() pointers valid during the
                    // call.
                    Log().WriteLog(
                        LOG_TYPE_INFO, name, "HomeProviderAvailable. ID = %s. State = %d. Name = %s",
                        BstrText(provider.providerID).c_str(), static_cast<int>(provider.providerState),
                        BstrText(provider.providerName).c_str());
                }
                // The caller owns the strings of the returned provider. SysFreeString accepts
                // null, so no check is needed after a failure.
                SysFreeString(provider.providerID);
                SysFreeString(provider.providerName);
            });
    return S_OK;
}

STDMETHODIMP CInterfaceEventsSink::OnPreferredProvidersChange(IMbnInterface* newInterface) {
    Forward("CInterfaceEventsSink::OnPreferredProvidersChange", newInterface, 5, nullptr);
    return S_OK;
}

// The request ID and status are left unnamed: they reach neither the log nor the record, so an
// observer learns that the request ended but not how.
STDMETHODIMP CInterfaceEventsSink::OnSetPreferredProvidersComplete(IMbnInterface* newInterface, ULONG,
                                                                   HRESULT) {
    Forward("CInterfaceEventsSink::OnSetPreferredProvidersComplete", newInterface, 6, nullptr);
    return S_OK;
}

// As with the preferred providers, the scan's request ID and status are not passed on; an observer
// that wants the outcome has to ask the interface.
STDMETHODIMP CInterfaceEventsSink::OnScanNetworkComplete(IMbnInterface* newInterface, ULONG, HRESULT) {
    Forward("CInterfaceEventsSink::OnScanNetworkComplete", newInterface, 7, nullptr);
    return S_OK;
}

// ---- Interface manager events -------------------------------------------------------------------------

STDMETHODIMP CInterfaceManagerEventsSink::OnInterfaceArrival(IMbnInterface* newInterface) {
    // Index numbering starts again at 0 for each event source, so 0 means arrival here and a
    // capability event under EVENT_SOURCE_INTERFACE.
    HandlerFrame frame("CInterfaceManagerEventsSink::OnInterfaceArrival");
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_INTERFACE_MANAGER;
    info.mbn_object = newInterface;
    info.event_index = 0;
    Notify(&info);
    return S_OK;
}

// No method is called on the object, which belongs to an interface that is going away; the pointer
// is just put into the record.
STDMETHODIMP CInterfaceManagerEventsSink::OnInterfaceRemoval(IMbnInterface* oldInterface) {
    HandlerFrame frame("CInterfaceManagerEventsSink::OnInterfaceRemoval");
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_INTERFACE_MANAGER;
    info.mbn_object = oldInterface;
    info.event_index = 1;
    Notify(&info);
    return S_OK;
}

// ---- Device-services events ---------------------------------------------------------------------------

void CDeviceServicesSink::Complete(const char* name, int32_t code, IMbnDeviceService* service,
                                   SAFEARRAY* payload, HRESULT status, ULONG requestID) {
    // Shared path of the completions that answer a request. request_id lets the observer match the
    // answer to the call that started it, and payload is null for the session completions, which
    // carry no data.
    HandlerFrame frame(name);
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    info.event_code = code;
    info.mbn_object = service;
    info.payload = payload;
    info.completion_status = status;
    info.request_id = requestID;
    Notify(&info);
    // Logged for failures as well as successes, unlike the counters below.
    if (code == DS_CLOSE_COMMAND_SESSION) {
        Log().WriteLog(LOG_TYPE_INFO, name, "close command session complete. result = 0x%08x.",
                       static_cast<unsigned>(status));
    }
    // SUCCEEDED accepts every non-negative HRESULT: S_FALSE (1) counts, E_FAIL (0x80004005) does
    // not. Set and data-session completions match no branch and are not counted.
    if (SUCCEEDED(status)) {
        if (code == DS_OPEN_COMMAND_SESSION) {
            // The counters are atomic because completions can arrive on several threads at once,
            // and a plain increment could lose one.
            ++s_open_session_count;
        } else if (code == DS_CLOSE_COMMAND_SESSION) {
            ++s_close_session_count;
        } else if (code == DS_QUERY_COMMAND) {
            ++s_query_command_count;
        }
    }
}

STDMETHODIMP CDeviceServicesSink::OnQuerySupportedCommandsComplete(IMbnDeviceService* deviceService,
                                                                   SAFEARRAY* commandIDList, HRESULT status,
                                                                   ULONG requestID) {
    // No lines and no counter: only the record.
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    // Same event_code as OnQueryCommandComplete, so an observer cannot tell the two apart by code
    // and must go by request_id or payload.
    info.event_code = DS_QUERY_COMMAND;
    info.mbn_object = deviceService;
    info.payload = commandIDList;
    info.completion_status = status;
    info.request_id = requestID;
    Notify(&info);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnOpenCommandSessionComplete(IMbnDeviceService* deviceService,
                                                               HRESULT status, ULONG requestID) {
    Complete("CDeviceServicesSink::OnOpenCommandSessionComplete", DS_OPEN_COMMAND_SESSION, deviceService,
             nullptr, status, requestID);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnCloseCommandSessionComplete(IMbnDeviceService* deviceService,
                                                                HRESULT status, ULONG requestID) {
    Complete("CDeviceServicesSink::OnCloseCommandSessionComplete", DS_CLOSE_COMMAND_SESSION, deviceService,
             nullptr, status, requestID);
    return S_OK;
}

// The unnamed ULONG is the response ID, which is dropped; the returned data and the status do
// travel in the record.
STDMETHODIMP CDeviceServicesSink::OnSetCommandComplete(IMbnDeviceService* deviceService, ULONG,
                                                       SAFEARRAY* deviceServiceData, HRESULT status,
                                                       ULONG requestID) {
    Complete("CDeviceServicesSink::OnSetCommandComplete", DS_SET_COMMAND, deviceService, deviceServiceData,
             status, requestID);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnQueryCommandComplete(IMbnDeviceService* deviceService, ULONG,
                                                         SAFEARRAY* deviceServiceData, HRESULT status,
                                                         ULONG requestID) {
    Complete("CDeviceServicesSink::OnQueryCommandComplete", DS_QUERY_COMMAND, deviceService,
             deviceServiceData, status, requestID);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnEventNotification(IMbnDeviceService* deviceService, ULONG eventID,
                                                      SAFEARRAY* deviceServiceData) {
    // An unsolicited event, not an answer: it has an event_id where completions have a status and
    // a request ID, so it cannot go through Complete.
    HandlerFrame frame("CDeviceServicesSink::OnEventNotification");
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    info.event_code = DS_EVENT_NOTIFICATION;
    info.mbn_object = deviceService;
    info.event_id = eventID;
    info.payload = deviceServiceData;
    Notify(&info);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnOpenDataSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                                            ULONG requestID) {
    Complete("CDeviceServicesSink::OnOpenDataSessionComplete", DS_OPEN_DATA_SESSION, deviceService, nullptr,
             status, requestID);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnCloseDataSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                                             ULONG requestID) {
    Complete("CDeviceServicesSink::OnCloseDataSessionComplete", DS_CLOSE_DATA_SESSION, deviceService, nullptr,
             status, requestID);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnWriteDataComplete(IMbnDeviceService* deviceService, HRESULT status,
                                                      ULONG requestID) {
    // Builds its record here because Complete would also write the entry line.
    HandlerFrame frame("CDeviceServicesSink::OnWriteDataComplete", false);  // the exit line only
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    info.event_code = DS_WRITE_DATA;
    info.mbn_object = deviceService;
    info.completion_status = status;
    info.request_id = requestID;
    Notify(&info);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnReadData(IMbnDeviceService* deviceService, SAFEARRAY* deviceServiceData) {
    // No lines at all.
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    info.event_code = DS_READ_DATA;
    info.mbn_object = deviceService;
    info.payload = deviceServiceData;
    Notify(&info);
    return S_OK;
}

STDMETHODIMP CDeviceServicesSink::OnInterfaceStateChange(BSTR interfaceID,
                                                         MBN_DEVICE_SERVICES_INTERFACE_STATE stateChange) {
    HandlerFrame frame("CDeviceServicesSink::OnInterfaceStateChange");
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_DEVICE_SERVICES;
    info.event_code = DS_INTERFACE_STATE_CHANGE;
    // This event names its interface by ID and brings no object, so mbn_object is not set. The
    // BSTR is an input parameter and remains the caller's to free.
    info.interface_id = BstrText(interfaceID);
    info.interface_state = stateChange;
    Notify(&info);
    return S_OK;
}

// ---- Connection events --------------------------------------------------------------------------------

STDMETHODIMP CConnectionEventsSink::OnConnectComplete(IMbnConnection*, ULONG, HRESULT) {
    // Connect and disconnect completions end in the log: there is no record and no Notify, so
    // observers do not hear of them.
    HandlerFrame frame("CConnectionEventsSink::OnConnectComplete");
    return S_OK;
}

STDMETHODIMP CConnectionEventsSink::OnDisconnectComplete(IMbnConnection*, ULONG, HRESULT) {
    HandlerFrame frame("CConnectionEventsSink::OnDisconnectComplete");
    return S_OK;
}

STDMETHODIMP CConnectionEventsSink::OnConnectStateChange(IMbnConnection* newConnection) {
    static const char* kName = "CConnectionEventsSink::OnConnectStateChange";
    HandlerFrame frame(kName);
    if (newConnection != nullptr) {
        MBN_ACTIVATION_STATE state = MBN_ACTIVATION_STATE_NONE;
        // Starts as null so that the free below is harmless when GetConnectionState fails.
        BSTR profile = nullptr;
        if (newConnection->GetConnectionState(&state, &profile) == S_OK) {
            Log().WriteLog(LOG_TYPE_INFO, kName, "activation state = %s. provider name = %s",
                           ActivationStateName(state), BstrText(profile).c_str());
        }
        // Outside the S_OK branch, so a string handed back with another success code is freed too.
        SysFreeString(profile);
    }
    return S_OK;
}

// The one connection event that is passed to the observers; the other three handlers of this sink
// just log.
STDMETHODIMP CConnectionEventsSink::OnVoiceCallStateChange(IMbnConnection* newConnection) {
    HandlerFrame frame("CConnectionEventsSink::OnVoiceCallStateChange");
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_CONNECTION;
    info.mbn_object = newConnection;
    info.event_index = 0;
    Notify(&info);
    return S_OK;
}

// ---- Registration events ------------------------------------------------------------------------------

void CRegistrationEventsSink::Forward(const char* name, IMbnRegistration* object, int32_t index) {
    // Common body of the four registration handlers. The index has two uses: it identifies the
    // event to the observer and it picks the own line here, 0 for the mode and 1 for the state; 2
    // and 3 have none.
    HandlerFrame frame(name);
    MbnEventInfo info;
    info.event_source = EVENT_SOURCE_REGISTRATION;
    info.mbn_object = object;
    info.event_index = index;
    if (object != nullptr && index == 0) {
        MBN_REGISTER_MODE mode = MBN_REGISTER_MODE_NONE;
        if (object->GetRegisterMode(&mode) == S_OK) {
            // The mode is printed as a number, so 1 stands for MBN_REGISTER_MODE_AUTOMATIC.
            Log().WriteLog(LOG_TYPE_INFO, name, "register mode available = %d", static_cast<int>(mode));
        }
    } else if (object != nullptr && index == 1) {
        MBN_REGISTER_STATE state = MBN_REGISTER_STATE_NONE;
        if (object->GetRegisterState(&state) == S_OK) {
            Log().WriteLog(LOG_TYPE_INFO, name, "register state change to %s", RegisterStateName(state));
        }
    }
    Notify(&info);
}

STDMETHODIMP CRegistrationEventsSink::OnRegisterModeAvailable(IMbnRegistration* newInterface) {
    Forward("CRegistrationEventsSink::OnRegisterModeAvailable", newInterface, 0);
    return S_OK;
}

STDMETHODIMP CRegistrationEventsSink::OnRegisterStateChange(IMbnRegistration* newInterface) {
    Forward("CRegistrationEventsSink::OnRegisterStateChange", newInterface, 1);
    return S_OK;
}

STDMETHODIMP CRegistrationEventsSink::OnPacketServiceStateChange(IMbnRegistration* newInterface) {
    Forward("CRegistrationEventsSink::OnPacketServiceStateChange", newInterface, 2);
    return S_OK;
}

STDMETHODIMP CRegistrationEventsSink::OnSetRegisterModeComplete(IMbnRegistration* newInterface, ULONG,
                                                                HRESULT) {
    Forward("CRegistrationEventsSink::OnSetRegisterModeComplete", newInterface, 3);
    return S_OK;
}

// ---- Deregistration -----------------------------------------------------------------------------------

bool tarvell_deresigter_sink(IConnectionPoint* connectionPoint, DWORD cookie) {
    // Ends the registration without releasing the connection point; that reference stays with the
    // caller, which UnInit drops right after this call.
    if (connectionPoint == nullptr) {
        return false;
    }
    // An exception let through here would break off UnInit's loop and leave the remaining sinks
    // registered.
    try {
        return SUCCEEDED(connectionPoint->Unadvise(cookie));
    } catch (...) {
        Log().WriteLog(LOG_TYPE_INFO, "tarvell_deresigter_sink", "tarvell_deresigter_sink exception.");
        return false;
    }
}
