// MbnEventInfo: the record in which an event sink hands one Mobile Broadband event to its observers,
// with the source and device-services event codes that classify it.
//
// A sink builds the record on its own stack for the duration of one MbnSubject::Notify; the record and
// everything it points to (object, payload) are valid only during that call, so observers copy what
// they keep. No reference is taken on the object.
#pragma once

#include <cstdint>
#include <string>

#include <mbnapi.h>

// Which sink made the record.
enum MbnEventSource : int32_t {
    EVENT_SOURCE_CONNECTION = 1,
    EVENT_SOURCE_INTERFACE = 4,
    EVENT_SOURCE_INTERFACE_MANAGER = 5,
    EVENT_SOURCE_REGISTRATION = 9,
    EVENT_SOURCE_DEVICE_SERVICES = 13,
};

// What a device-services record reports. The supported-commands completion also carries
// DS_QUERY_COMMAND.
enum DeviceServicesEventCode : int32_t {
    DS_OPEN_COMMAND_SESSION = 0,
    DS_CLOSE_COMMAND_SESSION = 1,
    DS_SET_COMMAND = 2,
    DS_QUERY_COMMAND = 3,
    DS_EVENT_NOTIFICATION = 4,
    DS_OPEN_DATA_SESSION = 5,
    DS_CLOSE_DATA_SESSION = 6,
    DS_WRITE_DATA = 7,
    DS_READ_DATA = 8,
    DS_INTERFACE_STATE_CHANGE = 9,
};

struct MbnEventInfo {
    int32_t event_source = 0;  // MbnEventSource
    int32_t event_code = 0;    // DeviceServicesEventCode; device-services records only
    // The event's object: IMbnInterface, IMbnConnection, IMbnRegistration or IMbnDeviceService by
    // source (the exact interface pointer, seen through its IUnknown base); null for the
    // interface-state change.
    IUnknown* mbn_object = nullptr;
    std::string interface_id;      // interface-state change only (ANSI code page)
    int32_t interface_state = 0;   // interface-state change only (MBN_DEVICE_SERVICES_INTERFACE_STATE)
    int32_t event_index = 0;       // which event of the source
    SAFEARRAY* payload = nullptr;  // answer, event data, read data or command ID list; the caller's
    uint32_t request_id = 0;
    uint32_t event_id = 0;
    int32_t completion_status = 0;  // HRESULT
};
