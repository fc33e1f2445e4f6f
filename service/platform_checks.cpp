// Platform checks over the raw SMBIOS data and the device list. Runs on the worker thread.
//
// The raw data is an 8-byte header {calling method, major, minor, DMI revision, table length} and the
// structures: a formatted part {type, formatted length, handle, ...} and a string area of NUL-ended
// texts closed by an extra NUL. The walks trust no length from the table: every structure, string area
// and text must lie inside the bytes that GetSystemFirmwareTable actually returned.
#include "platform_checks.h"

#include <windows.h>

#include <setupapi.h>
#include <sysinfoapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "LogHelper.h"
#include "module_identity.h"

namespace {

// Answers two questions from firmware and device data: whether this laptop is listed with the
// modem it holds, and whether the firmware carries the expected marker. VerifyPlatform takes the
// laptop's name from ReadSmbiosSystemInfo and the modem's hardware ID from GetTarvellHwid, cuts
// that ID with GetDeviceIDSubSystemID and searches SupportPlatformTable for the pair. GetIsFccMode
// is independent of it and reads the firmware table anew. Both walks step onward by finding the
// double zero behind a structure's texts, and give up at the first structure that does not fit.
constexpr DWORD kRsmb = ('R' << 24) | ('S' << 16) | ('M' << 8) | 'B';
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kSystemInformation = 1;
constexpr size_t kVersionField = 6;
constexpr size_t kFamilyField = 0x1A;
// The compared area starts right behind the 4-byte structure header, so the single formatted byte
// of a 5-byte structure is its first character and the string area supplies the rest: 1 + 14 = 15
// bytes.
constexpr size_t kOemAreaOffset = 4;
constexpr size_t kOemFormattedLength = 5;
constexpr size_t kOemAreaLength = 15;
const char kModemDescription[] = "Tarvell PCI Express";

LogHelper& Log() {
    return LogHelper::GetInstance();
}

// One line of debugger output, ended with a line break.
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLine(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so 600 characters are cut to
    // 510, which leaves room for the line break and the NUL. A formatting error leaves just the
    // line break.
    size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(text) - 2);
    text[length] = '\n';
    text[length + 1] = '\0';
    WCHAR wide[512];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 512) > 0) {
        OutputDebugStringW(wide);
    }
}

// The raw SMBIOS data, read twice (size, then data); empty when it cannot be read or its size changed.
std::vector<uint8_t> ReadRawSmbios(UINT* written = nullptr) {
    UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
    std::vector<uint8_t> data;
    if (size == 0) {
        return data;
    }
    data.resize(size);
    UINT got = GetSystemFirmwareTable(kRsmb, 0, data.data(), size);
    if (written != nullptr) {
        *written = got;
    }
    if (got != size) {
        data.clear();
    }
    return data;
}

// The end of the table: its header's length, cut to the bytes returned.
size_t TableEnd(const std::vector<uint8_t>& data) {
    // Zero lies below kHeaderSize, where the walks begin, so short data ends their loops before
    // the first read. The check also keeps the subtraction below from wrapping.
    if (data.size() < kHeaderSize) {
        return 0;
    }
    uint32_t length =
        uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
    // With 100 bytes returned and a declared length of 500 this gives 8 + min(500, 92) = 100.
    return kHeaderSize + std::min<size_t>(length, data.size() - kHeaderSize);
}

