// SetupAPI over the registry store's device list (see setupapi.h). A device information set is a
// heap object whose address is the handle; live sets are kept in a set so that a stale or foreign
// handle is refused with ERROR_INVALID_HANDLE.
#include <setupapi.h>

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "plat/registry.h"
#include "plat/setupapi.h"
#include "plat/strings.h"

namespace {

// Devices sit exactly three key levels below this root: enumerator, device, instance. The class
// walk depends on that depth.
constexpr const char* kEnumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum";

// A copy of what is known about one device when its set is built. The other properties are read
// through `key` when they are asked for, so they can be newer than the copy.
struct Member {
    std::string instance_id;  // enumerator\device\instance
    std::string key;          // full store path
    // Stays all zero when the ClassGUID value is missing or does not parse.
    GUID class_guid{};
    uint32_t power_state = PowerDeviceD0;
};

// `members` does not change once the set has been handed out, so a position in it identifies a
// device for the life of the handle.
struct DeviceSet {
    std::vector<Member> members;
};

// Guards the live sets and the status query. It is not recursive, so it is not held during
// registry reads or while the query runs.
std::mutex g_mutex;
// Allocated once and not deleted, so the set still exists if a call arrives while static objects
// are being destroyed at exit.
std::unordered_set<DeviceSet*>& LiveSets() {
    static auto* sets = new std::unordered_set<DeviceSet*>;
    return *sets;
}
std::function<std::optional<plat::setupapi::DeviceStatus>(const std::string&)>& StatusQuery() {
    static auto* query = new std::function<std::optional<plat::setupapi::DeviceStatus>(const std::string&)>;
    return *query;
}

// The length of 38 is 32 hex digits, 4 hyphens and 2 braces, and sscanf must fill all 11 fields.
// "{2269DAA3-2A9F-4165-A501-CE00A6F7A75B}" gives Data1 0x2269DAA3 and Data4 starting A5 01.
bool ParseGuid(const std::string& text, GUID* out) {
    unsigned d1 = 0;
    unsigned d2 = 0;
    unsigned d3 = 0;
    unsigned b[8] = {};
    if (text.size() != 38 || std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2,
                                         &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        return false;
    }
    // `out` is written only after a full match, so a failed parse leaves the caller's value as it
    // was.
    out->Data1 = d1;
    out->Data2 = static_cast<unsigned short>(d2);
    out->Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) {
        out->Data4[i] = static_cast<unsigned char>(b[i]);
    }
    return true;
}

