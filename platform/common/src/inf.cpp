/*
 * Turns INF text into sections of substituted lines and answers the install-time questions asked
 * of them. Parse decodes the bytes, joins and splits lines, fills the token table from [Strings]
 * and then builds the sections, so the later queries work on finished text. Those queries reach
 * sections by name through Find. FindModel yields an undecorated install section name;
 * ResolveInstallSection turns it into the name that AddReg and Services expect. ApplyAddReg then
 * carries the collected entries into the registry store. Parsing and reading errors come back as
 * text beside an empty or false result.
 */
#include "plat/inf.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "plat/strings.h"

namespace plat::inf {
namespace {

// Returns a view into the caller's storage, so that storage must outlive the result. The casts
// matter because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Turns the file's bytes into UTF-8 text: UTF-16LE with its byte-order mark is converted, a UTF-8
// byte-order mark is dropped.
std::string DecodeText(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        // Starts behind the mark and joins the low byte first, so 41 00 becomes 0x0041. An odd
        // last byte has no partner and is left out.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return Utf16ToUtf8(wide);
    }
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
        bytes.remove_prefix(3);
    }
    return std::string(bytes);
}

// Removes the quotes of one field: text inside quotes is kept as it stands ("" is one quote), blanks
// around the field are dropped.
std::string Unquote(std::string_view raw) {
    // Trimming comes before the quotes are removed, so blanks inside quotes survive: " a ""b"" "
    // with its outer quotes yields a leading blank, a, a blank, "b" in quotes and a trailing
    // blank.
    raw = Trim(raw);
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            // A pair counts as one literal quote only inside quotes. Outside, two quotes open and
            // close an empty text and add nothing.
            if (quoted && i + 1 < raw.size() && raw[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct RawLine {
    std::string text;  // comment removed, continuation joined
    int number;
};

// Splits the text into logical lines: comments (';' outside quotes) removed, a line that ends in a
// backslash outside quotes continued on the next. False on an unterminated quote.
bool SplitLines(const std::string& text, std::vector<RawLine>* out, std::string* error) {
    // Works on physical lines and gathers continued ones in pending until a line without a
    // trailing backslash completes them. The entries it stores are trimmed and non-empty, which
    // Parse relies on when it looks at the first character.
    std::istringstream in(text);
    std::string physical;
    int number = 0;
    std::string pending;
    int pendingNumber = 0;
    while (std::getline(in, physical)) {
        ++number;
        if (!physical.empty() && physical.back() == '\r') {
            physical.pop_back();
        }
        std::string line;
        bool quoted = false;
        for (char c : physical) {
            // A doubled quote flips the state twice and so leaves it as it was, which lets this
            // simple toggle handle "" without looking ahead.
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ';' && !quoted) {
                break;
            }
            line.push_back(c);
        }
        // Checked per physical line, before joining, so quoted text cannot run over a
        // continuation: its closing quote has to stand on the same line.
        if (quoted) {
            *error = "line " + std::to_string(number) + ": unterminated quote";
            return false;
        }
        std::string_view trimmed = Trim(line);
        // A joined line reports the number of the physical line where its text began, not the one
        // where it ended.
        if (pending.empty()) {
            pendingNumber = number;
        }
        if (!trimmed.empty() && trimmed.back() == '\\') {
            // The backslash goes but blanks before it stay, so "a, \" followed by "b" becomes "a,
            // b".
            pending += std::string(trimmed.substr(0, trimmed.size() - 1));
            continue;
        }
        pending += std::string(trimmed);
        if (!Trim(pending).empty()) {
            out->push_back({std::string(Trim(pending)), pendingNumber});
        }
        pending.clear();
    }
    // Text whose last line ends in a backslash leaves its content in pending; this adds it as a
    // line of its own.
    if (!Trim(pending).empty()) {
        out->push_back({std::string(Trim(pending)), pendingNumber});
    }
    return true;
}

// Splits one logical line into its raw key and raw fields (quotes still in place).
void SplitFields(std::string_view text, std::string* key, std::vector<std::string>* fields, bool* hasKey) {
    bool quoted = false;
    bool sawComma = false;
    size_t valueStart = 0;
    *hasKey = false;
    // Looks for the first '=' that is outside quotes and ahead of the first unquoted comma. The
    // comma rule keeps AddReg lines whole: HKR,,Mode,0,a=b has no key, and its last field is a=b.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            sawComma = true;
        } else if (!quoted && c == '=' && !sawComma) {
            *key = std::string(text.substr(0, i));
            valueStart = i + 1;
            *hasKey = true;
            break;
        }
    }
    std::string_view rest = text.substr(valueStart);
    quoted = false;
    size_t start = 0;
    // Runs one step past the end so that the last field is closed like the others. Empty fields
    // are kept, since callers go by position: a,,b gives three fields with an empty one in the
    // middle.
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || (!quoted && rest[i] == ',')) {
            fields->push_back(std::string(rest.substr(start, i - start)));
            start = i + 1;
        } else if (rest[i] == '"') {
            quoted = !quoted;
        }
    }
    // "key =" with nothing after it has no fields.
    if (fields->size() == 1 && Trim((*fields)[0]).empty()) {
        fields->clear();
    }
}

