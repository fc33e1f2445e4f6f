// The machine's SMBIOS, as GetSystemFirmwareTable('RSMB') returns it: an 8-byte header {calling
// method, major 3, minor 2, DMI revision, table length} and the structures: BIOS information (type 0),
// system information (type 1), the OEM structure of type 133 when configured, and end of table
// (type 127).
//
// The table is built on every call from registry values under kSmbiosKey (the machine's settings):
//   SystemManufacturer, SystemProductName, SystemVersion, SystemFamily (REG_SZ): the type-1 texts.
//   SystemInfoLength (REG_DWORD): formatted length of the type-1 structure, 4 to 27 (default 27,
//     which holds the Family field at 0x1A; 25 ends before it); 0 leaves the structure out.
//   OemMarker (REG_SZ): the text of the type-133 structure; without it there is no such structure.
//   OemField (REG_DWORD): the formatted byte at offset 4 of that structure (default 1, the number of
//     its text); OemLength (REG_DWORD): its formatted length (default 5, at least 4).
//   OemMalformed (REG_DWORD 1): the type-133 structure comes last and its text runs to the end of the
//     table without the terminating pair of zero bytes.
//   Absent (REG_DWORD 1): the machine has no SMBIOS table.
// A raw table set with SetRawSmbios replaces all of this until cleared (crafted tables for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace plat::firmware {

inline constexpr const char* kSmbiosKey = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\SMBIOS";

// The raw SMBIOS data from the settings; empty when the machine has none.
std::vector<uint8_t> BuildSmbios();
// Replaces the whole raw data (header included); nullopt goes back to the settings.
void SetRawSmbios(std::optional<std::vector<uint8_t>> raw);

}  // namespace plat::firmware
