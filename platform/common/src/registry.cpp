/*
 * Keeps an in-memory registry, a tree of keys with typed values, and converts it to and from .reg
 * text. The typed setters and getters only translate between C++ values and raw bytes, then go
 * through SetValue and GetValue, which lock the one shared store and find the key with Walk.
 * Import has two stages: ParseText turns text into a list of operations without touching the tree,
 * then ImportText applies them under the lock. That lock is not recursive, so code holding it must
 * use the helpers that take a Node and must not call a public function.
 */
#include "plat/registry.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "plat/strings.h"

namespace plat::reg {
namespace {

// Both maps are keyed by the upper-cased name, which makes lookup case-insensitive and listing
// order independent of spelling. A node owns its children, so erasing one frees its whole subtree.
struct Node {
    std::string name;                                             // as first written
    std::map<std::string, std::unique_ptr<Node>> children;        // key: upper-case name
    // The pair holds the name as last written by SetValue or an import, and the data. The default
    // value has an empty name.
    std::map<std::string, std::pair<std::string, Value>> values;  // key: upper-case name
};

// The lock guards the whole tree under root; a Node pointer from Walk must not be used after it is
// released.
struct Store {
    std::mutex lock;
    Node root;
};

// The store is created on first use and never freed, so it stays usable while other static objects
// are being destroyed.
Store& Get() {
    static Store* store = new Store;
    return *store;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives "A" and "B". An empty path gives no parts.
std::vector<std::string> Split(std::string_view path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            if (!current.empty()) {
                parts.push_back(current);
            }
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

// Follows the path one key at a time; the caller holds the store's lock. An empty path yields the
// root itself. With create set, every missing key on the way is added and the result is never
// null; without it, the first missing key ends the search with nullptr.
Node* Walk(Node& root, std::string_view path, bool create) {
    Node* node = &root;
    for (const std::string& part : Split(path)) {
        std::string key = ToUpperAscii(part);
        auto it = node->children.find(key);
        if (it == node->children.end()) {
            if (!create) {
                return nullptr;
            }
            auto child = std::make_unique<Node>();
            // Only a new node takes its spelling from the path; later walks with another case
            // leave the stored name alone.
            child->name = part;
            it = node->children.emplace(key, std::move(child)).first;
        }
        node = it->second.get();
    }
    return node;
}

// Writes each unit low byte first, the order in which string values are stored: "A" with a
// terminator becomes 41 00 00 00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s, bool terminate) {
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

std::u16string BytesUtf16(const std::vector<uint8_t>& data) {
    std::u16string out;
    // The bound i + 1 drops an odd last byte instead of reading past the end; empty data gives an
    // empty string.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return out;
}

// --- .reg text -------------------------------------------------------------------------------

std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Prints a key's header and values, then its subkeys depth first, so a parent's section comes
// before those of its children. An empty path marks the store's root, which has no name to put in
// brackets, and so only its children are visited.
void ExportNode(const Node& node, const std::string& path, std::ostringstream& out) {
    if (!path.empty()) {
        out << "[" << path << "]\r\n";
        for (const auto& [key, entry] : node.values) {
            const std::string& name = entry.first;
            const Value& v = entry.second;
            // An empty name is the default value, written as a bare @ without quotes; ParseText
            // maps it back to an empty name.
            out << (name.empty() ? std::string("@") : "\"" + Escape(name) + "\"") << "=";
            if (v.type == kSz) {
                std::u16string s = BytesUtf16(v.data);
                // The terminator is not part of the quoted text. ParseText adds exactly one back,
                // so data that ended in several zeros or none returns with one.
                while (!s.empty() && s.back() == 0) {
                    s.pop_back();
                }
                // A dword whose data is not four bytes long goes to the hex branch below, which
                // keeps its bytes and type whatever the length.
                out << "\"" << Escape(Utf16ToUtf8(s)) << "\"";
            } else if (v.type == kDword && v.data.size() == 4) {
                char buf[16];
                // Bytes are stored lowest first: 78 56 34 12 prints as dword:12345678. The top
                // byte is widened to unsigned before the shift because 0x80 or more would not fit
                // in a signed int.
                uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
                std::snprintf(buf, sizeof(buf), "dword:%08x", d);
                out << buf;
            } else {
                if (v.type == kBinary) {
                    out << "hex:";
                } else {
                    char buf[16];
                    // Types without a form of their own carry their number in hex, so type 7 gives
                    // "hex(7):". The longest prefix, with eight digits, takes 15 bytes including
                    // the terminator.
                    std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
                    out << buf;
                }
                for (size_t i = 0; i < v.data.size(); ++i) {
                    char buf[4];
                    std::snprintf(buf, sizeof(buf), "%02x", v.data[i]);
                    out << (i ? "," : "") << buf;
                }
            }
            out << "\r\n";
        }
        out << "\r\n";
    }
    for (const auto& [key, child] : node.children) {
        // A top-level key starts the path without a leading backslash; deeper ones are joined to
        // their parent's path in the stored spelling.
        ExportNode(*child, path.empty() ? child->name : path + "\\" + child->name, out);
    }
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

// Reads a quoted string starting at s[pos] == '"'; leaves pos after the closing quote.
bool ParseQuoted(const std::string& s, size_t& pos, std::string* out) {
    if (pos >= s.size() || s[pos] != '"') {
        return false;
    }
    ++pos;
    out->clear();
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '\\' && pos < s.size()) {
            out->push_back(s[pos++]);
        } else if (c == '"') {
            return true;
        } else {
            out->push_back(c);
        }
    }
    // The text ran out before a closing quote; out then holds what was read so far, which callers
    // discard.
    return false;
}

// Reads hex bytes of one or two digits separated by commas or blanks. Repeated separators add
// nothing, empty text gives no bytes, and a third digit in a row or any other character fails:
// "1,,0a" gives 01 0A.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    std::string digits;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!digits.empty()) {
                out->push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() < 2) {
            digits.push_back(c);
        } else {
            return false;
        }
    }
    // The last byte has no separator after it, so it is still waiting in digits.
    if (!digits.empty()) {
        out->push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
    }
    return true;
}