// Builds registry string data: low byte first, then a two-byte terminator. "A" becomes 41 00 00
// 00, and empty text becomes just the terminator.
std::vector<uint8_t> Utf16Bytes(std::string_view utf8) {
    std::vector<uint8_t> out;
    for (char16_t c : Utf8ToUtf16(utf8)) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string LineError(int line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// The architecture part of a decoration such as "NTamd64.10.0" ("amd64"); nullopt when the
// decoration does not start with "NT".
std::optional<std::string> DecorationArch(std::string_view decoration) {
    if (!StartsWithIgnoreCase(decoration, "NT")) {
        return std::nullopt;
    }
    std::string_view rest = decoration.substr(2);
    // Without a dot, find returns npos and substr takes the whole rest. "NTamd64.10.0" gives
    // "amd64", while "NT" and "NT.10.0" give an empty architecture, which Models treats as a match
    // of lower rank.
    size_t dot = rest.find('.');
    return std::string(rest.substr(0, dot));
}

}  // namespace

// Signs, inner blanks and trailing characters are refused. A bare "0x" fails too: it is too short
// for the prefix test, so it is read as decimal and stops at the x.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    text = Trim(text);
    if (text.empty()) {
        return std::nullopt;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Testing after each digit keeps value far from 64-bit overflow, as it is at most
        // 0xFFFFFFFF before the next multiplication. 4294967295 passes; 4294967296 is refused at
        // its last digit.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

// Works in three passes: group the lines by section, read the tokens, then build the final
// sections. The order lets [Strings] stand anywhere in the text. A null error is redirected to
// scratch, so the code below can write to it unconditionally.
std::optional<Inf> Inf::Parse(std::string_view bytes, std::string* error) {
    std::string scratch;
    if (error == nullptr) {
        error = &scratch;
    }
    std::string text = DecodeText(bytes);
    std::vector<RawLine> lines;
    if (!SplitLines(text, &lines, error)) {
        return std::nullopt;
    }

    struct RawSection {
        std::string name;
        std::vector<RawLine> lines;
    };
    std::vector<RawSection> raw;
    std::map<std::string, size_t> index;  // upper-case name -> position in raw
    // Points into raw, which may move its elements when it grows. It is set again after each
    // push_back, and index stores positions rather than pointers for the same reason.
    RawSection* current = nullptr;
    for (const RawLine& line : lines) {
        if (line.text.front() == '[') {
            size_t close = line.text.find(']');
            // Comments are already gone here, so whatever but blanks follows the bracket makes the
            // header malformed.
            if (close == std::string::npos || !Trim(std::string_view(line.text).substr(close + 1)).empty()) {
                *error = LineError(line.number, "malformed section header");
                return std::nullopt;
            }
            std::string name(Trim(std::string_view(line.text).substr(1, close - 1)));
            if (name.empty()) {
                *error = LineError(line.number, "empty section name");
                return std::nullopt;
            }
            // A section that appears twice continues where it left off, as Windows merges them.
            auto [it, inserted] = index.emplace(ToUpperAscii(name), raw.size());
            if (inserted) {
                raw.push_back({name, {}});
            }
            current = &raw[it->second];
            continue;
        }
        if (current == nullptr) {
            *error = LineError(line.number, "text outside a section");
            return std::nullopt;
        }
        current->lines.push_back(line);
    }

    // [Strings] first, unsubstituted, so that every other section can use its tokens.
    Inf inf;
    std::map<std::string, std::string> strings;
    auto stringsIt = index.find("STRINGS");
    if (stringsIt != index.end()) {
        for (const RawLine& line : raw[stringsIt->second].lines) {
            std::string key;
            std::vector<std::string> fields;
            bool hasKey;
            SplitFields(line.text, &key, &fields, &hasKey);
            if (!hasKey || Trim(key).empty()) {
                *error = LineError(line.number, "a Strings line needs a token and a value");
                return std::nullopt;
            }
            std::string value;
            for (size_t i = 0; i < fields.size(); ++i) {
                // Unquoted commas split the text, so the pieces are joined again. Blanks around
                // them are lost: Acme, Inc becomes Acme,Inc, while the same text in quotes keeps
                // its blank.
                value += (i ? "," : "") + Unquote(fields[i]);
            }
            // "%%" in a string's text is one percent sign; the text is not scanned again for tokens.
            std::string text;
            for (size_t i = 0; i < value.size(); ++i) {
                text.push_back(value[i]);
                if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
                    ++i;
                }
            }
            // Tokens are stored in upper case to match the lookup in Substitute. When a token is
            // defined twice, the later line wins.
            strings[ToUpperAscii(Unquote(key))] = text;
        }
    }

    // Has to be in place before the loop below, because Substitute reads m_strings.
    inf.m_strings = std::move(strings);

    for (const RawSection& section : raw) {
        SectionData data;
        data.name = section.name;
        bool isStrings = EqualsIgnoreCase(section.name, "Strings");
        for (const RawLine& rawLine : section.lines) {
            Line line;
            line.number = rawLine.number;
            std::vector<std::string> fields;
            bool hasKey;
            SplitFields(rawLine.text, &line.rawKey, &fields, &hasKey);
            line.rawKey = Unquote(line.rawKey);
            line.key = isStrings ? line.rawKey : inf.Substitute(line.rawKey);
            for (const std::string& field : fields) {
                // Tokens are replaced after the line was split and unquoted, so a comma or quote
                // in a token's text cannot create more fields. With Mfg defined as Acme,Inc the
                // field %Mfg% stays one field. Lines of [Strings] itself are kept without
                // substitution.
                line.fields.push_back(isStrings ? Unquote(field) : inf.Substitute(Unquote(field)));
            }
            data.lines.push_back(std::move(line));
        }
        inf.m_sections.push_back(std::move(data));
    }
    return inf;
}

std::optional<Inf> Inf::Load(const std::string& path, std::string* error) {
    // Binary mode hands the bytes over unchanged, which UTF-16 text needs: newline translation
    // could shift its byte pairs.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) {
            *error = path + ": cannot be opened";
        }
        return std::nullopt;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string inner;
    // Parse reports into a local string so that the path can be put in front of its message, and
    // so that a null error from the caller causes no trouble.
    auto inf = Parse(buffer.str(), &inner);
    if (!inf && error) {
        *error = path + ": " + inner;
    }
    return inf;
}

