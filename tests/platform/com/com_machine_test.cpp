// The machine's views that the service reads: SetupAPI over a crafted device list, the WWAN adapter
// of GetAdaptersAddresses with its size probe, and the SMBIOS table variants of GetSystemFirmwareTable.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <iphlpapi.h>
#include <setupapi.h>
#include <sysinfoapi.h>

#include "com_mbn_support.h"
#include "plat/firmware.h"
#include "plat/registry.h"
#include "plat/setupapi.h"

namespace {

// Provider signatures as Windows code writes them: 'RSMB' and 'ACPI'.
constexpr DWORD kRsmb = 0x52534D42;
constexpr DWORD kAcpi = 0x41435049;
// Root of the recorded devices. Below it the path is enumerator, device ID and instance, the same
// three parts that kModem joins with backslashes.
constexpr const char* kEnum = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum";
constexpr const char* kModem = "PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\\3&11583659&0&00";

// Joins byte pairs into UTF-16 units, low byte first: 50 00 becomes 'P'. Terminators stay in the
// result, so callers must strip or expect them, and an odd last byte is dropped.
std::u16string Text(const std::vector<uint8_t>& bytes) {
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        s.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return s;
}

// Replaces the whole device list with three crafted entries: a PCI modem with description and
// hardware IDs, a root device with a description alone, and a USB device without values. The key
// is deleted before and after each test, so no entry carries over.
class SetupApi : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::reg::DeleteKey(kEnum);
        const std::string modem = std::string(kEnum) + "\\" + kModem;
        // The registry form of an indirect string: a reference into an INF, a semicolon, then the
        // text to show. Members() must find the device by the part after the semicolon.
        plat::reg::SetString(modem, "DeviceDesc", "@oem3.inf,%modem.desc%;Tarvell PCI Express Modem");
        plat::reg::SetMultiString(
            modem, "HardwareID", {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01", "PCI\\VEN_1F5E&DEV_0A11"});
        plat::reg::SetString(std::string(kEnum) + "\\ROOT\\SYSTEM\\0000", "DeviceDesc", "Root bus");
        // A key without values, to show that such a device is still listed but its properties
        // cannot be read.
        plat::reg::CreateKey(std::string(kEnum) + "\\USB\\VID_3E11&PID_1011\\90abcdef");
    }
    void TearDown() override {
        // Drops the test's status callback so that it does not answer for the next test.
        plat::setupapi::SetStatusQuery({});
        plat::reg::DeleteKey(kEnum);
    }

    // The members' property, read with a size probe first.
    static std::optional<std::vector<uint8_t>> Property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property,
                                                        DWORD* type) {
        // The first call passes no buffer and must fail with ERROR_INSUFFICIENT_BUFFER, leaving
        // the needed size in required. Another error means the property cannot be read and gives
        // nullopt without a test failure, as for the USB device's description. Success on the
        // probe, or failure with the announced size, is reported as a test failure.
        DWORD required = 0;
        if (SetupDiGetDeviceRegistryPropertyW(set, data, property, type, nullptr, 0, &required)) {
            ADD_FAILURE() << "an empty buffer was enough";
            return std::nullopt;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        std::vector<uint8_t> buffer(required);
        if (!SetupDiGetDeviceRegistryPropertyW(set, data, property, type, buffer.data(), required,
                                               &required)) {
            ADD_FAILURE() << "the announced size was not enough";
            return std::nullopt;
        }
        return buffer;
    }

    // Every member by its description (or "<none>").
    std::map<std::u16string, SP_DEVINFO_DATA> Members(HDEVINFO set) {
        // Keyed by description, so devices sharing one would collapse into a single entry. The
        // size is therefore a device count just while the descriptions differ, as the three in
        // SetUp do.
        std::map<std::u16string, SP_DEVINFO_DATA> out;
        for (DWORD i = 0;; ++i) {
            SP_DEVINFO_DATA data{};
            // SetupAPI checks cbSize to recognise the structure version, so it has to be set
            // before the call.
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInfo(set, i, &data)) {
                // Running off the end is the normal way out of this loop, and it must be reported
                // as such and not as another error.
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                break;
            }
            DWORD type = 0;
            auto desc = Property(set, &data, SPDRP_DEVICEDESC, &type);
            std::u16string name = desc ? Text(*desc) : u"<none>";
            // The property's data includes the string's terminator. It is removed so that the keys
            // compare equal to plain literals.
            if (!name.empty() && name.back() == 0) {
                name.pop_back();
            }
            out[name] = data;
        }
        return out;
    }
};

