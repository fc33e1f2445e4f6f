// The registry's .reg files: what Export writes (regedit's UTF-16LE form, text that a quoted string
// cannot carry as hex), read back by the importer and by hivex's regedit-format importer; malformed
// numbers, the depth bound and the stores that Import accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "plat/registry.h"
#include "plat/strings.h"

namespace plat::reg {
// Lives in plat::reg so that argument-dependent lookup finds it when std::map compares two
// Snapshots inside namespace std. The type counts as well as the bytes: the same data under
// another type is a different value.
bool operator==(const Value& a, const Value& b) {
    return a.type == b.type && a.data == b.data;
}
}  // namespace plat::reg

namespace {

using namespace plat;

using Snapshot = std::map<std::string, reg::Value>;  // "path|name" -> value

// Walks depth first and records values only, so a key without values leaves no trace in the
// snapshot; the tests check such keys separately. GetValue's result is dereferenced unchecked
// because the name was listed just before.
void Collect(const std::string& path, Snapshot* out) {
    for (const std::string& name : reg::ValueNames(path)) {
        (*out)[path + "|" + name] = *reg::GetValue(path, name);
    }
    for (const std::string& child : reg::SubKeys(path)) {
        // The store's root is the empty path, so its children get no leading backslash: "" gives
        // "HKEY_CURRENT_USER", which then gives "HKEY_CURRENT_USER\Other".
        Collect(path.empty() ? child : path + "\\" + child, out);
    }
}

Snapshot Take() {
    Snapshot s;
    Collect("", &s);
    return s;
}

std::string Hex(const std::vector<uint8_t>& data) {
    std::string out;
    // Two digits and the terminating NUL need three bytes.
    char buf[4];
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

std::vector<uint8_t> Wide(std::u16string_view s) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

std::u16string FileText(const std::string& file) {
    std::u16string out;
    // Starts after the two bytes of the byte-order mark. An odd byte at the end is dropped.
    for (size_t i = 2; i + 1 < file.size(); i += 2) {
        // The casts to uint8_t come before the shift and the OR, because a negative char would
        // otherwise spread its sign bits over the whole unit.
        out.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(file[i]) | static_cast<uint8_t>(file[i + 1]) << 8));
    }
    return out;
}

// Captures standard output only. The status is pclose's wait status, which is 0 just when the
// command exited with 0, or -1 when no pipe could be opened.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    *status = pclose(pipe);
    return out;
}

// The registry store is shared by the whole process, so it is emptied on both sides of each test.
// The fixture remembers the latest saved path alone and unlinks it at the end.
class RegFile : public ::testing::Test {
  protected:
    void SetUp() override { reg::Clear(); }
    void TearDown() override {
        reg::Clear();
        if (!m_file.empty()) {
            unlink(m_file.c_str());
        }
    }
    std::string Save(const std::string& bytes) {
        // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
        char pattern[] = "/tmp/regfile-XXXXXX";
        int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        close(fd);
        m_file = pattern;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before another process is given its path. Binary mode keeps the UTF-16 bytes as
        // they are.
        std::ofstream(m_file, std::ios::binary) << bytes;
        return m_file;
    }
    std::string m_file;
};

const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test";