// Parse has merged repeated sections, so at most one can match. The pointer refers to this Inf's
// own storage and is valid only as long as the object lives and is not assigned to or moved from.
const Inf::SectionData* Inf::Find(std::string_view name) const {
    for (const SectionData& section : m_sections) {
        if (EqualsIgnoreCase(section.name, name)) {
            return &section;
        }
    }
    return nullptr;
}

bool Inf::HasSection(std::string_view name) const {
    return Find(name) != nullptr;
}

const std::vector<Line>& Inf::Section(std::string_view name) const {
    // A static empty list lets the function return a reference even when the section is missing.
    static const std::vector<Line> kEmpty;
    const SectionData* section = Find(name);
    return section ? section->lines : kEmpty;
}

std::vector<std::string> Inf::SectionNames() const {
    std::vector<std::string> names;
    for (const SectionData& section : m_sections) {
        names.push_back(section.name);
    }
    return names;
}

std::optional<std::string> Inf::Value(std::string_view section, std::string_view key) const {
    for (const Line& line : Section(section)) {
        if (EqualsIgnoreCase(line.key, key)) {
            // A key with nothing after its '=' gives an empty string, which callers can tell from
            // nullopt, the result for a missing key.
            return line.fields.empty() ? std::string() : line.fields[0];
        }
    }
    return std::nullopt;
}

