// The INF reader: substitution, decorated models and hardware-ID matching, AddReg, AddService, and
// clear errors on malformed text.
#include <gtest/gtest.h>

#include "plat/inf.h"
#include "plat/registry.h"
#include "plat/strings.h"

namespace {

using namespace plat;
using namespace plat::inf;

// The tests count on this exact text: two models for NTamd64, five AddReg entries over two
// sections and one service. The NTx86 section offers the same hardware ID with another install
// section, so choosing the wrong decoration shows up as Wrong_Install.
constexpr const char* kDeviceInf = R"(; a device INF in the shape the drivers use
[Version]
Signature   = "$WINDOWS NT$"
Class       = System
Provider    = %Mfg%

[Manufacturer]
%Mfg% = Tarvell, NTx86, NTamd64.10.0, NT

[Tarvell.NTx86]
%Wrong% = Wrong_Install, PCI\VEN_1F5E&DEV_0A11

[Tarvell.NT]
%Generic% = Generic_Install, PCI\VEN_1F5E&DEV_0A11

[Tarvell.NTamd64.10.0]
%DeviceDesc% = Dev_Install, PCI\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E, PCI\VEN_1F5E&DEV_0A11
%Other%      = Other_Install, PCI\VEN_1F5E&DEV_0A12

[Dev_Install.NT]
AddReg = Dev_AddReg, Dev_AddReg2

[Dev_Install.NT.Services]
AddService = Pelmark, 0x00000002, Pelmark_Service ; the device's function driver

[Pelmark_Service]
DisplayName   = %SvcDesc%
ServiceType   = 1
StartType     = 3
ErrorControl  = 1
ServiceBinary = %13%\pelmark.sys

[Dev_AddReg]
HKR,,USBConfigMode,0x00010001,0x101
HKR,Parameters,Name,,"a, ""quoted"" ; text"
HKR,,Multi,0x00010000,"one",two
HKLM,"SOFTWARE\Tarvell Zororezu Inc\Logs",IsAll,%REG_DWORD%,1

[Dev_AddReg2]
HKR,Empty,,0x00000010

[Strings]
Mfg        = "Tarvell"
DeviceDesc = "Tarvell PCI Express Modem"
Other      = "Tarvell PCI Express Modem 2"
Generic    = "generic"
Wrong      = "wrong"
SvcDesc    = "Pelmark %%1 bus"
REG_DWORD  = 0x00010001
)";

// A parse failure is recorded but does not stop the test. An empty Inf is returned in place of
// reading an empty optional, and the caller's own checks then fail as well.
Inf ParseOk(std::string_view text) {
    std::string error;
    auto inf = Inf::Parse(text, &error);
    EXPECT_TRUE(inf.has_value()) << error;
    return inf ? std::move(*inf) : Inf();
}

TEST(Inf, SubstitutesTokensAndReadsVersion) {
    Inf inf = ParseOk(kDeviceInf);
    EXPECT_EQ(inf.Value("version", "Provider").value_or(""), "Tarvell");
    EXPECT_EQ(inf.Value("Version", "Signature").value_or(""), "$WINDOWS NT$");
    // A token missing from [Strings] stays as written, percent signs included, and a doubled
    // percent sign becomes a single one.
    EXPECT_EQ(inf.Substitute("%Mfg% %unknown% 100%%"), "Tarvell %unknown% 100%");
    EXPECT_FALSE(inf.Value("Version", "Absent").has_value());
    // A missing section reads as empty, not as an error.
    EXPECT_TRUE(inf.Section("NoSuchSection").empty());
}

TEST(Inf, PicksTheArchitectureDecorationAndMatchesIdsBySpecificity) {
    Inf inf = ParseOk(kDeviceInf);
    // The request names the architecture alone, yet it has to find the section whose decoration
    // also carries a version, NTamd64.10.0.
    auto models = inf.Models("NTamd64");
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].modelsSection, "Tarvell.NTamd64.10.0");
    EXPECT_EQ(models[0].description, "Tarvell PCI Express Modem");
    EXPECT_EQ(models[0].manufacturer, "Tarvell");

    // The device's most specific ID wins even though a model lists it as a compatible ID only.
    auto match = inf.FindModel({"pci\\ven_1f5e&dev_0a11&subsys_40111f5e&rev_01",
                                "PCI\\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E", "PCI\\VEN_1F5E&DEV_0A11"});
    ASSERT_TRUE(match.has_value());
    // Rank is the position in the device's ID list, counted from 0. The first ID, with its
    // revision, matches no model, so the second one gives rank 1. Case does not matter in the
    // comparison.
    EXPECT_EQ(match->rank, 1u);
    EXPECT_EQ(match->model.installSection, "Dev_Install");
    // The model names the bare section; the text defines only the decorated form, which is what
    // must be used from here on.
    EXPECT_EQ(inf.ResolveInstallSection(match->model.installSection), "Dev_Install.NT");

    EXPECT_FALSE(inf.FindModel({"PCI\\VEN_8086&DEV_1234"}).has_value());

    // Without an architecture section the architecture-less decoration applies.
    auto arm = inf.FindModel({"PCI\\VEN_1F5E&DEV_0A11"}, "NTarm64");
    ASSERT_TRUE(arm.has_value());
    // The same ID now leads to a different install section, because the models come from
    // [Tarvell.NT].
    EXPECT_EQ(arm->model.installSection, "Generic_Install");
}