TEST_F(SetupApi, ListsRecordedDevicesWithDescriptionsHardwareIdsAndPower) {
    // Gives a status for the modem alone. The other two get nullopt and still appear in the
    // DIGCF_PRESENT list below, so an unknown status counts as present.
    plat::setupapi::SetStatusQuery([](const std::string& id) -> std::optional<plat::setupapi::DeviceStatus> {
        if (id == kModem) {
            return plat::setupapi::DeviceStatus{true, PowerDeviceD3};
        }
        return std::nullopt;
    });
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    auto members = Members(set);
    ASSERT_EQ(members.size(), 3u);
    ASSERT_TRUE(members.count(u"Tarvell PCI Express Modem"));  // the indirect string shows its text
    EXPECT_TRUE(members.count(u"Root bus"));
    EXPECT_TRUE(members.count(u"<none>"));

    SP_DEVINFO_DATA modem = members[u"Tarvell PCI Express Modem"];
    DWORD type = 0;
    auto ids = Property(set, &modem, SPDRP_HARDWAREID, &type);
    ASSERT_TRUE(ids);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The explicit length is needed because the text contains NULs: 44 characters and a NUL, 21
    // and a NUL, then the NUL that closes the list, 68 in all.
    EXPECT_EQ(
        Text(*ids),
        std::u16string(u"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\0PCI\\VEN_1F5E&DEV_0A11\0\0", 68));

    CM_POWER_DATA power{};
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &modem, SPDRP_DEVICE_POWER_DATA, &type,
                                                  reinterpret_cast<PBYTE>(&power), sizeof(power), &required));
    // Size of CM_POWER_DATA: six 4-byte fields, seven 4-byte entries of the power state mapping
    // and one last 4-byte field, 24 + 28 + 4 = 56.
    EXPECT_EQ(required, 56u);
    EXPECT_EQ(power.PD_Size, 56u);
    EXPECT_EQ(power.PD_MostRecentPowerState, PowerDeviceD3);

    // The USB entry has no HardwareID value. A missing property is ERROR_INVALID_DATA, distinct
    // from the ERROR_INVALID_PARAMETER that an unknown property code gives.
    SP_DEVINFO_DATA bare = members[u"<none>"];
    BYTE buffer[16];
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &bare, SPDRP_HARDWAREID, &type, buffer,
                                                   sizeof(buffer), &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApi, PresentOnlyLeavesOutWhatTheMachineReportsAbsent) {
    plat::setupapi::SetStatusQuery([](const std::string& id) -> std::optional<plat::setupapi::DeviceStatus> {
        // Here each device gets a status, and the modem's says it is absent. It must drop out of
        // the present-only list and stay in the full one.
        return plat::setupapi::DeviceStatus{id != kModem, PowerDeviceD0};
    });
    HDEVINFO present = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    EXPECT_EQ(Members(present).count(u"Tarvell PCI Express Modem"), 0u);
    HDEVINFO all = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    EXPECT_EQ(Members(all).count(u"Tarvell PCI Express Modem"), 1u);
    // The enumerator name is given in lower case while the key is "PCI", so the match must ignore
    // case. It leaves just the modem out of the three devices.
    HDEVINFO pci = SetupDiGetClassDevsW(nullptr, u"pci", nullptr, DIGCF_ALLCLASSES);
    EXPECT_EQ(Members(pci).size(), 1u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(present));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(all));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(pci));
}

TEST_F(SetupApi, BadHandlesSizesAndFlagsAreRefused) {
    // Without a class GUID the call needs DIGCF_ALLCLASSES to know what to list.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);

    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA data{};
    // Any size other than the structure's own must be refused before the structure is filled in.
    data.cbSize = sizeof(data) - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    DWORD type = 0;
    BYTE small[4];
    DWORD required = 0;
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set, &data, 0x7777, &type, small, sizeof(small), &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A copy of a valid member with its Reserved field changed. The size is still right, so the
    // refusal has to come from checking that field against the set.
    SP_DEVINFO_DATA forged = data;
    forged.Reserved = 99;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &forged, SPDRP_DEVICEDESC, &type, small,
                                                   sizeof(small), &required));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The handle is dead after the first destroy. A second destroy and an enumeration must both
    // fail cleanly with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Follows one adapter through its life: no data before the modem is attached, down once its