// Scans once from left to right and does not look at inserted text again, so a token whose text
// contains percent signs cannot recurse. With A defined as x, "%A%-%%" becomes "x-%".
std::string Inf::Substitute(std::string_view s) const {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        size_t close = s.find('%', i + 1);
        // No closing percent sign is left, so the rest is copied as it stands, including this one.
        if (close == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        std::string_view token = s.substr(i + 1, close - i - 1);
        if (token.empty()) {
            out.push_back('%');
        } else {
            auto found = m_strings.find(ToUpperAscii(token));
            out += found != m_strings.end() ? found->second : std::string(s.substr(i, close - i + 1));
        }
        // Moves to the closing percent sign; the loop's increment then steps past it, so it cannot
        // open another token.
        i = close;
    }
    return out;
}

// Field 0 of a Manufacturer line is the base name of its Models section and the further fields are
// decorations. For Acme,NTx86,NTamd64 and the target NTamd64, the scores are 0 and 2, so
// [Acme.NTamd64] is read.
std::vector<Model> Inf::Models(std::string_view decoration) const {
    std::vector<Model> models;
    std::optional<std::string> targetArch = DecorationArch(decoration);
    for (const Line& manufacturer : Section("Manufacturer")) {
        if (manufacturer.fields.empty() || manufacturer.fields[0].empty()) {
            continue;
        }
        const std::string& base = manufacturer.fields[0];
        // Pick the decoration that applies: one for this architecture before an architecture-less
        // one, the first listed among equals.
        std::string chosen;
        int chosenScore = 0;
        for (size_t i = 1; i < manufacturer.fields.size(); ++i) {
            std::optional<std::string> arch = DecorationArch(manufacturer.fields[i]);
            if (!arch) {
                continue;
            }
            int score = 0;
            // Another architecture keeps score 0 and can't be chosen, because a choice has to beat
            // the initial 0. A target that does not start with NT leaves targetArch empty, so just
            // architecture-less decorations can score.
            if (targetArch && !arch->empty() && EqualsIgnoreCase(*arch, *targetArch)) {
                score = 2;
            } else if (arch->empty()) {
                score = 1;
            }
            if (score > chosenScore) {
                chosenScore = score;
                chosen = base + "." + manufacturer.fields[i];
            }
        }
        // Falls back to the undecorated section both when no decoration scored and when the chosen
        // one has no section in the file.
        if (chosen.empty() || !HasSection(chosen)) {
            chosen = base;
        }
        const SectionData* section = Find(chosen);
        if (section == nullptr) {
            continue;
        }
        for (const Line& line : section->lines) {
            // A usable line has an install section and at least one ID field. Other lines are
            // passed over without an error.
            if (line.fields.size() < 2 || line.fields[0].empty()) {
                continue;
            }
            Model model;
            // A Manufacturer line without '=' has no key, so its section name serves as the
            // manufacturer.
            model.manufacturer = manufacturer.key.empty() ? base : manufacturer.key;
            model.modelsSection = section->name;
            model.description = line.key;
            model.installSection = line.fields[0];
            for (size_t i = 1; i < line.fields.size(); ++i) {
                if (!line.fields[i].empty()) {
                    model.ids.push_back(line.fields[i]);
                }
            }
            if (!model.ids.empty()) {
                models.push_back(std::move(model));
            }
        }
    }
    return models;
}

std::optional<Match> Inf::FindModel(const std::vector<std::string>& deviceIds,
                                    std::string_view decoration) const {
    std::vector<Model> models = Models(decoration);
    // The device's IDs form the outer loop, so their order outranks the order of the file. For the
    // IDs {A, B}, a model listing A wins with rank 0 even if a model listing B comes earlier.
    // Between models naming the same ID, the first in file order wins.
    for (size_t rank = 0; rank < deviceIds.size(); ++rank) {
        for (const Model& model : models) {
            for (const std::string& id : model.ids) {
                if (EqualsIgnoreCase(id, deviceIds[rank])) {
                    return Match{model, rank};
                }
            }
        }
    }
    return std::nullopt;
}

std::string Inf::ResolveInstallSection(std::string_view base, std::string_view decoration) const {
    // Ordered from most to least specific. The decoration is appended whole, so one with an OS
    // version matches only a section that carries the same version.
    std::string candidates[] = {std::string(base) + "." + std::string(decoration), std::string(base) + ".NT",
                                std::string(base)};
    for (const std::string& candidate : candidates) {
        if (const SectionData* section = Find(candidate)) {
            // Gives the name as the file spells it, whatever letter case the caller used.
            return section->name;
        }
    }
    return {};
}

