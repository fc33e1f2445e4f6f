// The Mobile Broadband API: the interface, registration, connection and device-service objects with
// their managers, the event interfaces that clients implement, and the MBN_* types and constants.
// Interfaces list their methods in the published order (the vtable order clients are compiled
// against). Methods that this platform does not offer return E_NOTIMPL.
//
// The objects are served by the platform's mobile-broadband service (plat/mbn.h), which drives each
// modem's MBIM function: Get* calls answer from the state it keeps, asynchronous calls return a
// request ID at once and complete later, with that ID, through the event interfaces, which are
// called on threads of the multithreaded apartment, never on the caller's thread.
#pragma once

#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>

// ---- Classes and interfaces -------------------------------------------------------------------------

inline constexpr CLSID CLSID_MbnInterfaceManager = {
    0xBDFEE05B, 0x4418, 0x11DD, {0x90, 0xED, 0x00, 0x1C, 0x25, 0x7C, 0xCF, 0xF1}};
// Differs from the interface manager's CLSID only in the last digit of the first field, 5C instead
// of 5B.
inline constexpr CLSID CLSID_MbnConnectionManager = {
    0xBDFEE05C, 0x4418, 0x11DD, {0x90, 0xED, 0x00, 0x1C, 0x25, 0x7C, 0xCF, 0xF1}};
inline constexpr CLSID CLSID_MbnDeviceServicesManager = {
    0x2269DAA3, 0x2A9F, 0x4165, {0xA5, 0x01, 0xCE, 0x00, 0xA6, 0xF7, 0xA7, 0x5B}};

// These IIDs share everything after the second field, so only the first two are passed in. Being
// inline constexpr, each is one object across all files that include the header.
#define PLAT_MBN_IID(name, d1, d2) \
    inline constexpr IID name = {d1, d2, 0x4BBB, {0xAA, 0xEE, 0x33, 0x8E, 0x36, 0x8A, 0xF6, 0xFA}}
PLAT_MBN_IID(IID_IMbnInterface, 0xDCBBBAB6, 0x2001);
PLAT_MBN_IID(IID_IMbnInterfaceEvents, 0xDCBBBAB6, 0x2002);
PLAT_MBN_IID(IID_IMbnRegistration, 0xDCBBBAB6, 0x2009);
PLAT_MBN_IID(IID_IMbnRegistrationEvents, 0xDCBBBAB6, 0x200A);
PLAT_MBN_IID(IID_IMbnConnection, 0xDCBBBAB6, 0x200D);
PLAT_MBN_IID(IID_IMbnConnectionEvents, 0xDCBBBAB6, 0x200E);
PLAT_MBN_IID(IID_IMbnInterfaceManager, 0xDCBBBAB6, 0x201B);
PLAT_MBN_IID(IID_IMbnInterfaceManagerEvents, 0xDCBBBAB6, 0x201C);
PLAT_MBN_IID(IID_IMbnConnectionManager, 0xDCBBBAB6, 0x201D);
#undef PLAT_MBN_IID
// The device-service IIDs have no common tail, so they are written out in full.
inline constexpr IID IID_IMbnDeviceServicesManager = {
    0x20A26258, 0x6811, 0x4478, {0xAC, 0x1D, 0x13, 0x32, 0x4E, 0x45, 0xE4, 0x1C}};
inline constexpr IID IID_IMbnDeviceServicesContext = {
    0xFC5AC347, 0x1592, 0x4068, {0x80, 0xBB, 0x6A, 0x57, 0x58, 0x01, 0x50, 0xD8}};
inline constexpr IID IID_IMbnDeviceService = {
    0xB3BB9A71, 0xDC70, 0x4BE9, {0xA4, 0xDA, 0x78, 0x86, 0xAE, 0x8B, 0x19, 0x1B}};
inline constexpr IID IID_IMbnDeviceServicesEvents = {
    0x0A900C19, 0x6824, 0x4E97, {0xB7, 0x6E, 0xCF, 0x23, 0x9D, 0x0C, 0xA6, 0x42}};

// ---- Types ------------------------------------------------------------------------------------------

