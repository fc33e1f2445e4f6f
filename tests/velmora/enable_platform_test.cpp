// Platform checks: the SMBIOS system texts and the FCC-mode marker on crafted tables (short, long,
// malformed, marker variants), the modem's IDs from the device list, and the supported-platform
// decision over the table, the product-line words and letter case.
#include <algorithm>

#include "enable_support.h"
#include "module_identity.h"
#include "plat/firmware.h"
#include "plat/setupapi.h"
#include "platform_checks.h"

namespace {

using enabletest::EnableTest;

// Root under which Modem and OtherDevices write their device keys.
const std::string kEnum = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum";
const char* kModemHwid = "PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01";

// A raw SMBIOS table: the 8-byte header and the structures given, each a formatted part and its
// string area (texts and the closing NUL added here unless `raw_area` is set).
struct Structure {
    std::vector<uint8_t> formatted;  // type, length (filled in), handle and fields
    std::vector<std::string> texts;
    bool raw_area = false;  // `texts[0]` is the whole area, taken as it stands
};

// Joins the structures into one body and writes its length, low byte first, into header bytes 4 to
// 7. `lengthAdjust` shifts only that number and not the data, so a header can disagree with what
// follows it: Bios and a 27-byte SystemInfo with the usual texts make 32 + 46 = 78 bytes, and an
// adjustment of 4096 writes 4174.
std::vector<uint8_t> Table(const std::vector<Structure>& structures, int32_t lengthAdjust = 0) {
    std::vector<uint8_t> body;
    for (const Structure& s : structures) {
        std::vector<uint8_t> f = s.formatted;
        // The length byte is overwritten with the real size whatever the case put there, so a
        // false length has to be patched into the finished table. A part shorter than two bytes
        // has no such byte to fill.
        if (f.size() >= 2) {
            f[1] = static_cast<uint8_t>(f.size());
        }
        body.insert(body.end(), f.begin(), f.end());
        if (s.raw_area) {
            body.insert(body.end(), s.texts[0].begin(), s.texts[0].end());
            continue;
        }
        for (const std::string& t : s.texts) {
            body.insert(body.end(), t.begin(), t.end());
            body.push_back(0);
        }
        // A string area without texts still takes two NULs, one here and one below. With texts,
        // the last text's own NUL and the one below form the pair.
        if (s.texts.empty()) {
            body.push_back(0);
        }
        body.push_back(0);
    }
    uint32_t length = static_cast<uint32_t>(static_cast<int64_t>(body.size()) + lengthAdjust);
    std::vector<uint8_t> raw = {
        0, 3, 2, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    raw.insert(raw.end(), body.begin(), body.end());
    return raw;
}

// A system-information structure of the given formatted length, Version text 1 and Family text 2.
Structure SystemInfo(size_t length, const std::string& version, const std::string& family) {
    // `length` must be at least 5, since the type and manufacturer bytes are written without a
    // check. Both texts are stored at every length, so a case can have a text in the string area
    // that no field points to.
    Structure s;
    s.formatted.assign(length, 0);
    s.formatted[0] = 1;
    s.formatted[4] = 0;  // manufacturer: none
    if (length > 6) {
        s.formatted[6] = 1;
    }
    // The family number sits at offset 26, so 27 is the shortest length that has it.
    if (length > 0x1A) {
        s.formatted[0x1A] = 2;
    }
    s.texts = {version, family};
    return s;
}

// Placed ahead of the structure under test, it makes the reader step over one of another type. It
// takes 32 bytes in a table: 10 formatted, 15 and 6 for the texts with their NULs, and the closing
// NUL.
Structure Bios() {
    Structure s;
    s.formatted = {0, 0, 0, 0, 1, 2, 0, 0xF0, 3, 0x0F};
    s.texts = {"Simulated BIOS", "1.0.0"};
    return s;
}

// The number of the only text is held at offset 4, so the default of five bytes is the shortest
// part that can refer to it.
Structure Oem(const std::string& text, size_t length = 5) {
    Structure s;
    s.formatted.assign(length, 0);
    s.formatted[0] = 133;
    if (length > 4) {
        s.formatted[4] = 1;
    }
    s.texts = {text};
    return s;
}

// Without texts it takes 6 bytes in a table, the 4 formatted ones and two NULs; the cut cases
// count on that.
Structure End() {
    Structure s;
    s.formatted = {127, 4, 0, 0};
    return s;
}

class PlatformChecksTest : public EnableTest {
  protected:
    // The raw table and the status query are held outside the fixture object and could carry over
    // into the next test, so both are put back before the base class cleans up.
    void TearDown() override {
        plat::firmware::SetRawSmbios(std::nullopt);
        plat::setupapi::SetStatusQuery({});
        EnableTest::TearDown();
    }
    // The key path stays fixed while the first hardware ID varies, so a case can give the modem a
    // malformed or lower-case ID without moving the device. The second ID is the shorter form
    // without a subsystem field.
    static void Modem(const std::string& hwid, const std::string& description = "Tarvell PCI Express Modem") {
        const std::string key = kEnum + "\\PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\\3&11583659&0&00";
        plat::reg::SetString(key, "DeviceDesc", description);
        plat::reg::SetMultiString(key, "HardwareID", {hwid, "PCI\\VEN_1F5E&DEV_0A11"});
    }
    // Neither device may be taken for the modem. The second shares the first word of the modem's
    // description, so a search for that word alone would wrongly find it.
    static void OtherDevices() {
        plat::reg::SetString(kEnum + "\\ROOT\\SYSTEM\\0000", "DeviceDesc", "Root bus");
        plat::reg::SetMultiString(kEnum + "\\ROOT\\SYSTEM\\0000", "HardwareID", {"ROOT\\SYSTEM"});
        plat::reg::SetString(kEnum + "\\USB\\VID_3E11&PID_1011\\90abcdef", "DeviceDesc",
                             "Tarvell UDE Client");
    }
    static void Smbios(const std::string& version, const std::string& family = "Lumeo") {
        plat::firmware::SetRawSmbios(Table({Bios(), SystemInfo(27, version, family), End()}));
    }
    static bool DebugHas(const std::string& text) {
        for (const std::string& line : plat::um::DebugOutput()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// The upper 16 bits of a packed ID are the device ID: 0x0A114011 shifted right by 16 gives 0x0A11.
// The row count is fixed as well, so adding or dropping a platform means changing the 27 here.
TEST_F(PlatformChecksTest, TheTableHasItsRowsAndTheModelsOfTheModule) {
    ASSERT_EQ(SupportPlatformTable.size(), 27u);
    for (const PlatformEntry& row : SupportPlatformTable) {
        EXPECT_FALSE(row.name.empty());
        ASSERT_FALSE(row.ids.empty()) << row.name;
        for (uint32_t id : row.ids) {
            uint16_t device = static_cast<uint16_t>(id >> 16);
            EXPECT_TRUE(device == module_identity::kPciDeviceIdModel1 ||
                        device == module_identity::kPciDeviceIdModel2);
        }
    }
}

// `version` and `family` are the texts expected back, empty where the field is absent or must not
// be followed.
struct SystemInfoCase {
    const char* name;
    std::vector<uint8_t> raw;
    std::string version;
    std::string family;
};

// Cases print as their names in test listings.
void PrintTo(const SystemInfoCase& c, std::ostream* os) {
    *os << c.name;
}

class SystemInfoTest : public PlatformChecksTest, public ::testing::WithParamInterface<SystemInfoCase> {};

TEST_P(SystemInfoTest, ReadsTheTextsInsideTheTable) {
    plat::firmware::SetRawSmbios(GetParam().raw);
    // Filled beforehand so that a reader that gives up early without clearing its output fails the
    // cases that expect empty texts.
    SmbiosSystemInfo info{"stale", "stale"};
    ReadSmbiosSystemInfo(&info);
    EXPECT_EQ(info.version, GetParam().version);
    EXPECT_EQ(info.family, GetParam().family);
}

std::vector<SystemInfoCase> SystemInfoCases() {
    std::vector<SystemInfoCase> cases;
    cases.push_back(
        {"Full", Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo"), End()}), "Lumeo 14 G2", "Lumeo"});
    // Lengths 25 and 24 mark the boundary for the version: at 25 it is read and only the family is
    // missing, while at 24 nothing is read, although the version's own byte at offset 6 is present
    // in both.
    cases.push_back(
        {"NoFamilyField", Table({SystemInfo(25, "Lumeo 14 G2", "Lumeo"), End()}), "Lumeo 14 G2", ""});
    // Length 26 ends right before the family byte: the byte after it is the string area's first.
    Structure cut = SystemInfo(26, "\x02", "Lumeo");
    // The version text is the single character 2, so reading offset 26 regardless would give text
    // number 2 and return "Lumeo" as the family instead of an empty text.
    cases.push_back({"FamilyFieldPastTheFormattedPart", Table({cut, End()}), "\x02", ""});
    cases.push_back(
        {"TooShortForTheVersion", Table({SystemInfo(24, "Lumeo 14 G2", "Lumeo"), End()}), "", ""});
    // Number 0 means that no text is given, and 9 points past the two texts present; both must
    // come back empty.
    Structure zero = SystemInfo(27, "Lumeo 14 G2", "Lumeo");
    zero.formatted[6] = 0;
    zero.formatted[0x1A] = 9;  // beyond the texts present
    cases.push_back({"NumberZeroAndNumberBeyond", Table({zero, End()}), "", ""});
    // The header length matches the data here, 10 formatted bytes and 14 characters, so only the
    // end of the table can stop the search for the closing NULs.
    Structure unterminated = Bios();
    unterminated.raw_area = true;
    unterminated.texts = {"Simulated BIOS"};  // no closing pair: runs to the table's end
    cases.push_back({"UnterminatedStringArea", Table({unterminated}), "", ""});
    // The false length goes in after Table has run, because Table would overwrite it. Index 8 + 1
    // skips the table header and the first structure's type byte. The sound structure behind it
    // must stay unread, since a length below the 4-byte structure header gives no reliable step to
    // the next one.
    std::vector<uint8_t> raw = Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo")});
    raw[8 + 1] = 2;  // the first structure claims a formatted length of 2
    cases.push_back({"FormattedLengthBelowFour", raw, "", ""});
    // The header claims 4174 bytes where 78 follow. The reader has to keep to the bytes it really
    // holds, and still finds the texts there.
    cases.push_back({"LengthBeyondTheData", Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo")}, 4096),
                     "Lumeo 14 G2", "Lumeo"});
    // Of the 84 body bytes 64 remain. Bios takes the first 32, which leaves the system structure
    // its 27 formatted bytes and the first 5 characters of the version, with no NUL after them.
    std::vector<uint8_t> cutTable = Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo"), End()});
    cutTable.resize(cutTable.size() - 20);  // the header still names the whole length
    cases.push_back({"DataCutInsideTheStructure", cutTable, "", ""});
    cases.push_back({"HeaderOnly", std::vector<uint8_t>{0, 3, 2, 0, 0, 0, 0, 0}, "", ""});
    cases.push_back({"LessThanAHeader", std::vector<uint8_t>{0, 3, 2}, "", ""});
    return cases;
}

// GoogleTest requires the names made here to be unique within the suite and to consist of letters,
// digits and underscores, which binds the `name` of each new case.
INSTANTIATE_TEST_SUITE_P(Tables, SystemInfoTest, ::testing::ValuesIn(SystemInfoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct MarkerCase {
    const char* name;
    std::vector<uint8_t> raw;
    bool marked;
};

// Cases print as their names in test listings.
void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkerTest : public PlatformChecksTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, FindsTheMarkerOnlyInTheFirstOemStructure) {
    plat::firmware::SetRawSmbios(GetParam().raw);
    // Cleared first so that the line looked for below can only come from this call. The check
    // works both ways: an unmarked table must also leave the line out.
    plat::um::ClearDebugOutput();
    EXPECT_EQ(GetIsFccMode(), GetParam().marked);
    EXPECT_EQ(DebugHas("Authentica  TRUE"), GetParam().marked);
}

// The table without its last `bytes` bytes; the header still names the whole length.
std::vector<uint8_t> Cut(std::vector<uint8_t> raw, size_t bytes) {
    // `bytes` must not exceed the size, as the unsigned subtraction would wrap. The cut of 10 used
    // below removes the 6 bytes of the end structure, the two NULs of the OEM string area and the
    // last two characters of the marker.
    raw.resize(raw.size() - bytes);
    return raw;
}

// The comparison ignores letter case but wants the whole text, so one character less or more
// fails. The formatted length must be exactly 5, and a first OEM structure with another text ends
// the search even when a marked one follows.
std::vector<MarkerCase> MarkerCases() {
    const std::string marker = module_identity::kFccMarkerText;
    std::string lower = marker;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(tolower(c)); });
    // As the last structure of its table, this leaves the marker complete but without a NUL before
    // the data ends, which must not count as a match.
    Structure unterminated = Oem(marker);
    unterminated.raw_area = true;
    unterminated.texts = {marker};
    return {
        {"Marked", Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo"), Oem(marker), End()}), true},
        {"OtherCapitals", Table({Bios(), Oem(lower), End()}), true},
        {"ThirteenCharacters", Table({Bios(), Oem(marker.substr(0, 13)), End()}), false},
        {"FifteenCharacters", Table({Bios(), Oem(marker + "X"), End()}), false},
        {"OtherText", Table({Bios(), Oem("TVL-XXX-MARK01"), End()}), false},
        {"FormattedLengthSix", Table({Bios(), Oem(marker, 6), End()}), false},
        {"NoOemStructure", Table({Bios(), SystemInfo(27, "Lumeo 14 G2", "Lumeo"), End()}), false},
        {"OnlyTheFirstCounts", Table({Bios(), Oem("SOMETHING-ELSE"), Oem(marker), End()}), false},
        {"UnterminatedText", Table({Bios(), unterminated}), false},
        {"CutInsideTheOemStructure", Cut(Table({Bios(), Oem(marker), End()}), 10), false},
        {"Empty", std::vector<uint8_t>{}, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Tables, MarkerTest, ::testing::ValuesIn(MarkerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// No raw table is set here, so the marker has to come from the values under the settings key. They
// are read again on each call, as the answer changes without a reset in between.
TEST_F(PlatformChecksTest, TheMarkerFromTheMachineSettingsIsFound) {
    plat::reg::SetString(plat::firmware::kSmbiosKey, "SystemVersion", "Lumeo 14 G2");
    plat::reg::SetString(plat::firmware::kSmbiosKey, "OemMarker", module_identity::kFccMarkerText);
    EXPECT_TRUE(GetIsFccMode());
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "OemMalformed", 1);
    EXPECT_FALSE(GetIsFccMode());
    plat::reg::SetDword(plat::firmware::kSmbiosKey, "Absent", 1);
    EXPECT_FALSE(GetIsFccMode());
}

// `device` and `subsystem` are the expected outputs, empty when `found` is false.
struct HwidCase {
    const char* hwid;
    bool found;
    const char* device;
    const char* subsystem;
};

TEST_F(PlatformChecksTest, SlicesTheDeviceAndSubsystemIdsOutOfTheHardwareId) {
    // Field names match in either case and the digits come back in capitals, so "0a12" gives
    // "0A12". Only the first four subsystem digits are taken, which makes 40111F5E into 4011. Four
    // digits are enough and three are not, and if one field is missing, neither output is filled.
    const HwidCase cases[] = {
        {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01", true, "0A11", "4011"},
        {"pci\\ven_1f5e&dev_0a12&subsys_40121f5e&rev_01", true, "0A12", "4012"},
        {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_4011", true, "0A11", "4011"},
        {"PCI\\VEN_1F5E&DEV_0A11&SUBSYS_401", false, "", ""},
        {"PCI\\VEN_1F5E&DEV_0A11", false, "", ""},
        {"PCI\\VEN_1F5E&SUBSYS_40111F5E", false, "", ""},
        {"", false, "", ""},
    };
    for (const HwidCase& k : cases) {
        std::string device;
        std::string subsystem;
        EXPECT_EQ(GetDeviceIDSubSystemID(k.hwid, &device, &subsystem), k.found) << k.hwid;
        EXPECT_EQ(device, k.device) << k.hwid;
        EXPECT_EQ(subsystem, k.subsystem) << k.hwid;
    }
}

// A return of 0 means found and 3 means that the list ended without a modem. Error 259 in the log
// is what SetupDiEnumDeviceInfo reports past the last device.
TEST_F(PlatformChecksTest, FindsTheModemByItsDescriptionAmongTheDevices) {
    OtherDevices();
    std::string hwid;
    EXPECT_EQ(GetTarvellHwid(&hwid), 3);
    EXPECT_TRUE(m_log->Has("SetupDiEnumDeviceInfo return : 0 ,error code: 259"));
    Modem(kModemHwid);
    EXPECT_EQ(GetTarvellHwid(&hwid), 0);
    EXPECT_EQ(hwid, kModemHwid);
    EXPECT_TRUE(m_log->Has(std::string("Tarvell WWAN Card Hwid:") + kModemHwid + " , power state = 1"));
    // A modem that is not present is not in the list.
    plat::setupapi::SetStatusQuery([](const std::string& id) -> std::optional<plat::setupapi::DeviceStatus> {
        // `rfind` with position 0 is a test for the prefix, so only devices on the PCI bus are
        // reported as not present. The registry entry of the modem stays, which shows that
        // presence and not the key decides.
        if (id.rfind("PCI\\", 0) == 0) {
            return plat::setupapi::DeviceStatus{false, 4};
        }
        return std::nullopt;
    });
    EXPECT_EQ(GetTarvellHwid(&hwid), 3);
}

struct VerifyCase {
    const char* name;
    std::string version;
    std::string family;
    std::string hwid;  // empty: no modem in the device list
    bool supported;
};

// Cases print as their names in test listings.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyPlatformTest : public PlatformChecksTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyPlatformTest, DecidesOnThePlatformAndTheModem) {
    const VerifyCase& k = GetParam();
    OtherDevices();
    // An empty ID leaves only the other devices in the list, which differs from a modem whose ID
    // lacks a field.
    if (!k.hwid.empty()) {
        Modem(k.hwid);
    }
    Smbios(k.version, k.family);
    EXPECT_EQ(VerifyPlatform(), k.supported);
}

// The ID pair must belong to the matched row: 0A11/4011 passes on "Lumeo 14 G2" but not on G3,
// which wants 0A12/4012. Row names ignore letter case, while product-line words accept only
// certain spellings, so "ORSEL" passes and "brivanta" does not. Such a word opens the IDs of every
// row, yet 4999 still fails because no row lists it. A version as short as "G2" is replaced by the
// family text.
INSTANTIATE_TEST_SUITE_P(
    Platforms, VerifyPlatformTest,
    ::testing::Values(
        VerifyCase{"ListedPair", "Lumeo 14 G2", "Lumeo", kModemHwid, true},
        VerifyCase{"NameInOtherCapitals", "LUMEO 14 g2", "Lumeo", kModemHwid, true},
        VerifyCase{"OtherModelOnThatPlatform", "Lumeo 14 G3", "Lumeo", kModemHwid, false},
        VerifyCase{"SecondModel", "Lumeo 14 G3", "Lumeo", "PCI\\VEN_1F5E&DEV_0A12&SUBSYS_40121F5E&REV_01",
                   true},
        VerifyCase{"UnlistedPlatform", "Unknown Laptop 9", "Unknown", kModemHwid, false},
        VerifyCase{"ProductLineWordMatchesEveryRow", "Brivanta Pro X", "Brivanta", kModemHwid, true},
        VerifyCase{"ProductLineWordInOtherCapitalisation", "ORSEL Book 5", "", kModemHwid, true},
        VerifyCase{"ProductLineWordsAreCaseSensitive", "brivanta pro x", "", kModemHwid, false},
        VerifyCase{"ProductLineWordWithAnUnlistedModel", "Brivanta Pro X", "",
                   "PCI\\VEN_1F5E&DEV_0A11&SUBSYS_4999&REV_01", false},
        VerifyCase{"ShortVersionFallsBackToFamily", "G2", "Lumeo 16 G2", kModemHwid, true},
        VerifyCase{"LowerCaseHardwareId", "Lumeo 14 G2", "", "pci\\ven_1f5e&dev_0a11&subsys_40111f5e&rev_01",
                   true},
        VerifyCase{"SubsystemFieldOfEightDigits", "Lumeo 14 G1", "", "PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E",
                   true},
        VerifyCase{"NonHexadecimalId", "Lumeo 14 G2", "", "PCI\\VEN_1F5E&DEV_0A1G&SUBSYS_40111F5E", false},
        VerifyCase{"NoSubsystemField", "Lumeo 14 G2", "", "PCI\\VEN_1F5E&DEV_0A11", false},
        VerifyCase{"NoModem", "Lumeo 14 G2", "Lumeo", "", false},
        VerifyCase{"NoSystemInformation", "", "", kModemHwid, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The IDs are logged as numbers in lower-case hexadecimal without leading zeros, so the device
// field 0A11 appears as a11.
TEST_F(PlatformChecksTest, LogsThePlatformAndTheIds) {
    Modem(kModemHwid);
    Smbios("Lumeo 14 G2");
    EXPECT_TRUE(VerifyPlatform());
    EXPECT_TRUE(m_log->Has("SMBIOS system version = Lumeo 14 G2"));
    EXPECT_TRUE(m_log->Has("SMBIOS system version = Lumeo 14 G2, devid = a11, ssid = 4011"));
    EXPECT_TRUE(m_log->Has("h : - IsSupportModem"));
    EXPECT_TRUE(m_log->Has("h : - VerifyPlatform"));
}

}  // namespace