// Appends to entries without clearing it, and a failure leaves the entries read before the bad
// line in the list. An install section that does not exist has no directives and counts as
// success.
bool Inf::AddReg(std::string_view installSection, std::vector<AddRegEntry>* entries,
                 std::string* error) const {
    std::string scratch;
    if (error == nullptr) {
        error = &scratch;
    }
    for (const Line& directive : Section(installSection)) {
        if (!EqualsIgnoreCase(directive.key, "AddReg")) {
            continue;
        }
        // One directive may name several sections, as in AddReg = A, B; they are read in that
        // order.
        for (const std::string& name : directive.fields) {
            if (name.empty()) {
                continue;
            }
            const SectionData* section = Find(name);
            if (section == nullptr) {
                *error = LineError(directive.number, "AddReg section [" + name + "] does not exist");
                return false;
            }
            for (const Line& line : section->lines) {
                const std::vector<std::string>& f = line.fields;
                // Empty fields count, so HKR,, passes with three fields and names the default
                // value of the root key itself.
                if (!line.rawKey.empty() || f.size() < 3) {
                    *error = LineError(line.number, "an AddReg line needs root, subkey and value name");
                    return false;
                }
                AddRegEntry entry;
                entry.line = line.number;
                if (EqualsIgnoreCase(f[0], "HKR")) {
                    entry.root = Root::Hkr;
                } else if (EqualsIgnoreCase(f[0], "HKLM")) {
                    entry.root = Root::Hklm;
                } else {
                    *error = LineError(line.number, "unsupported registry root \"" + f[0] + "\"");
                    return false;
                }
                entry.subkey = f[1];
                entry.valueName = f[2];
                if (f.size() > 3 && !f[3].empty()) {
                    std::optional<uint32_t> flags = ParseNumber(f[3]);
                    if (!flags) {
                        *error = LineError(line.number, "flags \"" + f[3] + "\" are not a number");
                        return false;
                    }
                    entry.flags = *flags;
                }
                uint32_t modifiers = entry.flags & (kFlgAddRegNoClobber | kFlgAddRegKeyOnly);
                // Splits the modifier bits from the type. Flags 0x00010003 give the modifier 0x2
                // (no clobber) and the type 0x00010001 (DWORD).
                uint32_t type = entry.flags & ~modifiers;
                entry.noClobber = (modifiers & kFlgAddRegNoClobber) != 0;
                entry.keyOnly = (modifiers & kFlgAddRegKeyOnly) != 0;
                // Handled before the type is looked at, so type bits and data on a key-only line
                // are ignored.
                if (entry.keyOnly) {
                    entries->push_back(std::move(entry));
                    continue;
                }
                // Missing data reads as empty text: a string type then stores a bare terminator,
                // whereas a DWORD fails because ParseNumber refuses empty text.
                std::string first = f.size() > 4 ? f[4] : std::string();
                switch (type) {
                    case kFlgAddRegTypeSz:
                    case kFlgAddRegTypeExpandSz:
                        entry.value.type = type == kFlgAddRegTypeSz ? plat::reg::kSz : plat::reg::kExpandSz;
                        entry.value.data = Utf16Bytes(first);
                        break;
                    case kFlgAddRegTypeMultiSz: {
                        entry.value.type = plat::reg::kMultiSz;
                        // Items start at field 4 and bring their own terminators; the two zero
                        // bytes after the loop end the list. The items a and b give 61 00 00 00 62
                        // 00 00 00 00 00.
                        for (size_t i = 4; i < f.size(); ++i) {
                            std::vector<uint8_t> item = Utf16Bytes(f[i]);
                            entry.value.data.insert(entry.value.data.end(), item.begin(), item.end());
                        }
                        entry.value.data.push_back(0);
                        entry.value.data.push_back(0);
                        break;
                    }
                    case kFlgAddRegTypeDword: {
                        std::optional<uint32_t> number = ParseNumber(first);
                        if (!number) {
                            *error = LineError(line.number,
                                               "DWORD value \"" + first + "\" is not a 32-bit number");
                            return false;
                        }
                        entry.value.type = plat::reg::kDword;
                        // Stores the lowest byte first, as the registry store expects: 0x12345678
                        // becomes 78 56 34 12.
                        for (int shift = 0; shift < 32; shift += 8) {
                            entry.value.data.push_back(static_cast<uint8_t>(*number >> shift));
                        }
                        break;
                    }
                    // A type other than 0 can only come from a parsed field 3, so f[3] exists when
                    // the message uses it.
                    default:
                        *error = LineError(line.number, "unsupported AddReg flags " + f[3]);
                        return false;
                }
                entries->push_back(std::move(entry));
            }
        }
    }
    return true;
}