// interface is up, dormant in low power, and no data again after it is detached.
TEST(IpHelper, WwanAdapterWithItsSizeProbeWhileTheFunctionIsUp) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_NO_DATA));

    mbntest::Modem modem;
    plat::mbn::DeviceOptions options;
    options.friendly_name = u"Cellular";
    const std::string id = plat::mbn::AttachDevice(modem.channel, options);
    // Attaching does not make the adapter visible at once, so the test waits for the interface
    // before it asks for the size.
    ASSERT_TRUE(plat::mbn::WaitInterfaceUp(id, mbntest::kLongMs));

    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
    // Allocates 64-bit words so that the structure, which holds pointers, is aligned. Adding 7
    // rounds up: 449 bytes would need 57 words.
    std::vector<uint64_t> block((size + 7) / 8);
    auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.data());
    // One byte too few must be refused, and the variable must come back holding the full size.
    ULONG short_size = size - 1;
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_MULTICAST, nullptr, list, &short_size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(short_size, size);
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_MULTICAST, nullptr, list, &size),
              static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(list->IfType, static_cast<IFTYPE>(IF_TYPE_WWANPP));
    EXPECT_EQ(std::string(list->AdapterName), id);
    // The adapter is listed as down and without a unicast address, as the test opens no
    // connection.
    EXPECT_EQ(list->OperStatus, IfOperStatusDown);
    EXPECT_EQ(std::u16string(list->FriendlyName), u"Cellular");
    EXPECT_EQ(list->FirstUnicastAddress, nullptr);
    EXPECT_EQ(list->Next, nullptr);
    // An address family that does not exist is refused even though the buffer is large enough.
    EXPECT_EQ(GetAdaptersAddresses(12345, 0, nullptr, list, &size),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));

    // Low power keeps the adapter in the list and changes its state to dormant.
    ASSERT_TRUE(plat::mbn::SetLowPower(id, true));
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(list->OperStatus, IfOperStatusDormant);

    ASSERT_TRUE(plat::mbn::DetachDevice(id));
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_NO_DATA));
    plat::com::WaitMtaIdle();
}

// ---- SMBIOS -------------------------------------------------------------------------------------------

struct Structure {
    uint8_t type;
    // Counts the four header bytes and the fields after them, but not the strings that follow.
    uint8_t length;
    // Starts with the header, so offsets from the SMBIOS specification index it directly.
    std::vector<uint8_t> formatted;
    // Strings in table order. Fields refer to them by numbers starting at 1, so number n is
    // texts[n - 1].
    std::vector<std::string> texts;
    // True if the two NULs that close a structure were found before the table ended.
    bool terminated;
};

// Walks a raw table as a careful reader does; every bound is the size returned.
std::vector<Structure> Walk(const std::vector<uint8_t>& raw) {
    std::vector<Structure> out;
    // The table begins with an 8-byte header whose last four bytes hold the length of what
    // follows. Anything shorter cannot be parsed.
    if (raw.size() < 8) {
        return out;
    }
    uint32_t length = 0;
    std::memcpy(&length, &raw[4], 4);
    EXPECT_EQ(length, raw.size() - 8);
    size_t at = 8;
    while (at + 4 <= raw.size()) {
        Structure s{raw[at], raw[at + 1], {}, {}, false};
        // A length under 4 would not even cover the structure's own header, and one past the end
        // would read outside the table. The walk stops at either.
        if (s.length < 4 || at + s.length > raw.size()) {
            break;
        }
        s.formatted.assign(raw.begin() + static_cast<long>(at),
                           raw.begin() + static_cast<long>(at + s.length));
        size_t p = at + s.length;
        std::string text;
        while (p < raw.size()) {
            // Two NULs in a row end the strings. For "AB", NUL, "C", NUL, NUL the first NUL stores
            // "AB", and the pair stores "C" and closes the structure. A structure without strings
            // has just the pair, so an empty text is not stored.
            if (raw[p] == 0 && p + 1 < raw.size() && raw[p + 1] == 0) {
                if (!text.empty()) {
                    s.texts.push_back(text);
                }
                s.terminated = true;
                p += 2;
                break;
            }
            if (raw[p] == 0) {
                s.texts.push_back(text);
                text.clear();
            } else {
                text.push_back(static_cast<char>(raw[p]));
            }
            ++p;
        }
        // The table ended inside a string. What was read is kept, so a caller can still see the
        // text.
        if (!s.terminated && !text.empty()) {
            s.texts.push_back(text);
        }
        out.push_back(s);
        at = p;
        // Without the closing pair there is no known start for a next structure, so an
        // unterminated one is the last in the result.
        if (!s.terminated) {
            break;
        }
    }
    return out;
}

std::vector<uint8_t> ReadTable() {
    // With no buffer the call returns the size needed and sets ERROR_INSUFFICIENT_BUFFER; a return
    // of 0 means there is no table. The second call must then return the number of bytes copied,
    // which is the same size.
    const UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
    if (size == 0) {
        return {};
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> raw(size);
    EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, raw.data(), size), size);
    return raw;
}

// Returns the first structure of the type, or null. The pointer goes into the caller's list, so it
// is valid just as long as that list is neither destroyed nor reassigned.
const Structure* Find(const std::vector<Structure>& list, uint8_t type) {
    for (const auto& s : list) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

// Describes the simulated firmware through registry values, starting from a deleted key so that
// settings a test leaves out take their defaults. TearDown also removes a raw table override,
// which is held outside the key.
class Smbios : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::reg::DeleteKey(plat::firmware::kSmbiosKey);
        plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemManufacturer", "Simulated PC Maker");
        plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemVersion", "ThinBook 14 G5");
        plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemFamily", "ThinBook");
    }
    void TearDown() override {
        plat::firmware::SetRawSmbios(std::nullopt);
        plat::reg::DeleteKey(plat::firmware::kSmbiosKey);
    }
};