TEST(Inf, ReadsAddRegEntriesAndWritesThemToTheStore) {
    Inf inf = ParseOk(kDeviceInf);
    std::vector<AddRegEntry> entries;
    std::string error;
    ASSERT_TRUE(inf.AddReg("Dev_Install.NT", &entries, &error)) << error;
    // Four entries come from the first listed section and one from the second, in that order,
    // which the indices below rely on.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].value.type, reg::kDword);
    EXPECT_EQ(entries[3].root, inf::Root::Hklm);
    // This line carries a flag for creating the key alone, so the entry has no value to write.
    EXPECT_TRUE(entries[4].keyOnly);

    reg::Clear();
    const std::string hkr = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\X\\Device Parameters";
    // The store starts with a value other than the INF's 0x101, so it is visible whether an entry
    // overwrote it. HKR entries land under the path given to ApplyAddReg.
    reg::SetDword(hkr, "USBConfigMode", 7);
    entries[0].noClobber = true;  // an existing value survives a no-clobber entry
    ApplyAddReg(entries, hkr);
    EXPECT_EQ(reg::GetDword(hkr, "USBConfigMode"), 7u);
    entries[0].noClobber = false;
    ApplyAddReg(entries, hkr);
    EXPECT_EQ(reg::GetDword(hkr, "USBConfigMode"), 0x101u);
    // Inside quotes a doubled quote stands for one, and the comma and semicolon are plain text,
    // neither a field separator nor the start of a comment.
    EXPECT_EQ(reg::GetString(hkr + "\\Parameters", "Name").value_or(""), "a, \"quoted\" ; text");
    auto multi = reg::GetValue(hkr, "Multi");
    ASSERT_TRUE(multi.has_value());
    EXPECT_EQ(multi->type, reg::kMultiSz);
    // Each string takes 3 characters and a terminator, 8 bytes in UTF-16; two of them plus the
    // 2-byte end mark make 18.
    EXPECT_EQ(multi->data.size(), (4u + 4u) * 2 + 2);  // "one\0two\0\0" in UTF-16
    // The flags of this entry are written as %REG_DWORD%, so tokens must be replaced before the
    // flags are parsed as a number.
    EXPECT_EQ(reg::GetDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvell Zororezu Inc\\Logs", "IsAll"), 1u);
    EXPECT_TRUE(reg::KeyExists(hkr + "\\Empty"));
    // The registry store is shared between tests, so it is left empty.
    reg::Clear();
}

TEST(Inf, ReadsServicesOfAnInstallSection) {
    Inf inf = ParseOk(kDeviceInf);
    std::vector<ServiceInstall> services;
    std::string error;
    // The caller passes the install section; the reader itself looks in the section of that name
    // with .Services added.
    ASSERT_TRUE(inf.Services("Dev_Install.NT", &services, &error)) << error;
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "Pelmark");
    EXPECT_EQ(services[0].addServiceFlags, 2u);
    EXPECT_EQ(services[0].serviceType, kServiceKernelDriver);
    EXPECT_EQ(services[0].startType, 3u);
    // %13% has no entry in [Strings], so it passes through unchanged and whoever uses the path has
    // to resolve it.
    EXPECT_EQ(services[0].serviceBinary, "%13%\\pelmark.sys");
    EXPECT_EQ(services[0].displayName, "Pelmark %1 bus");
}

TEST(Inf, ReadsUtf16TextWithByteOrderMark) {
    std::string utf8 = "[Version]\r\nClass=Net\r\n[Strings]\r\nX=\"\xC3\xA9\"\r\n";
    std::string bytes = "\xFF\xFE";
    // Writes the low byte first, to agree with the FF FE mark: U+00E9 becomes E9 00.
    for (char16_t c : plat::Utf8ToUtf16(utf8)) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    Inf inf = ParseOk(bytes);
    EXPECT_EQ(inf.Value("Version", "Class").value_or(""), "Net");
    // The text is kept as UTF-8 after reading, so the character comes back as its two original
    // bytes. The token name is found despite the different case.
    EXPECT_EQ(inf.Substitute("%x%"), "\xC3\xA9");
}