bool Inf::Services(std::string_view installSection, std::vector<ServiceInstall>* services,
                   std::string* error) const {
    std::string scratch;
    if (error == nullptr) {
        error = &scratch;
    }
    // The joined name is a temporary, but the list returned belongs to the Inf or is the static
    // empty one, so looping over it is valid. Without a .Services section the loop does nothing
    // and the call succeeds.
    for (const Line& line : Section(std::string(installSection) + ".Services")) {
        if (!EqualsIgnoreCase(line.key, "AddService")) {
            continue;
        }
        if (line.fields.size() < 3 || line.fields[0].empty() || line.fields[2].empty()) {
            *error = LineError(line.number, "AddService needs a name, flags and a service-install section");
            return false;
        }
        ServiceInstall service;
        service.name = line.fields[0];
        // Flags may be left blank, as in AddService = Foo,,Foo_Inst, and then stay 0.
        if (!line.fields[1].empty()) {
            std::optional<uint32_t> flags = ParseNumber(line.fields[1]);
            if (!flags) {
                *error =
                    LineError(line.number, "AddService flags \"" + line.fields[1] + "\" are not a number");
                return false;
            }
            service.addServiceFlags = *flags;
        }
        service.installSection = line.fields[2];
        const SectionData* section = Find(service.installSection);
        if (section == nullptr) {
            *error = LineError(line.number,
                               "service-install section [" + service.installSection + "] does not exist");
            return false;
        }
        bool haveType = false, haveStart = false;
        service.errorControl = 1;  // SERVICE_ERROR_NORMAL when the section does not say
        for (const Line& entry : section->lines) {
            std::string value = entry.fields.empty() ? std::string() : entry.fields[0];
            // Captures value and entry by reference, so it is usable only within this pass of the
            // loop. The target is written on success only; on failure error is already set and the
            // caller just returns false.
            auto number = [&](uint32_t* out) {
                std::optional<uint32_t> n = ParseNumber(value);
                if (!n) {
                    *error = LineError(entry.number, entry.key + " \"" + value + "\" is not a number");
                    return false;
                }
                *out = *n;
                return true;
            };
            // Keys not listed in this chain are skipped without an error, and a repeated key
            // overwrites the earlier value.
            if (EqualsIgnoreCase(entry.key, "ServiceType")) {
                if (!number(&service.serviceType)) {
                    return false;
                }
                haveType = true;
            } else if (EqualsIgnoreCase(entry.key, "StartType")) {
                if (!number(&service.startType)) {
                    return false;
                }
                haveStart = true;
            } else if (EqualsIgnoreCase(entry.key, "ErrorControl")) {
                if (!number(&service.errorControl)) {
                    return false;
                }
            } else if (EqualsIgnoreCase(entry.key, "ServiceBinary")) {
                service.serviceBinary = value;
            } else if (EqualsIgnoreCase(entry.key, "DisplayName")) {
                service.displayName = value;
            } else if (EqualsIgnoreCase(entry.key, "Description")) {
                service.description = value;
            }
        }
        // Separate flags record that the numbers were given, because 0 can't serve as the sign of
        // a missing one: StartType 0 is SERVICE_BOOT_START.
        if (!haveType || !haveStart || service.serviceBinary.empty()) {
            *error = "section [" + section->name + "]: ServiceType, StartType and ServiceBinary are required";
            return false;
        }
        services->push_back(std::move(service));
    }
    return true;
}

// Entries are applied in order, so a later one for the same value replaces an earlier one unless
// it is marked noClobber.
void ApplyAddReg(const std::vector<AddRegEntry>& entries, std::string_view hkrPath) {
    for (const AddRegEntry& entry : entries) {
        std::string path = entry.root == Root::Hkr ? std::string(hkrPath) : std::string("HKEY_LOCAL_MACHINE");
        if (!entry.subkey.empty()) {
            path += "\\" + entry.subkey;
        }
        // Has to come before the value is written: a key-only entry carries an empty Value of type
        // kNone, which SetValue would otherwise store.
        if (entry.keyOnly) {
            plat::reg::CreateKey(path);
            continue;
        }
        // What counts is that the value exists, not what it holds, so an existing empty string is
        // kept too.
        if (entry.noClobber && plat::reg::GetValue(path, entry.valueName)) {
            continue;
        }
        plat::reg::SetValue(path, entry.valueName, entry.value);
    }
}

}  // namespace plat::inf