TEST_F(Smbios, SystemInformationCarriesVersionAndFamilyTexts) {
    auto list = Walk(ReadTable());
    // Three structures: type 0 first, type 1 with the system's texts, and type 127, which marks
    // the end of the table.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front().type, 0);
    EXPECT_EQ(list.back().type, 127);
    const Structure* system = Find(list, 1);
    ASSERT_NE(system, nullptr);
    // 27 bytes is the shortest length that includes the family field at offset 0x1A, which is 26.
    ASSERT_EQ(system->length, 27);
    // String number 0 means no string. Ruling it out here keeps the subtraction on the next line
    // from going below index 0.
    ASSERT_GE(system->formatted[6], 1);
    EXPECT_EQ(system->texts.at(system->formatted[6] - 1), "ThinBook 14 G5");
    ASSERT_GE(system->formatted[0x1A], 1);
    EXPECT_EQ(system->texts.at(system->formatted[0x1A] - 1), "ThinBook");
    EXPECT_EQ(Find(list, 133), nullptr);  // no marker configured
}

TEST_F(Smbios, ShortSystemInformationHasNoFamilyField) {
    // 25 bytes end at offset 0x18, before the family field at 0x1A.
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "SystemInfoLength", 25);
    auto list = Walk(ReadTable());
    const Structure* system = Find(list, 1);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->length, 25);
    // Compares whole strings, so "ThinBook 14 G5" does not count. The family text must be gone
    // from the strings, not just its field.
    EXPECT_EQ(std::count(system->texts.begin(), system->texts.end(), "ThinBook"), 0);
    // A configured length of 0 leaves the type 1 structure out of the table.
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "SystemInfoLength", 0);
    EXPECT_EQ(Find(Walk(ReadTable()), 1), nullptr);
}

TEST_F(Smbios, OemStructureCarriesTheMarkerAfterItsFormattedByte) {
    plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", "MARKER-14CHARS");
    auto list = Walk(ReadTable());
    const Structure* oem = Find(list, 133);
    ASSERT_NE(oem, nullptr);
    // Four header bytes and one more, which holds the number of the marker string: 1, the first.
    EXPECT_EQ(oem->length, 5);
    EXPECT_EQ(oem->formatted[4], 1);
    ASSERT_EQ(oem->texts.size(), 1u);
    EXPECT_EQ(oem->texts[0], "MARKER-14CHARS");
    EXPECT_TRUE(oem->terminated);
    EXPECT_EQ(list.back().type, 127);

    plat::reg::SetDword(plat::firmware::kSmbiosKey, "OemLength", 6);
    // Assigning the new list invalidates the old pointer, so the structure is looked up again.
    list = Walk(ReadTable());
    oem = Find(list, 133);
    ASSERT_NE(oem, nullptr);
    EXPECT_EQ(oem->length, 6);
}

// The malformed variant leaves out the closing NULs and whatever would follow, so the table ends
// with type 133 and not with the usual type 127.
TEST_F(Smbios, MalformedOemStructureRunsToTheEndOfTheTable) {
    plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", "MARKER-14CHARS");
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "OemMalformed", 1);
    const std::vector<uint8_t> raw = ReadTable();
    auto list = Walk(raw);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().type, 133);
    EXPECT_FALSE(list.back().terminated);
    EXPECT_EQ(raw.back(), 'S');  // the text's last character ends the table
}

TEST_F(Smbios, AbsentTableRawOverrideAndOtherProviders) {
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "Absent", 1);
    // Clears the last error, so the code checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // The smallest consistent table for this purpose: bytes 4 to 7 hold the length 2 in
    // little-endian order, and two bytes follow. It is returned although "Absent" is still set, so
    // the override comes first.
    const std::vector<uint8_t> crafted = {0, 3, 2, 0, 2, 0, 0, 0, 0x85, 0x05};
    plat::firmware::SetRawSmbios(crafted);
    EXPECT_EQ(ReadTable(), crafted);
    // The fill value shows whether a buffer that is too short was touched. The call still returns
    // the full size needed, 10.
    std::vector<uint8_t> small(4, 0xEE);
    EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, small.data(), 4), crafted.size());
    EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));  // nothing copied into a short buffer

    // Just the provider changes here, so an unsupported one is told apart from an absent table by
    // its error code.
    EXPECT_EQ(GetSystemFirmwareTable(kAcpi, 0, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

}  // namespace