// Every kind of value the store holds, above all text that a quoted string cannot carry.
void FillStore() {
    const std::vector<uint8_t> lines = Wide(u"one\r\ntwo\n\0");  // with its terminator
    reg::SetValue(kKey, "Lines", {reg::kSz, lines});
    // Six bytes without a terminating NUL, a difference that quotes have no way to show.
    reg::SetValue(kKey, "Unterminated", {reg::kSz, Wide(u"abc")});
    // Three bytes are one and a half UTF-16 units, so this is not even whole text.
    reg::SetValue(kKey, "Odd", {reg::kSz, {'a', 0, 'b'}});
    // The explicit length of 4 keeps both NULs; a string built from the pointer alone would end
    // after the "a".
    reg::SetValue(kKey, "EarlyNul", {reg::kSz, Wide(std::u16string(u"a\0b\0", 4))});
    reg::SetValue(kKey, "BareCR", {reg::kSz, Wide(std::u16string(u"a\rb\0", 4))});
    reg::SetString(kKey, "Plain", "C:\\path \"quoted\" \xC3\xA9");
    reg::SetString(kKey, "Empty", "");
    reg::SetString(kKey, "", "default");
    reg::SetString(kKey, "Expand", "%SystemRoot%\\x", reg::kExpandSz);
    reg::SetMultiString(kKey, "Multi", {"first", "sec\r\nond"});
    std::vector<uint8_t> blob(100);
    for (size_t i = 0; i < blob.size(); ++i) {
        // The cast wraps modulo 256: index 37 gives 259, stored as 3. At two digits and a comma
        // per byte, 100 bytes take about 300 characters and force the export to wrap its lines.
        blob[i] = static_cast<uint8_t>(i * 7);
    }
    reg::SetValue(kKey, "Blob", {reg::kBinary, blob});
    reg::SetDword(kKey, "Num", 0x2a);
    // Two bytes do not fill a dword, so the export must fall back to hex(4) to keep the length.
    reg::SetValue(kKey, "ShortDword", {reg::kDword, {1, 2}});
    reg::SetQword(kKey, "Big", 0x1122334455667788ull);
    reg::SetValue(kKey, "None", {reg::kNone, {}});
    reg::SetValue(kKey, "Odd type", {0x12345678, {9}});
    // "Empty child" has no values and so never shows up in a Snapshot; the key list from the
    // external reader proves that it was exported.
    reg::CreateKey(std::string(kKey) + "\\-dash\\Empty child");
    reg::SetDword("HKEY_CURRENT_USER\\Other", "x", 1);
}

TEST_F(RegFile, ExportIsRegeditsFileAndReadsBackToTheSameStore) {
    FillStore();
    const Snapshot before = Take();
    const std::string file = reg::ExportText();

    // UTF-16LE with a byte-order mark, CRLF lines of at most 80 columns.
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");
    const std::u16string text = FileText(file);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(u"Windows Registry Editor Version 5.00\r\n", 0), 0u);
    size_t column = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == u'\n') << "bare CR at " << i;
        } else if (text[i] == u'\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "bare LF at " << i;
            column = 0;
            continue;
        }
        // The CR is counted as a column but the LF is not, so 81 allows 80 characters of text plus
        // the CR.
        EXPECT_LE(++column, 81u) << "line too long at " << i;
    }
    const std::string utf8 = Utf16ToUtf8(text);
    // Text a quoted string cannot carry is hex(1); expandable and multi-string text is hex(2)/hex(7).
    for (const char* name :
         {"\"Lines\"=hex(1):", "\"Unterminated\"=hex(1):", "\"Odd\"=hex(1):", "\"EarlyNul\"=hex(1):",
          "\"BareCR\"=hex(1):", "\"Expand\"=hex(2):", "\"Multi\"=hex(7):", "\"ShortDword\"=hex(4):",
          "\"Big\"=hex(b):", "\"Odd type\"=hex(12345678):09", "\"None\"=hex(0):\r\n", "\"Empty\"=\"\"",
          "@=\"default\"", "\"Plain\"=\"C:\\\\path \\\"quoted\\\" \xC3\xA9\"", "\"Num\"=dword:0000002a",
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\-dash]"}) {
        // An entry that ends in a colon checks just the chosen encoding; its data bytes are
        // covered by reading the file back below.
        EXPECT_NE(utf8.find(name), std::string::npos) << name;
    }

    // The project's importer reads it back to the same store.
    reg::Clear();
    std::string error;
    ASSERT_TRUE(reg::ImportText(file, &error)) << error;
    EXPECT_TRUE(Take() == before);
    // Comparing the bytes also covers keys without values, which the snapshots do not hold.
    EXPECT_EQ(reg::ExportText(), file);

    // So do the system's file type check and hivex's regedit-format importer.
    const std::string path = Save(file);
    int status = 0;
    std::string kind = RunCommand("file -b '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(kind.find("Windows Registry little-endian text"), std::string::npos) << kind;
    std::string read = RunCommand("perl '" REG_READER "' '" + path + "'", &status);
    ASSERT_EQ(status, 0) << read;
    std::set<std::string> keys;
    Snapshot seen;
    std::istringstream lines(read);
    // The reader prints "K path" for a key and "V path|name|type|data" for a value, with the type
    // in decimal and the data as pairs of hex digits.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("K ", 0) == 0) {
            keys.insert(line.substr(2));
            continue;
        }
        ASSERT_EQ(line.rfind("V ", 0), 0u) << line;
        std::vector<std::string> f;
        std::istringstream fields(line.substr(2));
        for (std::string part; std::getline(fields, part, '|');) {
            f.push_back(part);
        }
        // getline yields no empty field after a trailing separator, so a value without data, such
        // as "None", would otherwise give three fields instead of four.
        if (line.back() == '|') {
            f.push_back("");
        }
        ASSERT_EQ(f.size(), 4u) << line;
        reg::Value v{static_cast<uint32_t>(std::stoul(f[2])), {}};
        for (size_t i = 0; i + 1 < f[3].size(); i += 2) {
            v.data.push_back(static_cast<uint8_t>(std::stoul(f[3].substr(i, 2), nullptr, 16)));
        }
        seen[f[0] + "|" + f[1]] = v;
    }
    // Equal sizes, together with finding each expected entry below, mean that the reader saw
    // nothing extra.
    ASSERT_EQ(seen.size(), before.size());
    for (const auto& [where, value] : before) {
        ASSERT_TRUE(seen.count(where)) << where;
        EXPECT_EQ(seen[where].type, value.type) << where;
        EXPECT_EQ(Hex(seen[where].data), Hex(value.data)) << where;
    }
    EXPECT_TRUE(keys.count(std::string(kKey) + "\\-dash\\Empty child"));
}

