// The two hardware gates of the check-and-enable sequence: the supported-platform check (the SMBIOS
// system version or family and the modem's PCI device and subsystem IDs must appear together in the
// built-in table) and the FCC-mode marker in the platform's first OEM SMBIOS structure of type 133.
//
// Both read the raw SMBIOS data through GetSystemFirmwareTable('RSMB'); the platform check also walks
// the device list through SetupAPI. Every walk stays inside the data actually returned. Called on the
// worker thread; no state is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of the supported-platform table: a laptop's model name and the module models it carries, as
// (PCI device ID << 16) | PCI subsystem ID.
struct PlatformEntry {
    std::string name;
    std::vector<uint32_t> ids;
};

// The 27 rows, in their fixed order; built during static initialisation.
extern const std::vector<PlatformEntry> SupportPlatformTable;

// The two texts of the SMBIOS system-information structure that the check uses; empty when absent.
struct SmbiosSystemInfo {
    std::string version;
    std::string family;
};

// True when the platform and the modem appear together in SupportPlatformTable.
bool VerifyPlatform();
// True when the first type-133 structure carries the platform marker. Writes only debugger output.
bool GetIsFccMode();
void ReadSmbiosSystemInfo(SmbiosSystemInfo* info);
// 0 with the hardware ID of the device described as "Tarvell PCI Express"; 3 when there is none or
// the device list cannot be read.
int GetTarvellHwid(std::string* hwid);
// The 4 characters after "DEV_" and after "SUBSYS_" of the upper-cased hardware ID; false unless both
// are there in full.
bool GetDeviceIDSubSystemID(const std::string& hwid, std::string* deviceId, std::string* subsystemId);
// 0 when the platform text holds a product-line word (case-sensitive) or equals the row name apart from
// letter case.
int ComparePlatformName(const char* platform, const char* rowName);
