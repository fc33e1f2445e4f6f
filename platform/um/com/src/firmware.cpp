// The machine's SMBIOS (see plat/firmware.h) and GetSystemFirmwareTable.
#include <sysinfoapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "plat/firmware.h"
#include "plat/registry.h"

namespace {

constexpr DWORD kRsmb = 0x52534D42;  // 'RSMB'

std::mutex g_mutex;
// Callers hold g_mutex while they use the reference. The object is never destroyed, so a call
// during process exit still finds it.
std::optional<std::vector<uint8_t>>& Raw() {
    static auto* raw = new std::optional<std::vector<uint8_t>>;
    return *raw;
}

uint32_t Setting(const char* name, uint32_t fallback) {
    return plat::reg::GetDword(plat::firmware::kSmbiosKey, name).value_or(fallback);
}
std::string Text(const char* name) {
    return plat::reg::GetString(plat::firmware::kSmbiosKey, name).value_or("");
}

// One structure: the formatted part, then its texts, then the terminating zero byte pair.
class Structure {
  public:
    // The length is raised to at least 4 so that the header written here fits. The handle is
    // stored low byte first: 0x0085 becomes 85 00.
    Structure(uint8_t type, uint8_t length, uint16_t handle) : formatted_(std::max<uint8_t>(length, 4), 0) {
        formatted_[0] = type;
        formatted_[1] = static_cast<uint8_t>(formatted_.size());
        formatted_[2] = static_cast<uint8_t>(handle);
        formatted_[3] = static_cast<uint8_t>(handle >> 8);
    }
    // Sets a byte of the formatted part when the structure is long enough to hold it.
    void Byte(size_t offset, uint8_t value) {
        // Fields past a shortened structure are dropped silently. This is how a small
        // SystemInfoLength yields a structure without its later fields.
        if (offset < formatted_.size()) {
            formatted_[offset] = value;
        }
    }
    // Adds a text and stores its number at `offset` (0 and nothing added for an empty text).
    void String(size_t offset, const std::string& text) {
        if (text.empty() || offset >= formatted_.size()) {
            return;
        }
        // Text numbers start at 1 and follow the order of the calls, so the number is taken after
        // the text is added. Skipped texts use up no number.
        texts_.push_back(text);
        formatted_[offset] = static_cast<uint8_t>(texts_.size());
    }
    // Adds a text that no field of the formatted part refers to.
    void RawText(const std::string& text) { texts_.push_back(text); }
    // Writes the texts in the order they were added. The single text "AB" gives 41 42 00 00, and a
    // structure without texts ends in 00 00. Unterminated output leaves out all of these zeros.
    void AppendTo(std::vector<uint8_t>& table, bool terminated = true) const {
        table.insert(table.end(), formatted_.begin(), formatted_.end());
        for (const std::string& t : texts_) {
            table.insert(table.end(), t.begin(), t.end());
            if (terminated) {
                table.push_back(0);
            }
        }
        if (!terminated) {
            return;
        }
        if (texts_.empty()) {
            table.push_back(0);
        }
        table.push_back(0);
    }

  private:
    std::vector<uint8_t> formatted_;
    std::vector<std::string> texts_;
};

}  // namespace

namespace plat::firmware {

// Reads the settings afresh on each call, so a changed setting shows in the next table. An empty
// result means that the machine has no SMBIOS.
std::vector<uint8_t> BuildSmbios() {
    if (Setting("Absent", 0) == 1) {
        return {};
    }
    std::vector<uint8_t> table;

    Structure bios(0, 24, 0x0000);
    bios.String(4, "Simulated Firmware");
    bios.String(5, "1.00");
    bios.Byte(6, 0x00);
    bios.Byte(7, 0xE8);
    bios.String(8, "01/01/2026");
    bios.AppendTo(table);

    const uint32_t system_length = Setting("SystemInfoLength", 27);
    if (system_length != 0) {
        // Clamping comes before the narrowing cast, so 256 becomes 27 and not 0. At 27 the last
        // byte is 0x1A, the family's number; at 26 the family is left out.
        Structure system(1, static_cast<uint8_t>(std::clamp<uint32_t>(system_length, 4, 27)), 0x0001);
        system.String(4, Text("SystemManufacturer"));
        system.String(5, Text("SystemProductName"));
        system.String(6, Text("SystemVersion"));
        system.String(7, "SIM0001");
        system.Byte(0x18, 0x06);  // wake-up type: power switch
        system.String(0x1A, Text("SystemFamily"));
        system.AppendTo(table);
    }

    const auto marker = plat::reg::GetString(kSmbiosKey, "OemMarker");
    const bool malformed = Setting("OemMalformed", 0) == 1;
    std::optional<Structure> oem;
    if (marker) {
        // The structure exists only when the marker setting does. An OemLength of 4 leaves no room
        // for OemField, which sits at byte 4.
        oem.emplace(133, static_cast<uint8_t>(std::clamp<uint32_t>(Setting("OemLength", 5), 4, 255)), 0x0085);
        oem->Byte(4, static_cast<uint8_t>(Setting("OemField", 1)));
        oem->RawText(*marker);
    }
    // The malformed table stops right after the marker's last character, with no zeros and no end
    // structure. The length in the header below still matches the bytes present.
    if (oem && malformed) {
        oem->AppendTo(table, false);
    } else {
        if (oem) {
            oem->AppendTo(table);
        }
        Structure end(127, 4, 0xFEFF);
        end.AppendTo(table);
    }

    std::vector<uint8_t> raw = {0, 3, 2, 0};
    const uint32_t length = static_cast<uint32_t>(table.size());
    // The table length goes into the header low byte first: 300 is written as 2C 01 00 00. It does
    // not count the eight header bytes.
    for (int i = 0; i < 4; ++i) {
        raw.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

// Replaces the whole block, header included. Passing nullopt returns to the table built from the
// settings.
void SetRawSmbios(std::optional<std::vector<uint8_t>> raw) {
    std::lock_guard lock(g_mutex);
    Raw() = std::move(raw);
}

}  // namespace plat::firmware

extern "C" {

UINT WINAPI GetSystemFirmwareTable(DWORD FirmwareTableProviderSignature, DWORD FirmwareTableID,
                                   PVOID pFirmwareTableBuffer, DWORD BufferSize) {
    (void)FirmwareTableID;  // 'RSMB' has one table
    if (FirmwareTableProviderSignature != kRsmb) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    std::vector<uint8_t> data;
    {
        std::lock_guard lock(g_mutex);
        if (Raw()) {
            data = *Raw();
        }
    }
    // An empty override counts as no override. Building happens outside g_mutex, which guards just
    // the override.
    if (data.empty()) {
        data = plat::firmware::BuildSmbios();
    }
    if (data.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    // A null buffer is treated as a size query whatever BufferSize says.
    if (pFirmwareTableBuffer == nullptr || BufferSize < data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return static_cast<UINT>(data.size());
    }
    std::memcpy(pFirmwareTableBuffer, data.data(), data.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<UINT>(data.size());
}

}  // extern "C"