// One parsed line, kept until the whole text has proved valid. The name is used by the two value
// kinds and the value by kSet alone.
struct Op {
    enum Kind { kKey, kDeleteKey, kSet, kDeleteValue } kind;
    std::string path, name;
    Value value;
};

// Appends the operations to ops in file order and returns false at the first bad line, with its
// number in error if that is not null. It needs no lock, since it never looks at the store.
bool ParseText(std::string_view input, std::vector<Op>* ops, std::string* error) {
    std::string text(input);
    // UTF-16LE files (as regedit writes them) are converted first.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        std::u16string wide;
        // Starts after the two-byte mark and pairs the rest low byte first; a single byte left at
        // the end is ignored.
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                 (static_cast<unsigned char>(text[i + 1]) << 8)));
        }
        text = Utf16ToUtf8(wide);
    } else if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    // Join continuation lines (a trailing backslash).
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string pending;
    int pendingLine = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = Trim(line);
        if (pending.empty()) {
            // A joined line is reported under the number of the physical line where it began.
            pendingLine = number;
        }
        // The backslash is removed and the next line is added after trimming, so "hex:01,\"
        // followed by "  02" becomes "hex:01,02". Key lines are exempt, as a backslash there
        // belongs to a path.
        if (!t.empty() && t.back() == '\\' && t[0] != '[') {
            pending += t.substr(0, t.size() - 1);
            continue;
        }
        pending += t;
        lines.emplace_back(pendingLine, pending);
        pending.clear();
    }
    // Text that ends on a continuation still yields its last line.
    if (!pending.empty()) {
        lines.emplace_back(pendingLine, pending);
    }

    bool header = false;
    std::string current;
    for (auto& [n, l] : lines) {
        // The init capture of n is needed because lambdas cannot capture structured bindings
        // before C++20. It returns false so that callers can report and leave in one statement.
        auto fail = [&, n = n](const std::string& what) {
            if (error)
                *error = "line " + std::to_string(n) + ": " + what;
            return false;
        };
        if (l.empty() || l[0] == ';') {
            continue;
        }
        // The first line that is neither blank nor a comment must be one of the two signatures,
        // compared exactly.
        if (!header) {
            if (l != "Windows Registry Editor Version 5.00" && l != "REGEDIT4") {
                return fail("not a registry file (missing \"Windows Registry Editor Version 5.00\")");
            }
            header = true;
            continue;
        }
        if (l[0] == '[') {
            if (l.back() != ']') {
                return fail("key line without ']'");
            }
            // The line begins with [ and ends with ], so it has at least two characters and the
            // length cannot wrap around.
            std::string key = l.substr(1, l.size() - 2);
            if (!key.empty() && key[0] == '-') {
                ops->push_back({Op::kDeleteKey, key.substr(1), "", {}});
                // A deleted key does not become the current one, so a value line right after it is
                // refused.
                current.clear();
            } else {
                if (key.empty()) {
                    return fail("empty key name");
                }
                current = key;
                ops->push_back({Op::kKey, current, "", {}});
            }
            continue;
        }
        if (current.empty()) {
            return fail("value outside a key");
        }
        size_t pos = 0;
        std::string name;
        // The name stays empty for @, the same form in which ExportNode finds the default value.
        if (l[0] == '@') {
            pos = 1;
        } else if (!ParseQuoted(l, pos, &name)) {
            return fail("bad value name");
        }
        while (pos < l.size() && l[pos] == ' ')
            ++pos;
        if (pos >= l.size() || l[pos] != '=') {
            return fail("'=' expected");
        }
        std::string data = Trim(std::string_view(l).substr(pos + 1));
        Value v;
        // An unquoted lone dash deletes the value, while "-" in quotes is an ordinary string.
        if (data == "-") {
            ops->push_back({Op::kDeleteValue, current, name, {}});
            continue;
        }
        if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            std::string s;
            // Only blanks may follow the closing quote.
            if (!ParseQuoted(data, p, &s) || Trim(std::string_view(data).substr(p)) != "") {
                return fail("bad string value");
            }
            v.type = kSz;
            v.data = Utf16Bytes(Utf8ToUtf16(s), true);
        } else if (data.rfind("dword:", 0) == 0) {
            std::string digits = data.substr(6);
            // Checking the digits first keeps std::stoul from throwing and from accepting a sign
            // or an 0x prefix. Eight digits are the most that fit in 32 bits, and fewer are fine:
            // dword:1a is stored as 1A 00 00 00.
            if (digits.empty() || digits.size() > 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return fail("bad dword value");
            }
            uint32_t d = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
            v.type = kDword;
            v.data = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
        } else if (data.rfind("hex", 0) == 0) {
            size_t colon = data.find(':');
            if (colon == std::string::npos) {
                return fail("bad hex value");
            }
            // The text between "hex" and the colon selects the type: nothing means binary, and
            // "(2)" means type 2.
            std::string kind = data.substr(3, colon - 3);
            if (kind.empty()) {
                v.type = kBinary;
            } else if (kind.size() >= 3 && kind.front() == '(' && kind.back() == ')' &&
                       kind.find_first_not_of("0123456789abcdefABCDEF", 1) == kind.size() - 1) {
                v.type = static_cast<uint32_t>(std::stoul(kind.substr(1, kind.size() - 2), nullptr, 16));
            } else {
                return fail("bad hex type");
            }
            if (!ParseHexBytes(std::string_view(data).substr(colon + 1), &v.data)) {
                return fail("bad hex bytes");
            }
        } else {
            return fail("unknown value format");
        }
        ops->push_back({Op::kSet, current, name, std::move(v)});
    }
    // Reached with text that is empty or holds only blank lines and comments.
    if (!header) {
        if (error)
            *error = "empty registry file";
        return false;
    }
    return true;
}

