// CTarvellMbimManager::update: the manager's observer operation. Turns each event record into
// completion signals for the manager's waits, changes to the service object's flags and interface ID,
// and messages for the worker.
//
// Runs on COM threads, under the notifying sink's observer mutex; takes only m_notify_mutex (inside
// CompleteRequest), never m_mutex, which an operation holds across its request calls.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "LogHelper.h"
#include "Velmora.h"
#include "mbim_manager.h"

namespace {

// Sorts modem events by source, then by index or code, and does no modem work itself. Completions
// of open, close, set and query requests go to CompleteRequest with their kind and request ID, so
// that the waiting operation can go on. Other events become one-byte messages for the worker,
// which runs the slow steps on its own thread. Where an event also changes a flag or the interface
// ID, that is done before the message is posted, so the worker finds it in place.
constexpr const char* kName = "CTarvellMbimManager::update";

// Declared apart from its definition to carry the format attribute, which makes the compiler check
// each call's arguments against its format string.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so a percent sign in an interface ID is
    // not read as a format. Text beyond 1023 characters is cut.
    LogHelper::GetInstance().WriteLog(LOG_TYPE_INFO, kName, "%s", text);
}

// Returns without waiting for the worker. The address of the parameter is good enough, because
// PushMsg copies the byte before it returns.
void Post(char code) {
    CVelmora::GetInstance()->PushMsg(&code);
}

// An enable has not yet succeeded since the interface arrived, the machine resumed or the modem reset.
bool EnablePending() {
    // CheckAndEnable clears all three flags at the end of a successful pass. Until one is set
    // again, the events gated by this test are ignored, which keeps routine changes from starting
    // new passes.
    CVelmora* velmora = CVelmora::GetInstance();
    return velmora->m_interface_arrived || velmora->m_power_resumed || velmora->m_modem_reset;
}

// The cast is unchecked, so the object has to be a registration interface; update calls this only
// for registration events. A null object or a failed read gives MBN_REGISTER_STATE_NONE.
MBN_REGISTER_STATE RegisterState(IUnknown* object) {
    MBN_REGISTER_STATE state = MBN_REGISTER_STATE_NONE;
    if (object != nullptr) {
        (void)static_cast<IMbnRegistration*>(object)->GetRegisterState(&state);
    }
    return state;
}

// The %08x format needs an unsigned argument, while the status is signed: -1 is printed as
// 0xffffffff.
unsigned Hex(int32_t status) {
    return static_cast<unsigned>(status);
}

}  // namespace

// Records the new interface and starts a check. Without an object or a readable ID it changes
// nothing and posts nothing.
void CTarvellMbimManager::OnInterfaceArrival(MbnEventInfo* info) {
    if (info->mbn_object == nullptr) {
        return;
    }
    BSTR text = nullptr;
    std::string id;
    if (SUCCEEDED(static_cast<IMbnInterface*>(info->mbn_object)->get_InterfaceID(&text)) && text != nullptr) {
        id = WideToAnsi(text, static_cast<int>(SysStringLen(text)));
    }
    SysFreeString(text);
    if (id.empty()) {
        return;
    }
    CVelmora* velmora = CVelmora::GetInstance();
    // The field holds 260 bytes, so 259 characters is the longest ID accepted. Refusing a longer
    // one here keeps SetInterfaceId from storing a cut ID that matches no interface.
    if (id.size() >= sizeof(velmora->m_interface_id)) {
        // Interface IDs are GUID texts; one that does not fit the service's field names no interface.
        Line("interface manager arrival interface id too long (%zu characters).", id.size());
        return;
    }
    velmora->SetInterfaceId(id);
    // Set before the post: if the worker finished its pass first, a flag set afterwards would stay
    // on and keep the enable pending.
    velmora->m_interface_arrived = true;
    Line("interface manager arrival interface id = %s.", id.c_str());
    Post(MSG_CHECK_MODEM);
}

void CTarvellMbimManager::OnQueryCompletion(MbnEventInfo* info) {
    Line("query command complete. status=0x%08x", Hex(info->completion_status));
    // Any status other than S_OK ends the request with that status and no level, so the waiting
    // query need not run into its time limit.
    if (info->completion_status != S_OK) {
        (void)CompleteRequest(RequestKind::kQuery, info->request_id, info->completion_status, std::nullopt);
        return;
    }
    // The level is the answer's first four bytes, little-endian; a shorter answer holds none.
    std::optional<int32_t> level;
    uint64_t length = 0;
    SAFEARRAY* payload = info->payload;
    // These start values describe an empty array, so a failed bound call leaves length at 0 and
    // the data is never touched.
    LONG lower = 0;
    LONG upper = -1;
    if (payload != nullptr && payload->cDims == 1 && SUCCEEDED(SafeArrayGetLBound(payload, 1, &lower)) &&
        SUCCEEDED(SafeArrayGetUBound(payload, 1, &upper)) && upper >= lower) {
        // Bounds 0 to 3 with one-byte elements give (3 - 0 + 1) * 1 = 4 bytes. Widening to 64 bits
        // before the subtraction keeps extreme bounds from overflowing a LONG.
        length = (uint64_t(int64_t(upper) - lower) + 1) * payload->cbElements;
    }
    void* data = nullptr;
    // The length test comes first, so the four reads below stay inside the array. The result is
    // kept because only a successful access may be paired with SafeArrayUnaccessData.
    bool accessed = length >= 4 && SUCCEEDED(SafeArrayAccessData(payload, &data));
    if (accessed) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // The bytes 01 00 00 00 give 1. Each byte is widened to unsigned before its shift, so a
        // top byte of 0x80 or more does not shift into a sign bit.
        level = static_cast<int32_t>(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                     uint32_t(bytes[3]) << 24);
    }
    // The request is completed even when the answer was too short. S_OK with an empty level tells
    // the waiting side that the query ran but gave no mode.
    Match match = CompleteRequest(RequestKind::kQuery, info->request_id, S_OK, level);
    if (accessed) {
        (void)SafeArrayUnaccessData(payload);
    }
    if (!level) {
        Line("query command complete. answer of %llu bytes holds no cfun mode.",
             static_cast<unsigned long long>(length));
    } else if (match == Match::kUnexpected) {
        Line("query command complete. request %u is not awaited.", static_cast<unsigned>(info->request_id));
    } else {
        Line("query command complete. cfun mode = %d.", *level);
    }
}

