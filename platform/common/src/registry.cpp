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

// Null when the key does not exist or, when creating, lies deeper than kMaxKeyDepth.
Node* Walk(Node& root, std::string_view path, bool create) {
    std::vector<std::string> parts = Split(path);
    if (parts.size() > kMaxKeyDepth) {
        return nullptr;
    }
    Node* node = &root;
    for (const std::string& part : parts) {
        std::string key = ToUpperAscii(part);
        auto it = node->children.find(key);
        if (it == node->children.end()) {
            if (!create) {
                return nullptr;
            }
            auto child = std::make_unique<Node>();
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

// A REG_SZ is written as a quoted string only when that form reads back to the same bytes: whole
// UTF-16 units, one terminator at the end and none before it, and no line break (a reader splits
// lines there). Anything else is written as hex(1), as regedit does.
bool QuotableText(const Value& v, std::u16string* text) {
    if (v.type != kSz || v.data.size() < 2 || v.data.size() % 2 != 0) {
        return false;
    }
    std::u16string s = BytesUtf16(v.data);
    if (s.back() != 0) {
        return false;
    }
    s.pop_back();
    for (char16_t c : s) {
        if (c == 0 || c == u'\r' || c == u'\n') {
            return false;
        }
    }
    *text = std::move(s);
    return true;
}

// Hex data as regedit writes it: bytes joined by commas, lines broken after a comma with a
// backslash once they pass 76 columns, continuation lines indented by two spaces.
void WriteHex(const std::vector<uint8_t>& data, size_t column, std::string& out) {
    for (size_t i = 0; i < data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%02x", data[i]);
        out += buf;
        column += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            if (column > 76) {
                out += "\\\r\n  ";
                column = 2;
            }
        }
    }
}

void ExportValue(const std::string& name, const Value& v, std::string& out) {
    size_t start = out.size();
    out += name.empty() ? std::string("@") : "\"" + Escape(name) + "\"";
    out += '=';
    std::u16string text;
    if (QuotableText(v, &text)) {
        out += "\"" + Escape(Utf16ToUtf8(text)) + "\"";
    } else if (v.type == kDword && v.data.size() == 4) {
        char buf[16];
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        std::snprintf(buf, sizeof(buf), "dword:%08x", d);
        out += buf;
    } else {
        if (v.type == kBinary) {
            out += "hex:";
        } else {
            char buf[16];
            std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
            out += buf;
        }
        WriteHex(v.data, out.size() - start, out);
    }
    out += "\r\n";
}

// Writes `top` (at `path`) and everything below it, depth first in name order, without recursion.
void ExportTree(const Node& top, const std::string& path, std::string& out) {
    std::vector<std::pair<const Node*, std::string>> pending{{&top, path}};
    while (!pending.empty()) {
        auto [node, where] = std::move(pending.back());
        pending.pop_back();
        if (!where.empty()) {
            out += "[" + where + "]\r\n";
            for (const auto& [key, entry] : node->values) {
                ExportValue(entry.first, entry.second, out);
            }
            out += "\r\n";
        }
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            const Node& child = *it->second;
            pending.emplace_back(&child, where.empty() ? child.name : where + "\\" + child.name);
        }
    }
}

// The file as regedit writes it: UTF-16LE with a byte-order mark.
std::string Utf16File(std::string_view utf8) {
    std::u16string wide = Utf8ToUtf16(utf8);
    std::string out = "\xFF\xFE";
    out.reserve(2 + 2 * wide.size());
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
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

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hexadecimal number of at most 32 bits (leading zeros allowed); nullopt for anything else.
std::optional<uint32_t> ParseHex32(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    int value = 0;
    size_t count = 0;  // digits of the byte being read: one or two
    auto flush = [&] {
        if (count != 0) {
            out->push_back(static_cast<uint8_t>(value));
            value = 0;
            count = 0;
        }
    };
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            flush();
            continue;
        }
        int d = HexDigit(c);
        if (d < 0 || count == 2) {
            return false;
        }
        value = value * 16 + d;
        ++count;
    }
    flush();
    return true;
}

// One parsed line, kept until the whole text has proved valid. The name is used by the two value
// kinds and the value by kSet alone.
struct Op {
    enum Kind { kKey, kDeleteKey, kSet, kDeleteValue } kind;
    std::string path, name;
    Value value;
};