// Index of the first of two consecutive zero bytes at or after `from`, below `end`; npos when none.
size_t FindDoubleZero(const std::vector<uint8_t>& data, size_t from, size_t end) {
    // The bound keeps the second byte inside the table and also holds for end = 0. For the bytes
    // 41 00 00 the result is the last text's own terminator, so the next structure begins two
    // bytes later.
    for (size_t i = from; i + 1 < end; ++i) {
        if (data[i] == 0 && data[i + 1] == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Text number `n` (1-based) of the string area [begin, end); empty for 0 or a number beyond the texts.
std::string StringAt(const std::vector<uint8_t>& data, size_t begin, size_t end, uint8_t n) {
    if (n == 0) {
        return std::string();
    }
    size_t p = begin;
    // An empty text marks the end of the area. In "AB\0CD\0" text 2 is reached by moving p from 0
    // to 3. The 8-bit counter cannot wrap before a match, as n is at most 255.
    for (uint8_t i = 1; p < end && data[p] != 0; ++i) {
        size_t q = p;
        while (q < end && data[q] != 0) {
            ++q;
        }
        if (i == n) {
            return std::string(reinterpret_cast<const char*>(&data[p]), q - p);
        }
        p = q + 1;
    }
    return std::string();
}

// Stricter than strtoul, which skips blanks, takes a sign or 0x and stops quietly at the first
// foreign character: "12G4" would be read as 0x12.
bool IsHexText(const std::string& text) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string WideText(const BYTE* buffer, DWORD bytes) {
    // The property may fill the buffer without a terminator: only the characters inside it count.
    const WCHAR* text = reinterpret_cast<const WCHAR*>(buffer);
    int length = 0;
    // A character counts only if both its bytes are inside the buffer, so 5 bytes hold at most 2.
    // The first NUL ends the text, which is why a list of texts yields its first one.
    while (static_cast<DWORD>(length + 1) * sizeof(WCHAR) <= bytes && text[length] != 0) {
        ++length;
    }
    if (length == 0) {
        return std::string();
    }
    int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) {
        (void)WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), size, nullptr, nullptr);
    }
    return result;
}

std::vector<PlatformEntry> BuildTable() {
    std::vector<PlatformEntry> rows;
    for (const module_identity::SupportedPlatform& p : module_identity::kSupportedPlatforms) {
        rows.push_back({p.name, std::vector<uint32_t>(p.models, p.models + p.modelCount)});
    }
    return rows;
}

}  // namespace

const std::vector<PlatformEntry> SupportPlatformTable = BuildTable();

// A product-line word in the platform text gives 0 whatever rowName is, so such a platform matches
// every row and the modem's IDs alone decide in VerifyPlatform.
int ComparePlatformName(const char* platform, const char* rowName) {
    for (const char* word : module_identity::kProductLineWords) {
        if (strstr(platform, word) != nullptr) {
            return 0;
        }
    }
    return _stricmp(platform, rowName);
}

// Clears both texts first, so an early end of the walk leaves them empty. The first type-1
// structure of at least 25 bytes supplies them; a shorter one is stepped over like other types.
void ReadSmbiosSystemInfo(SmbiosSystemInfo* info) {
    info->version.clear();
    info->family.clear();
    std::vector<uint8_t> data = ReadRawSmbios();
    const size_t end = TableEnd(data);
    size_t p = kHeaderSize;
    while (p + 4 <= end) {
        const uint8_t type = data[p];
        const size_t length = data[p + 1];
        if (length < 4 || p + length > end) {
            break;
        }
        const size_t areaBegin = p + length;
        const size_t pair = FindDoubleZero(data, areaBegin, end);
        if (pair == std::string::npos) {
            break;  // a string area that runs past the table
        }
        if (type == kSystemInformation && length >= 25) {
            info->version = StringAt(data, areaBegin, pair + 1, data[p + kVersionField]);
            // The family field is the byte at 0x1A: only a structure that long holds it.
            if (length > kFamilyField) {
                info->family = StringAt(data, areaBegin, pair + 1, data[p + kFamilyField]);
            }
            break;
        }
        // Skips the last text's terminator and the extra NUL: a pair found at 50 puts the next
        // structure at 52. A structure without texts has its pair right at areaBegin.
        p = pair + 2;
    }
}