// The set behind a handle with the lock held; null (and the last error) for a bad handle.
DeviceSet* Lookup(HDEVINFO handle) {
    auto* set = static_cast<DeviceSet*>(handle);
    // The pointer is only compared here, not dereferenced, so any handle value may be passed in.
    // The caller must keep the lock for as long as it uses the result, because destroying the set
    // frees it.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || LiveSets().count(set) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// Gives the little-endian bytes of a REG_SZ value, terminator included: "Hi" becomes 48 00 69 00
// 00 00. Empty text still gives two bytes.
std::vector<uint8_t> Utf16Bytes(const std::string& utf8) {
    std::u16string wide = plat::Utf8ToUtf16(utf8);
    std::vector<uint8_t> out;
    for (char16_t c : wide) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace

namespace plat::setupapi {

// Affects only sets built afterwards; existing sets keep the members and power states they were
// built with.
void SetStatusQuery(std::function<std::optional<DeviceStatus>(const std::string& instance_id)> query) {
    std::lock_guard lock(g_mutex);
    StatusQuery() = std::move(query);
}

}  // namespace plat::setupapi

extern "C" {

// Failure is reported as INVALID_HANDLE_VALUE, not null. A search that matches nothing still
// returns a live set, which the caller must destroy like any other.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
    (void)hwndParent;
    if (Flags & DIGCF_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool all_classes = (Flags & DIGCF_ALLCLASSES) != 0;
    // The filter below dereferences ClassGuid unless DIGCF_ALLCLASSES is given, in which case
    // ClassGuid is ignored.
    if (!all_classes && ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string enumerator;
    if (Enumerator != nullptr) {
        std::u16string_view text(Enumerator);
        enumerator = plat::Utf16ToUtf8(text);
    }
    std::function<std::optional<plat::setupapi::DeviceStatus>(const std::string&)> query;
    {
        std::lock_guard lock(g_mutex);
        // The query is copied under the lock and called without it, so a query that calls back
        // into these functions does not deadlock, and replacing it does not disturb a walk in
        // progress.
        query = StatusQuery();
    }

    // No other thread can reach the set until it is entered in the live sets, so it is filled
    // without the lock.
    auto* set = new DeviceSet;
    for (const std::string& bus : plat::reg::SubKeys(kEnumKey)) {
        // A null or empty Enumerator selects every bus.
        if (!enumerator.empty() && !plat::EqualsIgnoreCase(bus, enumerator)) {
            continue;
        }
        const std::string bus_key = std::string(kEnumKey) + "\\" + bus;
        for (const std::string& device : plat::reg::SubKeys(bus_key)) {
            const std::string device_key = bus_key + "\\" + device;
            for (const std::string& instance : plat::reg::SubKeys(device_key)) {
                Member m;
                m.instance_id = bus + "\\" + device + "\\" + instance;
                m.key = device_key + "\\" + instance;
                if (auto guid = plat::reg::GetString(m.key, "ClassGUID")) {
                    (void)ParseGuid(*guid, &m.class_guid);  // a malformed value reads as no class
                }
                // Filtering by class first spares the query devices that would be dropped anyway.
                if (!all_classes && m.class_guid != *ClassGuid) {
                    continue;
                }
                std::optional<plat::setupapi::DeviceStatus> status;
                if (query) {
                    status = query(m.instance_id);
                }
                // Only a device reported as not present is dropped. With no query, or no answer
                // from it, the device counts as present and keeps power state D0.
                if ((Flags & DIGCF_PRESENT) && status && !status->present) {
                    continue;
                }
                if (status) {
                    m.power_state = status->power_state;
                }
                set->members.push_back(std::move(m));
            }
        }
    }
    std::lock_guard lock(g_mutex);
    LiveSets().insert(set);
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS: with two members, 0 and 1 succeed
// and 2 ends the loop.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData) {
    std::lock_guard lock(g_mutex);
    DeviceSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    if (DeviceInfoData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller must set cbSize before the call; it is checked before anything is written to the
    // structure.
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= set->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInfoData->ClassGuid = set->members[MemberIndex].class_guid;
    DeviceInfoData->DevInst = MemberIndex + 1;
    // The index is stored plus one so that 0 can mean "not filled in". The property call rejects 0
    // and subtracts the one again.
    DeviceInfoData->Reserved = MemberIndex + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Works in three steps: copy the member under the lock, build the property's bytes, then hand them
// over. A call with a null buffer of size 0 obtains the needed size and fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize) {
    Member member;
    {
        std::lock_guard lock(g_mutex);
        DeviceSet* set = Lookup(DeviceInfoSet);
        if (set == nullptr) {
            return FALSE;
        }
        // Reserved alone selects the member, from 1 to the member count; DevInst and ClassGuid are
        // not consulted.
        if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ||
            DeviceInfoData->Reserved == 0 || DeviceInfoData->Reserved > set->members.size()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Working on a copy lets another thread destroy the set during the registry reads below.
        member = set->members[DeviceInfoData->Reserved - 1];
    }
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    DWORD type = 0;
    std::vector<uint8_t> data;
    switch (Property) {
        case SPDRP_DEVICEDESC: {
            auto text = plat::reg::GetString(member.key, "DeviceDesc");
            if (!text) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            // An indirect string ("@file.inf,%token%;Text") shows its text.
            if (!text->empty() && (*text)[0] == '@') {
                // The last semicolon counts, so "@oem1.inf,%dev%;Modem" gives "Modem", 12 bytes
                // with its terminator. Without a semicolon the text is returned whole.
                const size_t semicolon = text->rfind(';');
                if (semicolon != std::string::npos) {
                    *text = text->substr(semicolon + 1);
                }
            }
            type = REG_SZ;
            data = Utf16Bytes(*text);
            break;
        }
        case SPDRP_HARDWAREID: {
            auto value = plat::reg::GetValue(member.key, "HardwareID");
            if (!value || value->data.empty()) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            // Type and bytes are passed on as stored, with no conversion or added terminator.
            type = value->type;
            data = value->data;
            break;
        }
        // Built from the member's recorded power state, without a registry read. The working state
        // maps to D0 and every state from PowerSystemSleeping1 up to D3.
        case SPDRP_DEVICE_POWER_DATA: {
            CM_POWER_DATA power{};
            power.PD_Size = sizeof(power);
            power.PD_MostRecentPowerState = static_cast<DEVICE_POWER_STATE>(member.power_state);
            power.PD_Capabilities = PDCAP_D0_SUPPORTED | PDCAP_D3_SUPPORTED;
            power.PD_PowerStateMapping[PowerSystemUnspecified] = PowerDeviceUnspecified;
            power.PD_PowerStateMapping[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) {
                power.PD_PowerStateMapping[s] = PowerDeviceD3;
            }
            power.PD_DeepestSystemWake = PowerSystemUnspecified;
            type = REG_BINARY;
            data.resize(sizeof(power));
            std::memcpy(data.data(), &power, sizeof(power));
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }

    // Set before the size check, so that a caller whose buffer is too small learns how much to
    // allocate.
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(data.size());
    }
    // `data` holds at least one byte in every case above, so a null buffer, whose size must be 0,
    // always fails here and never reaches memcpy.
    if (PropertyBufferSize < data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(PropertyBuffer, data.data(), data.size());
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = type;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    DeviceSet* set = nullptr;
    {
        std::lock_guard lock(g_mutex);
        set = Lookup(DeviceInfoSet);
        if (set == nullptr) {
            return FALSE;
        }
        // Once erased, the handle is refused by Lookup. Other calls use a set only while holding
        // the lock, so nobody still refers to it when it is deleted after the lock is released.
        LiveSets().erase(set);
    }
    delete set;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