typedef enum MBN_READY_STATE {
    // A plain sequence, not bits and not a scale of readiness: INITIALIZED is 1 and the failure
    // states have higher values. Compare for equality.
    MBN_READY_STATE_OFF = 0,
    MBN_READY_STATE_INITIALIZED = 1,
    MBN_READY_STATE_SIM_NOT_INSERTED = 2,
    MBN_READY_STATE_BAD_SIM = 3,
    MBN_READY_STATE_FAILURE = 4,
    MBN_READY_STATE_NOT_ACTIVATED = 5,
    MBN_READY_STATE_DEVICE_LOCKED = 6,
    MBN_READY_STATE_DEVICE_BLOCKED = 7,
} MBN_READY_STATE;

// HOME, ROAMING and PARTNER (3 to 5) are the registered states. A test for "at least HOME" would
// also take in DENIED, which is 6.
typedef enum MBN_REGISTER_STATE {
    MBN_REGISTER_STATE_NONE = 0,
    MBN_REGISTER_STATE_DEREGISTERED = 1,
    MBN_REGISTER_STATE_SEARCHING = 2,
    MBN_REGISTER_STATE_HOME = 3,
    MBN_REGISTER_STATE_ROAMING = 4,
    MBN_REGISTER_STATE_PARTNER = 5,
    MBN_REGISTER_STATE_DENIED = 6,
} MBN_REGISTER_STATE;

typedef enum MBN_REGISTER_MODE {
    MBN_REGISTER_MODE_NONE = 0,
    MBN_REGISTER_MODE_AUTOMATIC = 1,
    MBN_REGISTER_MODE_MANUAL = 2,
} MBN_REGISTER_MODE;

// The numbers do not follow the course of a connection: ACTIVATED (1) comes before ACTIVATING (2),
// so an ordered comparison gives wrong answers.
typedef enum MBN_ACTIVATION_STATE {
    MBN_ACTIVATION_STATE_NONE = 0,
    MBN_ACTIVATION_STATE_ACTIVATED = 1,
    MBN_ACTIVATION_STATE_ACTIVATING = 2,
    MBN_ACTIVATION_STATE_DEACTIVATED = 3,
    MBN_ACTIVATION_STATE_DEACTIVATING = 4,
} MBN_ACTIVATION_STATE;

typedef enum MBN_VOICE_CALL_STATE {
    MBN_VOICE_CALL_STATE_NONE = 0,
    MBN_VOICE_CALL_STATE_IN_PROGRESS = 1,
    MBN_VOICE_CALL_STATE_HANG_UP = 2,
} MBN_VOICE_CALL_STATE;

// Tells Connect how to read its strProfile argument: as the name of a stored profile, or as the
// profile's own XML text for a temporary one.
typedef enum MBN_CONNECTION_MODE {
    MBN_CONNECTION_MODE_PROFILE = 0,
    MBN_CONNECTION_MODE_TMP_PROFILE = 1,
} MBN_CONNECTION_MODE;

// Arrival is 0, so a zero value is a real event and cannot stand for "nothing happened".
typedef enum MBN_DEVICE_SERVICES_INTERFACE_STATE {
    MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL = 0,
    MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL = 1,
} MBN_DEVICE_SERVICES_INTERFACE_STATE;

// Bits of MBN_PROVIDER::providerState.
typedef enum MBN_PROVIDER_STATE {
    // Several bits can be set at once: a visible home network in use is 0x1 | 0x8 | 0x10 = 0x19.
    // NONE has no bit to mask, so test for it by comparing with 0.
    MBN_PROVIDER_STATE_NONE = 0x0,
    MBN_PROVIDER_STATE_HOME = 0x1,
    MBN_PROVIDER_STATE_FORBIDDEN = 0x2,
    MBN_PROVIDER_STATE_PREFERRED = 0x4,
    MBN_PROVIDER_STATE_VISIBLE = 0x8,
    MBN_PROVIDER_STATE_REGISTERED = 0x10,
} MBN_PROVIDER_STATE;