TEST(Inf, ContinuesLinesEndingInABackslash) {
    Inf inf = ParseOk("[S]\nkey = a, \\\n      b\n");
    ASSERT_EQ(inf.Section("S").size(), 1u);
    // The continuation's leading spaces are dropped, so the second field is "b" and no empty field
    // appears between the two.
    EXPECT_EQ(inf.Section("S")[0].fields, (std::vector<std::string>{"a", "b"}));
}

struct BadText {
    const char* name;
    const char* text;
    const char* errorPart;
};

class InfSyntaxError : public ::testing::TestWithParam<BadText> {};

TEST_P(InfSyntaxError, NamesTheLine) {
    std::string error;
    // Malformed text yields no object at all, just the message, which must contain the expected
    // part.
    EXPECT_FALSE(Inf::Parse(GetParam().text, &error).has_value());
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, InfSyntaxError,
                         ::testing::Values(BadText{"OpenHeader", "[Version\nClass=Net\n", "line 1"},
                                           BadText{"EmptyHeader", "[ ]\n", "line 1"},
                                           BadText{"TextBeforeSection", "Class=Net\n[Version]\n", "line 1"},
                                           BadText{"OpenQuote", "[S]\n\nkey=\"abc\n", "line 3"},
                                           BadText{"StringWithoutToken", "[Strings]\n\"x\"\n", "line 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSection {
    const char* name;
    const char* text;
    const char* errorPart;
};

class InfBadInstallSection : public ::testing::TestWithParam<BadSection> {};

TEST_P(InfBadInstallSection, FailsWithAClearError) {
    // These texts are well formed, so parsing must succeed; the fault appears only when the
    // install section is read.
    Inf inf = ParseOk(GetParam().text);
    std::string error;
    std::vector<AddRegEntry> entries;
    std::vector<ServiceInstall> services;
    // Services are read only if AddReg succeeded, so the message comes from the first failure. The
    // service cases have no AddReg line, which therefore has to count as success.
    bool ok = inf.AddReg("Inst", &entries, &error) && inf.Services("Inst", &services, &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

// The wide DWORD is 0x100000000, one more than 32 bits can hold. The last case also lacks a start
// type and a binary, so the bad number must be reported ahead of the missing entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfBadInstallSection,
    ::testing::Values(
        BadSection{"MissingAddRegSection", "[Inst]\nAddReg=Nope\n", "[Nope] does not exist"},
        BadSection{"UnknownRoot", "[Inst]\nAddReg=R\n[R]\nHKCU,,X,0x10001,1\n", "unsupported registry root"},
        BadSection{"DwordNotANumber", "[Inst]\nAddReg=R\n[R]\nHKR,,X,0x10001,abc\n", "not a 32-bit number"},
        BadSection{"DwordTooWide", "[Inst]\nAddReg=R\n[R]\nHKR,,X,0x10001,0x100000000\n",
                   "not a 32-bit number"},
        BadSection{"BinaryType", "[Inst]\nAddReg=R\n[R]\nHKR,,X,0x00000001,01,02\n",
                   "unsupported AddReg flags"},
        BadSection{"ShortAddRegLine", "[Inst]\nAddReg=R\n[R]\nHKR,\n", "line 4"},
        BadSection{"ServiceWithoutSection", "[Inst]\n[Inst.Services]\nAddService=S,2\n", "AddService needs"},
        BadSection{"ServiceSectionMissing", "[Inst]\n[Inst.Services]\nAddService=S,2,Nope\n",
                   "does not exist"},
        BadSection{"ServiceWithoutBinary",
                   "[Inst]\n[Inst.Services]\nAddService=S,,Svc\n[Svc]\nServiceType=16\nStartType=3\n",
                   "ServiceBinary are required"},
        BadSection{"ServiceTypeText", "[Inst]\n[Inst.Services]\nAddService=S,,Svc\n[Svc]\nServiceType=own\n",
                   "not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Inf, ParsesNumbersAsInfFilesWriteThem) {
    EXPECT_EQ(ParseNumber("0x10001"), 0x10001u);
    // Surrounding spaces are ignored.
    EXPECT_EQ(ParseNumber(" 42 "), 42u);
    EXPECT_EQ(ParseNumber("0xFFFFFFFF"), 0xFFFFFFFFu);
    // 4294967296 is 2^32, one above the largest accepted value, and must be refused, not wrapped
    // to 0.
    EXPECT_FALSE(ParseNumber("4294967296").has_value());
    EXPECT_FALSE(ParseNumber("").has_value());
    // A prefix without digits is no number, and digits followed by other text are refused as a
    // whole, so "12a" does not read as 12.
    EXPECT_FALSE(ParseNumber("0x").has_value());
    EXPECT_FALSE(ParseNumber("12a").has_value());
}

}  // namespace