// Removes a key with everything below it. The caller holds the lock. A missing key or parent is
// ignored, and an empty path does nothing because the root has no parent to be erased from.
void RemoveKeyLocked(Node& root, std::string_view path) {
    std::vector<std::string> parts = Split(path);
    if (parts.empty()) {
        return;
    }
    std::string last = ToUpperAscii(parts.back());
    parts.pop_back();
    Node* parent = &root;
    for (const std::string& p : parts) {
        auto it = parent->children.find(ToUpperAscii(p));
        if (it == parent->children.end()) {
            return;
        }
        parent = it->second.get();
    }
    parent->children.erase(last);
}

}  // namespace

bool CreateKey(std::string_view path) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return Walk(s.root, path, true) != nullptr;
}

bool KeyExists(std::string_view path) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return Walk(s.root, path, false) != nullptr;
}

bool DeleteKey(std::string_view path) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    // RemoveKeyLocked reports nothing, so the key is looked up first, under the same lock, to give
    // the result.
    if (Walk(s.root, path, false) == nullptr) {
        return false;
    }
    RemoveKeyLocked(s.root, path);
    return true;
}

// Names come in the order of their upper-case form, in their stored spelling. A missing key and
// one without subkeys both give an empty list.
std::vector<std::string> SubKeys(std::string_view path) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> out;
    if (Node* n = Walk(s.root, path, false)) {
        for (auto& [k, child] : n->children) {
            out.push_back(child->name);
        }
    }
    return out;
}

std::vector<std::string> ValueNames(std::string_view path) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> out;
    if (Node* n = Walk(s.root, path, false)) {
        for (auto& [k, entry] : n->values) {
            out.push_back(entry.first);
        }
    }
    return out;
}

// Creates the key and its parents when needed. An existing value is replaced in full: data, type
// and the spelling of its name.
void SetValue(std::string_view path, std::string_view name, Value value) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    Node* n = Walk(s.root, path, true);
    n->values[ToUpperAscii(name)] = {std::string(name), std::move(value)};
}

std::optional<Value> GetValue(std::string_view path, std::string_view name) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    Node* n = Walk(s.root, path, false);
    if (n == nullptr) {
        return std::nullopt;
    }
    auto it = n->values.find(ToUpperAscii(name));
    if (it == n->values.end()) {
        return std::nullopt;
    }
    // The caller gets a copy, which stays valid after the lock is released and the value changes.
    return it->second.second;
}

