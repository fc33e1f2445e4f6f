// What the PnP manager's parts share: its trace, the store paths of the device, class and service
// keys, and text conversion.
#pragma once

#include <string>

namespace pnp {

inline constexpr char kEnumRoot[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
inline constexpr char kClassRoot[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
inline constexpr char kServicesRoot[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// A line of the "pnp" trace (when tracing is on).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Utf8(const std::u16string& text);

}  // namespace pnp