// The caller owns the BSTRs of a record it receives and frees them with SysFreeString.
typedef struct MBN_PROVIDER {
    BSTR providerID;
    // An integer and not MBN_PROVIDER_STATE, since it holds combinations such as 0x19 that are no
    // enumerator.
    ULONG providerState;
    BSTR providerName;
    ULONG dataClass;
} MBN_PROVIDER;
// Pointer 8, state 4, padding 4, pointer 8, data class 4, tail padding 4 make 32. Clients step
// through arrays of these records, so the size is part of the binary contract.
static_assert(sizeof(MBN_PROVIDER) == 32, "MBN_PROVIDER is 32 bytes on x64");

typedef struct MBN_DEVICE_SERVICE {
    BSTR deviceServiceID;  // the service's UUID in braces, upper-case hexadecimal
    // VARIANT_TRUE is -1, not 1, so test these flags against VARIANT_FALSE and not against TRUE.
    VARIANT_BOOL dataWriteSupported;
    VARIANT_BOOL dataReadSupported;
} MBN_DEVICE_SERVICE;
// Pointer 8 and two 2-byte flags make 12; alignment to the pointer rounds this up to 16.
static_assert(sizeof(MBN_DEVICE_SERVICE) == 16, "MBN_DEVICE_SERVICE is 16 bytes on x64");

// Named by methods this platform does not offer.
struct MBN_INTERFACE_CAPS;
// An incomplete type is enough for a pointer parameter, so the methods can keep their signatures
// without the type's layout.
struct IMbnSubscriberInformation;

// Results of this API.
#define E_MBN_BAD_SIM PLAT_HR(0x80548202u)
// Bit 31 marks a failure, so FAILED() is true for these. The facility is in the upper half and the
// error in the lower: 0x8054820A is facility 0x54, code 0x820A.
#define E_MBN_RADIO_POWER_OFF PLAT_HR(0x80548208u)
#define E_MBN_SIM_NOT_INSERTED PLAT_HR(0x8054820Au)
#define E_MBN_NOT_REGISTERED PLAT_HR(0x8054820Du)
#define E_MBN_FAILURE PLAT_HR(0x80548212u)
// The device is in a low-power state (suspended, or its MBIM function not yet open).
#ifndef ERROR_NDIS_LOW_POWER_STATE
#define ERROR_NDIS_LOW_POWER_STATE PLAT_HR(0x8034002Fu)
#endif

// Declared ahead because IMbnInterface::GetConnection returns this interface, which is defined
// further down.
struct IMbnConnection;
struct IMbnDeviceService;

// ---- Interfaces -------------------------------------------------------------------------------------

struct IMbnInterface : public IUnknown {
    // The interface's ID: the WWAN adapter's GUID in braces (its AdapterName). Caller frees.
    STDMETHOD(get_InterfaceID)(BSTR* InterfaceID) PURE;
    // Slot 4 of the vtable, counted from 0 with the three IUnknown methods first. Removing it
    // would move GetReadyState from slot 6 to slot 5, and compiled clients would call the wrong
    // method.
    STDMETHOD(GetInterfaceCapability)(MBN_INTERFACE_CAPS* interfaceCaps) PURE;
    STDMETHOD(GetSubscriberInformation)(IMbnSubscriberInformation** subscriberInformation) PURE;
    // E_PENDING until the device has reported the state.
    STDMETHOD(GetReadyState)(MBN_READY_STATE* readyState) PURE;
    STDMETHOD(InEmergencyMode)(VARIANT_BOOL* emergencyMode) PURE;
    STDMETHOD(GetHomeProvider)(MBN_PROVIDER* homeProvider) PURE;
    // By the COM rule for out parameters the array belongs to the caller, who releases it with
    // SafeArrayDestroy.
    STDMETHOD(GetPreferredProviders)(SAFEARRAY** preferredProviders) PURE;
    // Success means only that the request was accepted. The outcome comes in
    // OnSetPreferredProvidersComplete with the same request ID.
    STDMETHOD(SetPreferredProviders)(SAFEARRAY* preferredProviders, ULONG* requestID) PURE;
    STDMETHOD(GetVisibleProviders)(ULONG* age, SAFEARRAY** visibleProviders) PURE;
    STDMETHOD(ScanNetwork)(ULONG* requestID) PURE;
    // The pointer returned carries a reference that the caller must release.
    STDMETHOD(GetConnection)(IMbnConnection** mbnConnection) PURE;
};