// True only if a value was removed; a missing key is not created.
bool DeleteValue(std::string_view path, std::string_view name) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    Node* n = Walk(s.root, path, false);
    return n != nullptr && n->values.erase(ToUpperAscii(name)) > 0;
}

void SetDword(std::string_view path, std::string_view name, uint32_t d) {
    SetValue(path, name, Value{kDword, {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)}});
}

void SetQword(std::string_view path, std::string_view name, uint64_t q) {
    Value v{kQword, {}};
    // Stores the lowest byte first, so 0x0102 becomes 02 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) {
        v.data.push_back(static_cast<uint8_t>(q >> (8 * i)));
    }
    SetValue(path, name, std::move(v));
}

// The type only labels the value; the bytes are terminated UTF-16 whichever type is passed.
void SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type) {
    SetValue(path, name, Value{type, Utf16Bytes(Utf8ToUtf16(utf8), true)});
}

// Each item has its own terminator and one more ends the list: "a" and "b" give 61 00 00 00 62 00
// 00 00 00 00. An empty list is stored as two zero bytes.
void SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& items) {
    std::vector<uint8_t> data;
    for (const std::string& item : items) {
        auto bytes = Utf16Bytes(Utf8ToUtf16(item), true);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    data.push_back(0);
    data.push_back(0);
    SetValue(path, name, Value{kMultiSz, std::move(data)});
}

std::optional<uint32_t> GetDword(std::string_view path, std::string_view name) {
    auto v = GetValue(path, name);
    // A value of another type or length counts as absent; nothing is converted.
    if (!v || v->type != kDword || v->data.size() != 4) {
        return std::nullopt;
    }
    return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (uint32_t(v->data[3]) << 24);
}

// Gives the text without its trailing zeros, however many there are. References in a kExpandSz
// value are returned as stored, not expanded.
std::optional<std::string> GetString(std::string_view path, std::string_view name) {
    auto v = GetValue(path, name);
    if (!v || (v->type != kSz && v->type != kExpandSz)) {
        return std::nullopt;
    }
    std::u16string s = BytesUtf16(v->data);
    while (!s.empty() && s.back() == 0) {
        s.pop_back();
    }
    return Utf16ToUtf8(s);
}

bool ImportText(std::string_view text, std::string* error) {
    std::vector<Op> ops;
    // Parsing everything first means that a bad line anywhere leaves the registry unchanged.
    if (!ParseText(text, &ops, error)) {
        return false;
    }
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    // Order matters: deleting a key and then listing it again in the same text leaves it with only
    // the newly listed content. One lock covers the whole loop, so other threads see none or all
    // of the import.
    for (Op& op : ops) {
        switch (op.kind) {
            case Op::kKey:
                Walk(s.root, op.path, true);
                break;
            case Op::kDeleteKey:
                RemoveKeyLocked(s.root, op.path);
                break;
            case Op::kSet:
                Walk(s.root, op.path, true)->values[ToUpperAscii(op.name)] = {op.name, std::move(op.value)};
                break;
            case Op::kDeleteValue:
                if (Node* n = Walk(s.root, op.path, false)) {
                    n->values.erase(ToUpperAscii(op.name));
                }
                break;
        }
    }
    return true;
}

// An empty root exports everything; a key that does not exist gives the signature line alone.
std::string ExportText(std::string_view root) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::ostringstream out;
    out << "Windows Registry Editor Version 5.00\r\n\r\n";
    if (root.empty()) {
        ExportNode(s.root, "", out);
    } else if (Node* n = Walk(s.root, root, false)) {
        // Rebuild the path with the stored spelling of each key.
        std::string path;
        Node* walk = &s.root;
        for (const std::string& part : Split(root)) {
            // The lookup cannot fail: Walk has just found the same path and the lock is still
            // held.
            walk = walk->children.at(ToUpperAscii(part)).get();
            path += (path.empty() ? "" : "\\") + walk->name;
        }
        ExportNode(*n, path, out);
    }
    return out.str();
}

bool LoadFile(const std::string& file, std::string* error) {
    // Binary mode hands ParseText the bytes unchanged, which UTF-16 input depends on.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open " + file;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ImportText(text.str(), error);
}

bool SaveFile(const std::string& file, std::string_view root) {
    // Binary mode keeps the \r\n endings that ExportText writes from being translated again.
    // Earlier content is dropped as soon as the file opens.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    out << ExportText(root);
    return static_cast<bool>(out);
}

void Clear() {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    // The root node itself stays, since Walk starts from it.
    s.root.children.clear();
    s.root.values.clear();
}

}  // namespace plat::reg