TEST_F(RegFile, ImportReportsEveryMalformedLineAndChangesNothing) {
    struct Case {
        const char* body;
        int line;
    };
    const Case cases[] = {
        {"\"T\"=hex(100000000):00\r\n", 4},                 // a type beyond 32 bits
        {"\"T\"=hex(ffffffffffffffffffffffff):00\r\n", 4},  // far beyond any integer
        {"\"T\"=hex():00\r\n", 4},
        {"\"T\"=hex(-1):00\r\n", 4},
        {"\"T\"=hex(1x):00\r\n", 4},
        {"\"T\"=hex:123\r\n", 4},
        {"\"T\"=hex:0g\r\n", 4},
        {"\"T\"=dword:123456789\r\n", 4},
        {"\"T\"=dword:\r\n", 4},
        {"\"T\"=dword:-1\r\n", 4},
        {"\"T\"=\"open\r\n", 4},
        {"\"Ok\"=dword:1\r\n\"T\"=hex(1):00,\\\r\n  zz\r\n", 5},  // the joined line's first line
        {"\"T\"=\"\xC3\x28\"\r\n", 4},                            // not UTF-8
    };
    for (const Case& c : cases) {
        std::string text =
            std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Bad]\r\n") + c.body;
        std::string error;
        EXPECT_FALSE(reg::ImportText(text, &error)) << c.body;
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << c.body << " -> " << error;
        // The key line itself is valid, so its absence shows that nothing before the bad line was
        // applied either.
        EXPECT_FALSE(reg::KeyExists("HKEY_LOCAL_MACHINE\\Bad")) << c.body;
    }

    // A comment never continues into the next line, even when it ends in a backslash.
    std::string error;
    // If the comment's final backslash joined the lines, "Kept" would vanish into the comment.
    ASSERT_TRUE(
        reg::ImportText("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\C]\r\n"
                        "; a folder: C:\\\r\n\"Kept\"=dword:00000007\r\n",
                        &error))
        << error;
    EXPECT_EQ(reg::GetDword("HKEY_LOCAL_MACHINE\\C", "Kept"), 7u);
}