// The change events name the interface but not the new value, so a client calls back for it: after
// OnReadyStateChange it calls GetReadyState. The Complete events carry the result in status.
struct IMbnInterfaceEvents : public IUnknown {
    STDMETHOD(OnInterfaceCapabilityAvailable)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnSubscriberInformationChange)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnReadyStateChange)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnEmergencyModeChange)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnHomeProviderAvailable)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnPreferredProvidersChange)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnSetPreferredProvidersComplete)
    (IMbnInterface* newInterface, ULONG requestID, HRESULT status) PURE;
    STDMETHOD(OnScanNetworkComplete)(IMbnInterface* newInterface, ULONG requestID, HRESULT status) PURE;
};

// GetInterface takes the string that IMbnInterface::get_InterfaceID returns, so a client can store
// the ID and find the interface again later.
struct IMbnInterfaceManager : public IUnknown {
    STDMETHOD(GetInterface)(LPCWSTR interfaceID, IMbnInterface** mbnInterface) PURE;
    STDMETHOD(GetInterfaces)(SAFEARRAY** mbnInterfaces) PURE;
};

struct IMbnInterfaceManagerEvents : public IUnknown {
    STDMETHOD(OnInterfaceArrival)(IMbnInterface* newInterface) PURE;
    STDMETHOD(OnInterfaceRemoval)(IMbnInterface* oldInterface) PURE;
};

// Obtained with QueryInterface from an IMbnInterface.
struct IMbnRegistration : public IUnknown {
    STDMETHOD(GetRegisterState)(MBN_REGISTER_STATE* registerState) PURE;
    STDMETHOD(GetRegisterMode)(MBN_REGISTER_MODE* registerMode) PURE;
    STDMETHOD(GetProviderID)(BSTR* providerID) PURE;
    STDMETHOD(GetProviderName)(BSTR* providerName) PURE;
    STDMETHOD(GetRoamingText)(BSTR* roamingText) PURE;
    STDMETHOD(GetAvailableDataClasses)(ULONG* availableDataClasses) PURE;
    STDMETHOD(GetCurrentDataClass)(ULONG* currentDataClass) PURE;
    // Registration with the network and attachment to its packet service are separate steps, and
    // each has its own error.
    STDMETHOD(GetRegistrationNetworkError)(ULONG* registrationNetworkError) PURE;
    STDMETHOD(GetPacketAttachNetworkError)(ULONG* packetAttachNetworkError) PURE;
    // The request ID is matched against OnSetRegisterModeComplete. providerID matters in manual
    // mode, where it names the network to use.
    STDMETHOD(SetRegisterMode)
    (MBN_REGISTER_MODE registerMode, LPCWSTR providerID, ULONG dataClass, ULONG* requestID) PURE;
};

// The parameter is the registration view of the interface; QueryInterface on it leads back to
// IMbnInterface, just as it leads from there to here.
struct IMbnRegistrationEvents : public IUnknown {
    STDMETHOD(OnRegisterModeAvailable)(IMbnRegistration* newInterface) PURE;
    STDMETHOD(OnRegisterStateChange)(IMbnRegistration* newInterface) PURE;
    STDMETHOD(OnPacketServiceStateChange)(IMbnRegistration* newInterface) PURE;
    STDMETHOD(OnSetRegisterModeComplete)
    (IMbnRegistration* newInterface, ULONG requestID, HRESULT status) PURE;
};

// Has two IDs: the connection ID serves for the lookup in IMbnConnectionManager, the interface ID
// tells which adapter the connection runs over.
struct IMbnConnection : public IUnknown {
    STDMETHOD(get_ConnectionID)(BSTR* ConnectionID) PURE;
    STDMETHOD(get_InterfaceID)(BSTR* InterfaceID) PURE;
    STDMETHOD(Connect)(MBN_CONNECTION_MODE connectionMode, LPCWSTR strProfile, ULONG* requestID) PURE;
    STDMETHOD(Disconnect)(ULONG* requestID) PURE;
    // Gives two results in one call; the profile name is a BSTR that the caller frees.
    STDMETHOD(GetConnectionState)(MBN_ACTIVATION_STATE* ConnectionState, BSTR* ProfileName) PURE;
    STDMETHOD(GetVoiceCallState)(MBN_VOICE_CALL_STATE* voiceCallState) PURE;
    STDMETHOD(GetActivationNetworkError)(ULONG* networkError) PURE;
};

