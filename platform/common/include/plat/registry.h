// The registry store of the simulated machine: one tree for kernel mode (device and driver keys) and
// user mode (HKEY_LOCAL_MACHINE), loaded from and saved to .reg text ("Windows Registry Editor
// Version 5.00"). Key paths are backslash-separated and case-insensitive, starting at a root such as
// "HKEY_LOCAL_MACHINE". Value data is kept as Windows keeps it: strings in UTF-16LE with their
// terminator, DWORDs little-endian. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::reg {

enum ValueType : uint32_t {
    kNone = 0,
    kSz = 1,
    kExpandSz = 2,
    kBinary = 3,
    kDword = 4,
    kMultiSz = 7,
    kQword = 11,
};

struct Value {
    uint32_t type = kNone;
    std::vector<uint8_t> data;
};

// Keys nest at most this deep (a path of this many names), as on Windows.
inline constexpr size_t kMaxKeyDepth = 512;

// CreateKey and the setters fail for a path deeper than kMaxKeyDepth or without any name.
bool CreateKey(std::string_view path);
bool KeyExists(std::string_view path);
bool DeleteKey(std::string_view path);  // with everything below it
std::vector<std::string> SubKeys(std::string_view path);
std::vector<std::string> ValueNames(std::string_view path);

// SetValue creates the key. An empty name is the key's default value.
bool SetValue(std::string_view path, std::string_view name, Value value);
std::optional<Value> GetValue(std::string_view path, std::string_view name);
bool DeleteValue(std::string_view path, std::string_view name);

bool SetDword(std::string_view path, std::string_view name, uint32_t value);
bool SetQword(std::string_view path, std::string_view name, uint64_t value);
bool SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type = kSz);
bool SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& items);
std::optional<uint32_t> GetDword(std::string_view path, std::string_view name);
std::optional<std::string> GetString(std::string_view path, std::string_view name);

// .reg text. Import merges into the store (with "[-key]" and "name"=- deletions); on a syntax error
// nothing is changed and `error` names the line. It reads UTF-16LE text with a byte-order mark and
// UTF-8 text (with or without one). Export writes the file as regedit does: UTF-16LE with a
// byte-order mark and CRLF lines, text that a quoted string cannot carry (line breaks, no or an
// early terminator, an odd length) as hex(1), REG_EXPAND_SZ and REG_MULTI_SZ as hex(2) and hex(7).
// What Import accepts, Export writes back to a file that imports to the same store.
bool ImportText(std::string_view text, std::string* error);
std::string ExportText(std::string_view root = "");
bool LoadFile(const std::string& file, std::string* error);
bool SaveFile(const std::string& file, std::string_view root = "");

void Clear();

}  // namespace plat::reg