TEST_F(RegFile, KeysNestAtMost512LevelsAndDeepTreesExportWithoutRecursion) {
    std::string path = "HKEY_LOCAL_MACHINE";
    // Counting starts at 1 because the root name is itself a level: 511 additions give 512 names.
    for (size_t depth = 1; depth < reg::kMaxKeyDepth; ++depth) {
        path += "\\k";
    }
    EXPECT_TRUE(reg::CreateKey(path));  // 512 names
    EXPECT_FALSE(reg::CreateKey(path + "\\k"));
    // Setting a value under a missing key would have to create that key, so it meets the same
    // bound.
    EXPECT_FALSE(reg::SetDword(path + "\\k", "x", 1));
    EXPECT_FALSE(reg::KeyExists(path + "\\k"));
    EXPECT_TRUE(reg::SetDword(path, "deepest", 5));

    std::string file = reg::ExportText();
    reg::Clear();
    std::string error;
    ASSERT_TRUE(reg::ImportText(file, &error)) << error;
    EXPECT_EQ(reg::GetDword(path, "deepest"), 5u);

    // One level more in a file is a clear error on its line, and nothing is applied.
    std::string deeper =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\New]\r\n\r\n[" + path + "\\k]\r\n";
    EXPECT_FALSE(reg::ImportText(deeper, &error));
    EXPECT_EQ(error, "line 5: key nested deeper than 512 levels");
    EXPECT_FALSE(reg::KeyExists("HKEY_LOCAL_MACHINE\\New"));
}

TEST_F(RegFile, EveryStoreTheImporterAcceptsExportsToTheSameStore) {
    std::string error;
    // A path without a root name would read back as a deletion ("[\-X]" exports as "[-X]") or name
    // the store's own root, where no value lives.
    for (const char* key : {"[\\-X]", "[\\]", "[\\\\HKEY_LOCAL_MACHINE\\X]", "[-]", "[-\\X]"}) {
        std::string text =
            std::string("Windows Registry Editor Version 5.00\r\n\r\n") + key + "\r\n\"v\"=dword:1\r\n";
        EXPECT_FALSE(reg::ImportText(text, &error)) << key;
        EXPECT_EQ(error, "line 3: key path without a root key name") << key;
    }
    EXPECT_FALSE(reg::SetDword("", "rootvalue", 1));
    EXPECT_FALSE(reg::SetDword("\\", "rootvalue", 1));
    EXPECT_TRUE(Take().empty());

    // Names that look like syntax stay names.
    ASSERT_TRUE(
        reg::ImportText("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[ -spaced\\-dash\\[bracket]\\semi;colon]\r\n"
                        "\"@\"=\"at\"\r\n\"=\"=\"-\"\r\n\"a\\\\b\"=hex(7):00,00\r\n"
                        "[HKLM\\\\double\\\\sep\\]\r\n@=-\r\n",
                        &error))
        << error;
    const Snapshot before = Take();
    // Three values from four value lines: "@=-" deletes the default value, so its key is left
    // without any.
    ASSERT_EQ(before.size(), 3u);
    const std::string file = reg::ExportText();
    reg::Clear();
    ASSERT_TRUE(reg::ImportText(file, &error)) << error;
    EXPECT_TRUE(Take() == before);
    // Doubled and trailing backslashes collapse, so the key is stored under its plain path.
    EXPECT_TRUE(reg::KeyExists("HKLM\\double\\sep"));
    // The leading space and the inner brackets belong to the key's name, and a quoted "-" is data,
    // not a deletion.
    EXPECT_EQ(reg::GetString(" -spaced\\-dash\\[bracket]\\semi;colon", "="), "-");
}

}  // namespace