bool ParseText(std::string_view input, std::vector<Op>* ops, std::string* error) {
    std::string text(input);
    // UTF-16LE files (as regedit writes them) are converted first.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                 (static_cast<unsigned char>(text[i + 1]) << 8)));
        }
        text = Utf16ToUtf8(wide);
    } else if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    // Join continuation lines (a trailing backslash). A key line or a comment never continues.
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string pending;
    int pendingLine = 0;
    bool continuing = false;
    while (std::getline(in, line)) {
        ++number;
        if (Utf16ToUtf8(Utf8ToUtf16(line)) != line) {
            if (error)
                *error = "line " + std::to_string(number) + ": not valid UTF-8 text";
            return false;
        }
        std::string t = Trim(line);
        if (!continuing) {
            pendingLine = number;
        }
        bool opensLine = !continuing && !t.empty() && (t[0] == '[' || t[0] == ';');
        if (!t.empty() && t.back() == '\\' && !opensLine) {
            pending += t.substr(0, t.size() - 1);
            continuing = true;
            continue;
        }
        pending += t;
        lines.emplace_back(pendingLine, pending);
        pending.clear();
        continuing = false;
    }
    if (continuing) {
        lines.emplace_back(pendingLine, pending);
    }

    bool header = false;
    std::string current;
    for (auto& [n, l] : lines) {
        auto fail = [&, n = n](const std::string& what) {
            if (error)
                *error = "line " + std::to_string(n) + ": " + what;
            return false;
        };
        if (l.empty() || l[0] == ';') {
            continue;
        }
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
            std::string key = l.substr(1, l.size() - 2);
            bool deletion = !key.empty() && key[0] == '-';
            if (deletion) {
                key.erase(0, 1);
            }
            // A path starts with its root's name: "[\-X]" would name a root that reads back as a
            // deletion, and "[\]" the store's own root, which holds no values.
            if (key.empty() || key[0] == '\\') {
                return fail("key path without a root key name");
            }
            if (Split(key).size() > kMaxKeyDepth) {
                return fail("key nested deeper than " + std::to_string(kMaxKeyDepth) + " levels");
            }
            if (deletion) {
                ops->push_back({Op::kDeleteKey, key, "", {}});
                current.clear();
            } else {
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
        if (data == "-") {
            ops->push_back({Op::kDeleteValue, current, name, {}});
            continue;
        }
        if (!data.empty() && data[0] == '"') {
            size_t p = 0;
            std::string s;
            if (!ParseQuoted(data, p, &s) || Trim(std::string_view(data).substr(p)) != "") {
                return fail("bad string value");
            }
            v.type = kSz;
            v.data = Utf16Bytes(Utf8ToUtf16(s), true);
        } else if (data.rfind("dword:", 0) == 0) {
            std::string digits = data.substr(6);
            std::optional<uint32_t> number = digits.size() <= 8 ? ParseHex32(digits) : std::nullopt;
            if (!number) {
                return fail("bad dword value");
            }
            uint32_t d = *number;
            v.type = kDword;
            v.data = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
        } else if (data.rfind("hex", 0) == 0) {
            size_t colon = data.find(':');
            if (colon == std::string::npos) {
                return fail("bad hex value");
            }
            std::string kind = data.substr(3, colon - 3);
            if (kind.empty()) {
                v.type = kBinary;
            } else if (auto type = kind.size() >= 3 && kind.front() == '(' && kind.back() == ')'
                                       ? ParseHex32(std::string_view(kind).substr(1, kind.size() - 2))
                                       : std::nullopt) {
                v.type = *type;
            } else {
                return fail("bad hex type (a hexadecimal number of at most 32 bits in parentheses)");
            }
            if (!ParseHexBytes(std::string_view(data).substr(colon + 1), &v.data)) {
                return fail("bad hex bytes");
            }
        } else {
            return fail("unknown value format");
        }
        ops->push_back({Op::kSet, current, name, std::move(v)});
    }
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
    if (Split(path).empty()) {
        return false;
    }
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

bool SetValue(std::string_view path, std::string_view name, Value value) {
    if (Split(path).empty()) {
        return false;  // values live in keys; the store's root is none
    }
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    Node* n = Walk(s.root, path, true);
    if (n == nullptr) {
        return false;
    }
    n->values[ToUpperAscii(name)] = {std::string(name), std::move(value)};
    return true;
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

bool SetDword(std::string_view path, std::string_view name, uint32_t d) {
    return SetValue(path, name,
                    Value{kDword, {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)}});
}

bool SetQword(std::string_view path, std::string_view name, uint64_t q) {
    Value v{kQword, {}};
    for (int i = 0; i < 8; ++i) {
        v.data.push_back(static_cast<uint8_t>(q >> (8 * i)));
    }
    return SetValue(path, name, std::move(v));
}

bool SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type) {
    return SetValue(path, name, Value{type, Utf16Bytes(Utf8ToUtf16(utf8), true)});
}

bool SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& items) {
    std::vector<uint8_t> data;
    for (const std::string& item : items) {
        auto bytes = Utf16Bytes(Utf8ToUtf16(item), true);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    data.push_back(0);
    data.push_back(0);
    return SetValue(path, name, Value{kMultiSz, std::move(data)});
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
    if (!ParseText(text, &ops, error)) {
        return false;
    }
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (Op& op : ops) {
        switch (op.kind) {
            case Op::kKey:
                (void)Walk(s.root, op.path, true);  // the depth was checked while parsing
                break;
            case Op::kDeleteKey:
                RemoveKeyLocked(s.root, op.path);
                break;
            case Op::kSet:
                if (Node* n = Walk(s.root, op.path, true)) {
                    n->values[ToUpperAscii(op.name)] = {op.name, std::move(op.value)};
                }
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

std::string ExportText(std::string_view root) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (root.empty()) {
        ExportTree(s.root, "", out);
    } else if (Node* n = Walk(s.root, root, false)) {
        // Rebuild the path with the stored spelling of each key.
        std::string path;
        Node* walk = &s.root;
        for (const std::string& part : Split(root)) {
            walk = walk->children.at(ToUpperAscii(part)).get();
            path += (path.empty() ? "" : "\\") + walk->name;
        }
        ExportTree(*n, path, out);
    }
    return Utf16File(out);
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
