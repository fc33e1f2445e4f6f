// Reader of installation information (.inf) files, as the simulated PnP manager and service control
// manager read them: sections of lines, %token% substitution from [Strings], the Manufacturer and
// decorated Models sections with hardware-ID matching, install sections with their AddReg lines, and
// the install section's .Services section with AddService and its service-install section.
//
// The text may be UTF-8 (with or without a byte-order mark) or UTF-16LE with its byte-order mark.
// Section names, keys, tokens and hardware IDs compare without regard to ASCII letter case. A parsed
// Inf is immutable; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/registry.h"

namespace plat::inf {

// One line of a section. A line "key = a, b" has key "key" and fields {"a", "b"}; a line without an
// '=' outside quotes has an empty key and all of its text in fields. Quotes are removed ("" stands for
// one quote), blanks around unquoted text trimmed, %tokens% substituted in key and fields.
struct Line {
    std::string key;
    std::string rawKey;  // the key as written, before substitution
    std::vector<std::string> fields;
    int number = 0;  // 1-based line number in the file
};

// One device of a Models section: "%DeviceDesc% = InstallSection, HardwareId, CompatibleId...".
struct Model {
    std::string manufacturer;      // the Manufacturer line's key, substituted
    std::string modelsSection;     // the decorated section that holds the line
    std::string description;       // the device description (the line's key, substituted)
    std::string installSection;    // as written in the line, undecorated
    std::vector<std::string> ids;  // hardware ID first, then compatible IDs
};

struct Match {
    Model model;
    size_t rank = 0;  // index into the device's ID list that matched (0 = its most specific ID)
};

// Registry roots that AddReg lines may name.
enum class Root { Hkr, Hklm };

constexpr uint32_t kFlgAddRegBinValueType = 0x00000001;
constexpr uint32_t kFlgAddRegNoClobber = 0x00000002;
constexpr uint32_t kFlgAddRegKeyOnly = 0x00000010;
constexpr uint32_t kFlgAddRegTypeSz = 0x00000000;
constexpr uint32_t kFlgAddRegTypeMultiSz = 0x00010000;
constexpr uint32_t kFlgAddRegTypeExpandSz = 0x00020000;
constexpr uint32_t kFlgAddRegTypeDword = 0x00010001;

struct AddRegEntry {
    Root root = Root::Hkr;
    std::string subkey;     // relative to the root; may be empty
    std::string valueName;  // empty: the key's default value
    uint32_t flags = 0;
    bool keyOnly = false;    // FLG_ADDREG_KEYONLY: create the key, set no value
    bool noClobber = false;  // FLG_ADDREG_NOCLOBBER: keep a value that exists
    plat::reg::Value value;
    int line = 0;
};

// SERVICE_* values as the service-install section writes them.
constexpr uint32_t kServiceKernelDriver = 0x1;
constexpr uint32_t kServiceWin32OwnProcess = 0x10;

struct ServiceInstall {
    std::string name;              // AddService's first field
    uint32_t addServiceFlags = 0;  // SPSVCINST_* (0x2: associated service of the device)
    std::string installSection;    // the service-install section
    std::string displayName;
    std::string description;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string serviceBinary;  // substituted; directory IDs such as %13% are left as written
};

class Inf {
  public:
    // Parses INF text. On a syntax error returns nullopt and `error` names the line.
    static std::optional<Inf> Parse(std::string_view text, std::string* error);
    static std::optional<Inf> Load(const std::string& path, std::string* error);

    bool HasSection(std::string_view name) const;
    // The section's lines in order; an empty list when the section does not exist.
    const std::vector<Line>& Section(std::string_view name) const;
    std::vector<std::string> SectionNames() const;
    // First field of the first line with this key, e.g. Value("Version", "Class").
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    // Replaces %token% from [Strings] ("%%" is one '%'); unknown tokens stay as written.
    std::string Substitute(std::string_view text) const;

    // Every device of the Models sections that apply to `decoration` ("NTamd64": the section decorated
    // with NTamd64, with or without an OS version, else with NT, else undecorated).
    std::vector<Model> Models(std::string_view decoration = "NTamd64") const;
    // The best model for a device whose IDs are `deviceIds`, most specific first (hardware IDs, then
    // compatible IDs): the first device ID that any model names wins.
    std::optional<Match> FindModel(const std::vector<std::string>& deviceIds,
                                   std::string_view decoration = "NTamd64") const;

    // The install section to use for `base`: base.NTamd64, base.NT or base, the first that exists; empty
    // when none does.
    std::string ResolveInstallSection(std::string_view base, std::string_view decoration = "NTamd64") const;
    // The AddReg entries of a resolved install section (all AddReg directives, in order). False with
    // `error` on a line that cannot be read (unknown root or flags, a DWORD that is not a number).
    bool AddReg(std::string_view installSection, std::vector<AddRegEntry>* entries, std::string* error) const;
    // The services that the resolved install section's ".Services" section adds. False with `error` when
    // an AddService line or its service-install section is incomplete or malformed.
    bool Services(std::string_view installSection, std::vector<ServiceInstall>* services,
                  std::string* error) const;

  private:
    struct SectionData {
        std::string name;
        std::vector<Line> lines;
    };
    std::vector<SectionData> m_sections;
    std::map<std::string, std::string> m_strings;  // upper-case token -> text

    const SectionData* Find(std::string_view name) const;
};

// Writes AddReg entries into the registry store: HKR entries below `hkrPath` (a full store path such as
// "HKEY_LOCAL_MACHINE\SYSTEM\...\Device Parameters"), HKLM entries below "HKEY_LOCAL_MACHINE".
void ApplyAddReg(const std::vector<AddRegEntry>& entries, std::string_view hkrPath);

// Parses a number as INF files write it: decimal or 0x-prefixed hexadecimal, at most 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view text);

}  // namespace plat::inf