bool GetDeviceIDSubSystemID(const std::string& hwid, std::string* deviceId, std::string* subsystemId) {
    static const char* kName = "GetDeviceIDSubSystemID";
    Log().WriteEntry(kName);
    std::string upper = hwid;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    bool found = false;
    size_t dev = upper.find("DEV_");
    size_t subsys = upper.find("SUBSYS_");
    if (dev != std::string::npos && subsys != std::string::npos) {
        // From "pci\ven_1111&dev_2222&subsys_33334444" come "2222" and "3333". substr shortens its
        // result at the end of the text, hence the length test before the outputs are written; on
        // failure they keep their old contents.
        std::string d = upper.substr(dev + 4, 4);
        std::string s = upper.substr(subsys + 7, 4);
        if (d.size() == 4 && s.size() == 4) {
            *deviceId = d;
            *subsystemId = s;
            found = true;
        }
    }
    Log().WriteExit(kName);
    return found;
}

int GetTarvellHwid(std::string* hwid) {
    static const char* kName = "GetTarvellHwid";
    HDEVINFO devices = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    Log().WriteEntry(kName);
    if (devices == INVALID_HANDLE_VALUE) {
        Log().WriteLog(LOG_TYPE_INFO, kName,
                       "SetupDiGetClassDevs failed return INVALID_HANDLE_VALUE ,error code %d",
                       static_cast<int>(GetLastError()));
        return 3;
    }
    int result = 3;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        // The end of the list also shows up as a failed call, so this is the normal way out when
        // no device matches, with result still 3.
        if (!SetupDiEnumDeviceInfo(devices, index, &device)) {
            Log().WriteLog(LOG_TYPE_INFO, kName, "SetupDiEnumDeviceInfo return : %d ,error code: %d", 0,
                           static_cast<int>(GetLastError()));
            break;
        }
        BYTE description[1024];
        DWORD descriptionSize = 0;
        CM_POWER_DATA power{};
        // The power data serves only the log line below, yet a device that lacks it is passed over
        // just like one without a description.
        if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_DEVICEDESC, nullptr, description,
                                               sizeof(description), &descriptionSize) ||
            !SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_DEVICE_POWER_DATA, nullptr,
                                               reinterpret_cast<BYTE*>(&power), sizeof(power), nullptr)) {
            continue;
        }
        std::string text = WideText(description, std::min<DWORD>(descriptionSize, sizeof(description)));
        if (text.find(kModemDescription) == std::string::npos) {
            continue;
        }
        BYTE ids[1024];
        DWORD idsSize = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_HARDWAREID, nullptr, ids, sizeof(ids),
                                               &idsSize)) {
            continue;
        }
        *hwid = WideText(ids, std::min<DWORD>(idsSize, sizeof(ids)));  // the first text of the list
        Log().WriteLog(LOG_TYPE_INFO, kName, "Tarvell WWAN Card Hwid:%s , power state = %d", hwid->c_str(),
                       static_cast<int>(power.PD_MostRecentPowerState));
        // The first matching device with a readable hardware ID wins; leaving by break rather than
        // return lets the device list be released.
        result = 0;
        break;
    }
    (void)SetupDiDestroyDeviceInfoList(devices);
    Log().WriteExit(kName);
    return result;
}

bool VerifyPlatform() {
    static const char* kName = "VerifyPlatform";
    SmbiosSystemInfo info;
    ReadSmbiosSystemInfo(&info);
    // A version of 0 to 2 characters counts as missing, and the family text takes its place.
    const std::string platform = info.version.size() < 3 ? info.family : info.version;
    Log().WriteEntry(kName);
    Log().WriteLog(LOG_TYPE_INFO, kName, "SMBIOS system version = %s", platform.c_str());

    std::string hwid;
    if (GetTarvellHwid(&hwid) != 0) {
        Log().WriteExit(kName);
        return false;
    }
    std::string deviceText;
    std::string subsystemText;
    if (!GetDeviceIDSubSystemID(hwid, &deviceText, &subsystemText)) {
        return false;
    }
    if (!IsHexText(deviceText) || !IsHexText(subsystemText)) {
        return false;
    }
    const uint16_t deviceId = static_cast<uint16_t>(strtoul(deviceText.c_str(), nullptr, 16));
    const uint16_t subsystemId = static_cast<uint16_t>(strtoul(subsystemText.c_str(), nullptr, 16));
    Log().WriteLog(LOG_TYPE_INFO, kName, "SMBIOS system version = %s, devid = %x, ssid = %x",
                   platform.c_str(), deviceId, subsystemId);

    Log().WriteEntry("IsSupportModem");
    const uint32_t model = module_identity::ModelId(deviceId, subsystemId);
    bool supported = false;
    // There is no stop at the first matching name: several rows may match the same platform, and
    // the model may be listed in any one of them.
    for (const PlatformEntry& row : SupportPlatformTable) {
        if (ComparePlatformName(platform.c_str(), row.name.c_str()) != 0) {
            continue;
        }
        for (uint32_t id : row.ids) {
            supported = supported || id == model;
        }
    }
    Log().WriteExit("IsSupportModem");
    Log().WriteExit(kName);
    return supported;
}