// The Complete events answer a Connect or Disconnect and carry its request ID. The change events
// carry none, because a state can also change without a request, for example when the network
// drops the connection.
struct IMbnConnectionEvents : public IUnknown {
    STDMETHOD(OnConnectComplete)(IMbnConnection* newConnection, ULONG requestID, HRESULT status) PURE;
    STDMETHOD(OnDisconnectComplete)(IMbnConnection* newConnection, ULONG requestID, HRESULT status) PURE;
    STDMETHOD(OnConnectStateChange)(IMbnConnection* newConnection) PURE;
    STDMETHOD(OnVoiceCallStateChange)(IMbnConnection* newConnection) PURE;
};

struct IMbnConnectionManager : public IUnknown {
    STDMETHOD(GetConnection)(LPCWSTR connectionID, IMbnConnection** mbnConnection) PURE;
    STDMETHOD(GetConnections)(SAFEARRAY** mbnConnections) PURE;
};

// The middle step on the way to a service: the manager gives the context of one interface, and the
// context gives its IMbnDeviceService objects.
struct IMbnDeviceServicesContext : public IUnknown {
    // The device services that the modem reports: an array of MBN_DEVICE_SERVICE records, lower
    // bound 0; SafeArrayGetElement copies a record, whose ID the caller then frees.
    STDMETHOD(EnumerateDeviceServices)(SAFEARRAY** deviceServices) PURE;
    // A BSTR has its length stored in front of the text, so a plain wide literal will not do here,
    // unlike for the LPCWSTR parameters of the other managers.
    STDMETHOD(GetDeviceService)(BSTR deviceServiceID, IMbnDeviceService** mbnDeviceService) PURE;
    STDMETHOD(get_MaxCommandSize)(ULONG* maxCommandSize) PURE;
    STDMETHOD(get_MaxDataSize)(ULONG* maxDataSize) PURE;
};

// Takes the interface ID in the form that IMbnInterface::get_InterfaceID returns.
struct IMbnDeviceServicesManager : public IUnknown {
    STDMETHOD(GetDeviceServicesContext)
    (BSTR networkInterfaceID, IMbnDeviceServicesContext** mbnDevicesContext) PURE;
};

// One device service of one interface. Commands need an open command session:
// SetCommand/QueryCommand fail with HRESULT_FROM_WIN32(ERROR_INVALID_ACCESS) without one.
struct IMbnDeviceService : public IUnknown {
    STDMETHOD(QuerySupportedCommands)(ULONG* requestID) PURE;
    // The session is open only once OnOpenCommandSessionComplete reports success, so a client
    // waits for that event before it sends a command.
    STDMETHOD(OpenCommandSession)(ULONG* requestID) PURE;
    STDMETHOD(CloseCommandSession)(ULONG* requestID) PURE;
    STDMETHOD(SetCommand)(ULONG commandID, SAFEARRAY* deviceServiceData, ULONG* requestID) PURE;
    STDMETHOD(QueryCommand)(ULONG commandID, SAFEARRAY* deviceServiceData, ULONG* requestID) PURE;
    // Data sessions are separate from command sessions: WriteData and OnReadData belong to this
    // one, SetCommand and QueryCommand to the other.
    STDMETHOD(OpenDataSession)(ULONG* requestID) PURE;
    STDMETHOD(CloseDataSession)(ULONG* requestID) PURE;
    STDMETHOD(WriteData)(SAFEARRAY* deviceServiceData, ULONG* requestID) PURE;
    STDMETHOD(get_InterfaceID)(BSTR* InterfaceID) PURE;
    STDMETHOD(get_DeviceServiceID)(BSTR* DeviceServiceID) PURE;
    // A 4-byte BOOL, unlike the 2-byte VARIANT_BOOL used elsewhere in this header. Passing the
    // address of a VARIANT_BOOL would let the call write past it.
    STDMETHOD(get_IsCommandSessionOpen)(BOOL* value) PURE;
    STDMETHOD(get_IsDataSessionOpen)(BOOL* value) PURE;
};