void CTarvellMbimManager::update(MbnSubject*, MbnEventInfo* info) {
    if (info == nullptr) {
        return;
    }
    switch (info->event_source) {
        case EVENT_SOURCE_INTERFACE:
            // Interface and registration changes matter only while an enable is outstanding.
            // Interface manager and device service events skip this test, since an arrival or a
            // modem reset is what makes an enable pending.
            if (!EnablePending()) {
                return;
            }
            switch (info->event_index) {
                case 2:  // ready state
                    Post(MSG_CHECK_MODEM);
                    break;
                case 1:
                    Line("SubscriberInformationChange");
                    Post(MSG_CHECK_MODEM);
                    break;
                case 3:
                    Line("EmergencyModeChange");
                    Post(MSG_CHECK_MODEM);
                    break;
                case 5:
                    Line("PreferredProvidersChange");
                    Post(MSG_CHECK_MODEM);
                    break;
                default:
                    break;
            }
            break;

        case EVENT_SOURCE_INTERFACE_MANAGER:
            if (info->event_index == 0) {
                OnInterfaceArrival(info);
            } else if (info->event_index == 1) {
                Line("interface manager removal.");
                // Closing takes m_mutex, which must not be taken on this thread, so the removal is
                // handed to the worker, which calls CloseDeviceServices.
                Post(MSG_INTERFACE_REMOVE);
            }
            break;

        case EVENT_SOURCE_REGISTRATION:
            if (!EnablePending()) {
                return;
            }
            if (info->event_index == 2) {
                // The register state, as the packet-service line has always printed.
                Line("PacketServiceStateChange = %d", static_cast<int>(RegisterState(info->mbn_object)));
                Post(MSG_CHECK_MODEM);
            } else if (info->event_index == 1) {
                Line("RegisterStateChange = %d", static_cast<int>(RegisterState(info->mbn_object)));
                Post(MSG_CHECK_MODEM);
            }
            break;

        case EVENT_SOURCE_DEVICE_SERVICES:
            switch (info->event_code) {
                case DS_OPEN_COMMAND_SESSION:
                    Line("open command complete. status=0x%08x", Hex(info->completion_status));
                    // This status both completes the open request and posts MSG_RETRY, so the
                    // waiting operation is released and a new pass follows it.
                    if (info->completion_status == OPEN_SESSION_LOW_POWER) {
                        Line("error 0x8034002f! push a 0x13 msg.");
                        (void)CompleteRequest(RequestKind::kOpen, info->request_id, info->completion_status,
                                              std::nullopt);
                        Post(MSG_RETRY);
                    } else if (info->completion_status == S_OK) {
                        (void)CompleteRequest(RequestKind::kOpen, info->request_id, S_OK, std::nullopt);
                    }
                    break;
                // A close is completed with whatever status it brought, while a set is completed
                // only on S_OK.
                case DS_CLOSE_COMMAND_SESSION:
                    (void)CompleteRequest(RequestKind::kClose, info->request_id, info->completion_status,
                                          std::nullopt);
                    break;
                case DS_SET_COMMAND:
                    Line("set command complete. status=0x%08x", Hex(info->completion_status));
                    if (info->completion_status == S_OK) {
                        (void)CompleteRequest(RequestKind::kSet, info->request_id, S_OK, std::nullopt);
                    }
                    break;
                case DS_QUERY_COMMAND:
                    OnQueryCompletion(info);
                    break;
                case DS_EVENT_NOTIFICATION:
                    if (info->event_id == VENDOR_EVENT_MODEM_RESET) {
                        Line("CTarvellMbimManager modem reset ind!");
                        // The flag has to be up before the message goes out, because
                        // CheckAndEnable reads it at the start of its pass to decide on the
                        // 14-second wait and on opening the session again.
                        CVelmora::GetInstance()->m_modem_reset = true;
                        Post(MSG_CHECK_MODEM);
                    } else if (info->event_id == VENDOR_EVENT_OPEN_DONE) {
                        Line("CTarvellMbimManager open done ind!");
                        Post(MSG_CHECK_MODEM);
                    }
                    break;
                case DS_INTERFACE_STATE_CHANGE:
                    // Sets no pending flag, unlike an interface manager arrival; the posted
                    // message alone makes the worker run a pass.
                    if (info->interface_state == MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL) {
                        Line("MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL");
                        Post(MSG_CHECK_MODEM);
                    } else if (info->interface_state == MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL) {
                        Line("MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL");
                        Post(MSG_INTERFACE_REMOVE);
                    }
                    break;
                default:
                    break;
            }
            break;

        default:
            break;
    }
}