// Keeps the part of the table that was returned, where ReadRawSmbios drops everything on a size
// mismatch.
bool GetIsFccMode() {
    UINT written = 0;
    UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
    std::vector<uint8_t> data;
    if (size > 0) {
        data.resize(size);
        written = GetSystemFirmwareTable(kRsmb, 0, data.data(), size);
    }
    // Only what the second call actually wrote is table.
    data.resize(std::min<size_t>(data.size(), written));
    const uint32_t declared =
        data.size() >= kHeaderSize
            ? uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24
            : 0;
    DebugLine("smBiosDataSize:%d, bytesWritten:%d smBiosData->Length:%d ", static_cast<int>(size),
              static_cast<int>(written), static_cast<int>(declared));
    const size_t end = TableEnd(data);

    // The marker is joined from two pieces and has no terminator. kFccMarkerLength must be at
    // least the first piece's length, or the size of the second copy would wrap, and at most
    // kOemAreaLength, since that many bytes of the area are read below.
    char marker[module_identity::kFccMarkerLength];
    const size_t first = strlen(module_identity::kFccMarkerPiece1);
    memcpy(marker, module_identity::kFccMarkerPiece1, first);
    memcpy(marker + first, module_identity::kFccMarkerPiece2, sizeof(marker) - first);

    size_t p = kHeaderSize;
    while (p < end) {
        if (p + 4 > end) {
            return false;  // a structure header cut off by the end of the table
        }
        const uint8_t type = data[p];
        const size_t length = data[p + 1];
        DebugLine("type:%d, length:%d ", type, static_cast<int>(length));
        if (length < 4 || p + length > end) {
            return false;
        }
        // For type 133 the search starts at the formatted byte, since that byte belongs to the
        // compared area; for other types it starts behind the formatted part.
        const size_t pair = FindDoubleZero(
            data, type == module_identity::kFccMarkerStructureType ? p + kOemAreaOffset : p + length, end);
        if (pair == std::string::npos) {
            return false;  // the string area runs past the table
        }
        if (type != module_identity::kFccMarkerStructureType) {
            p = pair + 2;
            continue;
        }
        // The first type-133 structure decides.
        if (length != kOemFormattedLength) {
            return false;
        }
        const size_t area = p + kOemAreaOffset;
        // With p = 100 the area starts at 104, and only a double zero at 119 gives the required
        // 15.
        const size_t areaLength = pair - area;
        for (size_t i = p; i < pair + 2; ++i) {
            DebugLine("table string_buf:%02X ", data[i]);
        }
        if (areaLength != kOemAreaLength) {
            return false;
        }
        // The additional zeroed byte ends the text for %s; the exact-length test above keeps the
        // copy inside both buffers.
        char text[kOemAreaLength + 1] = {};
        memcpy(text, &data[area], kOemAreaLength);
        DebugLine("szoembuf string_buf:%s, length:%d ", text, static_cast<int>(areaLength));
        for (size_t i = 0; i < sizeof(marker); ++i) {
            DebugLine("szoembuf string_buf:%02X ", data[area + i]);
        }
        // Compares without regard to letter case and only over the marker's length; area bytes
        // beyond it are not looked at.
        if (_memicmp(&data[area], marker, sizeof(marker)) != 0) {
            return false;
        }
        DebugLine("Authentica  TRUE");
        return true;
    }
    return false;
}