// Here status comes before requestID, the reverse of the other event interfaces. Both are 32-bit
// integers, so a sink that swaps them can still compile and then misread every result.
struct IMbnDeviceServicesEvents : public IUnknown {
    // The array is an in parameter and stays the sender's; a sink that needs the data after it
    // returns has to copy it.
    STDMETHOD(OnQuerySupportedCommandsComplete)
    (IMbnDeviceService* deviceService, SAFEARRAY* commandIDList, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnOpenCommandSessionComplete)
    (IMbnDeviceService* deviceService, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnCloseCommandSessionComplete)
    (IMbnDeviceService* deviceService, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnSetCommandComplete)
    (IMbnDeviceService* deviceService, ULONG responseID, SAFEARRAY* deviceServiceData, HRESULT status,
     ULONG requestID) PURE;
    STDMETHOD(OnQueryCommandComplete)
    (IMbnDeviceService* deviceService, ULONG responseID, SAFEARRAY* deviceServiceData, HRESULT status,
     ULONG requestID) PURE;
    // Sent by the device on its own account, so there is no request ID to match.
    STDMETHOD(OnEventNotification)
    (IMbnDeviceService* deviceService, ULONG eventID, SAFEARRAY* deviceServiceData) PURE;
    STDMETHOD(OnOpenDataSessionComplete)
    (IMbnDeviceService* deviceService, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnCloseDataSessionComplete)
    (IMbnDeviceService* deviceService, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnWriteDataComplete)(IMbnDeviceService* deviceService, HRESULT status, ULONG requestID) PURE;
    STDMETHOD(OnReadData)(IMbnDeviceService* deviceService, SAFEARRAY* deviceServiceData) PURE;
    // Reports an interface and not one service, and passes its ID as a string because no device
    // service object is involved.
    STDMETHOD(OnInterfaceStateChange)(BSTR interfaceID, MBN_DEVICE_SERVICES_INTERFACE_STATE stateChange) PURE;
};

// The classes, for __uuidof(MbnInterfaceManager) and the like.
class MbnInterfaceManager;
// These classes are never defined; they serve only as type names to which a CLSID can be attached.
class MbnConnectionManager;
class MbnDeviceServicesManager;
PLAT_DECLARE_UUID(MbnInterfaceManager, CLSID_MbnInterfaceManager);
PLAT_DECLARE_UUID(MbnConnectionManager, CLSID_MbnConnectionManager);
PLAT_DECLARE_UUID(MbnDeviceServicesManager, CLSID_MbnDeviceServicesManager);
// Ties each interface to its IID for __uuidof. A newly added interface needs a line here as well
// as its IID constant above.
PLAT_DECLARE_UUID(IMbnInterface, IID_IMbnInterface);
PLAT_DECLARE_UUID(IMbnInterfaceEvents, IID_IMbnInterfaceEvents);
PLAT_DECLARE_UUID(IMbnInterfaceManager, IID_IMbnInterfaceManager);
PLAT_DECLARE_UUID(IMbnInterfaceManagerEvents, IID_IMbnInterfaceManagerEvents);
PLAT_DECLARE_UUID(IMbnRegistration, IID_IMbnRegistration);
PLAT_DECLARE_UUID(IMbnRegistrationEvents, IID_IMbnRegistrationEvents);
PLAT_DECLARE_UUID(IMbnConnection, IID_IMbnConnection);
PLAT_DECLARE_UUID(IMbnConnectionEvents, IID_IMbnConnectionEvents);
PLAT_DECLARE_UUID(IMbnConnectionManager, IID_IMbnConnectionManager);
PLAT_DECLARE_UUID(IMbnDeviceServicesManager, IID_IMbnDeviceServicesManager);
PLAT_DECLARE_UUID(IMbnDeviceServicesContext, IID_IMbnDeviceServicesContext);
PLAT_DECLARE_UUID(IMbnDeviceService, IID_IMbnDeviceService);
PLAT_DECLARE_UUID(IMbnDeviceServicesEvents, IID_IMbnDeviceServicesEvents);
