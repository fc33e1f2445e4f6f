// The five Mobile Broadband event sinks: COM objects registered on the API's connection points that
// log each event, build an MbnEventInfo record and hand it to their observers (the manager). Also the
// device-services counters, the deregistration helper and the state-name tables of the log lines.
//
// Threads: handlers run on COM threads of the multithreaded apartment, for one sink possibly on several
// threads at once; each sink's observer mutex hands its records over one at a time. Reference counts
// and counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <mbnapi.h>
#include <ocidl.h>

#include "mbn_observer.h"

// The COM half that every sink shares: IUnknown over the sink's own event interface, destroyed
// through MbnSubject's virtual destructor by the last Release. Created with a count of 0.
template <typename EventInterface>
class CMbnEventSink : public EventInterface, public MbnSubject {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(EventInterface))) {
            *ppvObject = static_cast<EventInterface*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_ref_count; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG count = --m_ref_count;
        if (count == 0) {
            delete static_cast<MbnSubject*>(this);
        }
        return count;
    }

  protected:
    CMbnEventSink() = default;

  private:
    std::atomic<ULONG> m_ref_count{0};
};

class CInterfaceEventsSink final : public CMbnEventSink<IMbnInterfaceEvents> {
  public:
    STDMETHODIMP OnInterfaceCapabilityAvailable(IMbnInterface* newInterface) override;
    STDMETHODIMP OnSubscriberInformationChange(IMbnInterface* newInterface) override;
    STDMETHODIMP OnReadyStateChange(IMbnInterface* newInterface) override;
    STDMETHODIMP OnEmergencyModeChange(IMbnInterface* newInterface) override;
    STDMETHODIMP OnHomeProviderAvailable(IMbnInterface* newInterface) override;
    STDMETHODIMP OnPreferredProvidersChange(IMbnInterface* newInterface) override;
    STDMETHODIMP OnSetPreferredProvidersComplete(IMbnInterface* newInterface, ULONG requestID,
                                                 HRESULT status) override;
    STDMETHODIMP OnScanNetworkComplete(IMbnInterface* newInterface, ULONG requestID, HRESULT status) override;

  private:
    void Forward(const char* name, IMbnInterface* object, int32_t index,
                 void (*ownLine)(const char*, IMbnInterface*));
};

class CInterfaceManagerEventsSink final : public CMbnEventSink<IMbnInterfaceManagerEvents> {
  public:
    STDMETHODIMP OnInterfaceArrival(IMbnInterface* newInterface) override;
    STDMETHODIMP OnInterfaceRemoval(IMbnInterface* oldInterface) override;
};

class CDeviceServicesSink final : public CMbnEventSink<IMbnDeviceServicesEvents> {
  public:
    STDMETHODIMP OnQuerySupportedCommandsComplete(IMbnDeviceService* deviceService, SAFEARRAY* commandIDList,
                                                  HRESULT status, ULONG requestID) override;
    STDMETHODIMP OnOpenCommandSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                              ULONG requestID) override;
    STDMETHODIMP OnCloseCommandSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                               ULONG requestID) override;
    STDMETHODIMP OnSetCommandComplete(IMbnDeviceService* deviceService, ULONG responseID,
                                      SAFEARRAY* deviceServiceData, HRESULT status, ULONG requestID) override;
    STDMETHODIMP OnQueryCommandComplete(IMbnDeviceService* deviceService, ULONG responseID,
                                        SAFEARRAY* deviceServiceData, HRESULT status,
                                        ULONG requestID) override;
    STDMETHODIMP OnEventNotification(IMbnDeviceService* deviceService, ULONG eventID,
                                     SAFEARRAY* deviceServiceData) override;
    STDMETHODIMP OnOpenDataSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                           ULONG requestID) override;
    STDMETHODIMP OnCloseDataSessionComplete(IMbnDeviceService* deviceService, HRESULT status,
                                            ULONG requestID) override;
    STDMETHODIMP OnWriteDataComplete(IMbnDeviceService* deviceService, HRESULT status,
                                     ULONG requestID) override;
    STDMETHODIMP OnReadData(IMbnDeviceService* deviceService, SAFEARRAY* deviceServiceData) override;
    STDMETHODIMP OnInterfaceStateChange(BSTR interfaceID,
                                        MBN_DEVICE_SERVICES_INTERFACE_STATE stateChange) override;

    // Successful open-session, close-session and query completions since the process started; read
    // by the worker's "DumpRefCount" line.
    static std::atomic<uint32_t> s_open_session_count;
    static std::atomic<uint32_t> s_close_session_count;
    static std::atomic<uint32_t> s_query_command_count;

  private:
    // A completion record (code, status, request ID, payload) notified between the entry and exit lines.
    void Complete(const char* name, int32_t code, IMbnDeviceService* service, SAFEARRAY* payload,
                  HRESULT status, ULONG requestID);
};

class CConnectionEventsSink final : public CMbnEventSink<IMbnConnectionEvents> {
  public:
    STDMETHODIMP OnConnectComplete(IMbnConnection* newConnection, ULONG requestID, HRESULT status) override;
    STDMETHODIMP OnDisconnectComplete(IMbnConnection* newConnection, ULONG requestID,
                                      HRESULT status) override;
    STDMETHODIMP OnConnectStateChange(IMbnConnection* newConnection) override;
    STDMETHODIMP OnVoiceCallStateChange(IMbnConnection* newConnection) override;
};

class CRegistrationEventsSink final : public CMbnEventSink<IMbnRegistrationEvents> {
  public:
    STDMETHODIMP OnRegisterModeAvailable(IMbnRegistration* newInterface) override;
    STDMETHODIMP OnRegisterStateChange(IMbnRegistration* newInterface) override;
    STDMETHODIMP OnPacketServiceStateChange(IMbnRegistration* newInterface) override;
    STDMETHODIMP OnSetRegisterModeComplete(IMbnRegistration* newInterface, ULONG requestID,
                                           HRESULT status) override;

  private:
    void Forward(const char* name, IMbnRegistration* object, int32_t index);
};

// Withdraws one registration with IConnectionPoint::Unadvise; false for a null point, a failed call or
// an exception (logged).
bool tarvell_deresigter_sink(IConnectionPoint* connectionPoint, DWORD cookie);

// Names of the states as the log lines print them; "Don't Care" for any other value.
const char* ReadyStateName(int32_t state);
const char* ActivationStateName(int32_t state);
const char* RegisterStateName(int32_t state);

// A UTF-16 text (a BSTR with its own length, or NUL-terminated when length < 0) in the ANSI code page.
std::string WideToAnsi(const WCHAR* text, int length = -1);
