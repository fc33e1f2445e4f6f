// The registry store of the simulated machine: one tree for kernel mode (device and driver keys) and
// user mode (HKEY_LOCAL_MACHINE), loaded from and saved to .reg text ("Windows Registry Editor
// Version 5.00"). Key paths are backslash-separated and case-insensitive, starting at a root such as
// "HKEY_LOCAL_MACHINE". Value data is kept as Windows keeps it: strings in UTF-16LE with their
// terminator, DWORDs little-endian. Thread-safe.
#pragma once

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

bool CreateKey(std::string_view path);
bool KeyExists(std::string_view path);
bool DeleteKey(std::string_view path);  // with everything below it
std::vector<std::string> SubKeys(std::string_view path);
std::vector<std::string> ValueNames(std::string_view path);

// SetValue creates the key. An empty name is the key's default value.
void SetValue(std::string_view path, std::string_view name, Value value);
std::optional<Value> GetValue(std::string_view path, std::string_view name);
bool DeleteValue(std::string_view path, std::string_view name);

void SetDword(std::string_view path, std::string_view name, uint32_t value);
void SetQword(std::string_view path, std::string_view name, uint64_t value);
void SetString(std::string_view path, std::string_view name, std::string_view utf8, uint32_t type = kSz);
void SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& items);
std::optional<uint32_t> GetDword(std::string_view path, std::string_view name);
std::optional<std::string> GetString(std::string_view path, std::string_view name);

// .reg text. Import merges into the store (with "[-key]" and "name"=- deletions); on a syntax error
// nothing is changed and `error` names the line.
bool ImportText(std::string_view text, std::string* error);
std::string ExportText(std::string_view root = "");
bool LoadFile(const std::string& file, std::string* error);
bool SaveFile(const std::string& file, std::string_view root = "");

void Clear();

}  // namespace plat::reg
