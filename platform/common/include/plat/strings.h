// UTF-8 / UTF-16 conversions shared by both platform layers (WCHAR is char16_t here).
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Case-insensitive compare of ASCII letters (registry key and value names, INF keywords).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view text);

}  // namespace plat
