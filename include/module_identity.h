// The modem module's identity, shared by the drivers, the service and the simulated module: the maker's
// PCI vendor ID, the PCI device IDs of the two module models, their subsystem IDs, and the USB IDs of
// the emulated device, and the platform identity that the radio-enable service checks (the laptops that
// carry the module, the makers' product-line words and the FCC-mode platform marker). Plain constants,
// no dependencies, usable from kernel and user mode.
#pragma once

#include <stdint.h>

namespace module_identity {

constexpr uint16_t kPciVendorId = 0x1F5E;
constexpr uint16_t kPciDeviceIdModel1 = 0x0A11;
constexpr uint16_t kPciDeviceIdModel2 = 0x0A12;
constexpr uint16_t kPciSubsystemVendorId = 0x1F5E;
constexpr uint16_t kPciSubsystemIdModel1 = 0x4011;
constexpr uint16_t kPciSubsystemIdModel2 = 0x4012;
constexpr uint8_t kPciRevisionId = 0x01;
// Network controller, other.
constexpr uint32_t kPciClassCode = 0x028000;

constexpr uint16_t kUsbVendorId = 0x3E11;
constexpr uint16_t kUsbProductIdModel1 = 0x1011;
constexpr uint16_t kUsbProductIdModel2 = 0x1012;

// ---- Platforms that carry the module -----------------------------------------------------------------

// A module model as the supported-platform check names it: (PCI device ID << 16) | PCI subsystem ID.
constexpr uint32_t ModelId(uint16_t deviceId, uint16_t subsystemId) {
    return (uint32_t(deviceId) << 16) | subsystemId;
}
constexpr uint32_t kModelId1 = ModelId(kPciDeviceIdModel1, kPciSubsystemIdModel1);
constexpr uint32_t kModelId2 = ModelId(kPciDeviceIdModel2, kPciSubsystemIdModel2);

// One laptop: its SMBIOS system-information Version text and the module models it ships with.
struct SupportedPlatform {
    const char* name;
    uint32_t models[3];
    uint32_t modelCount;
};

constexpr uint32_t kSupportedPlatformCount = 27;
inline constexpr SupportedPlatform kSupportedPlatforms[kSupportedPlatformCount] = {
    {"Lumeo 14 G1", {kModelId1}, 1},
    {"Lumeo 14 G2", {kModelId1, kModelId2}, 2},
    {"Lumeo 16 G2", {kModelId1, kModelId2}, 2},
    {"Lumeo 14 G3", {kModelId2}, 1},
    {"Lumeo 16 G3", {kModelId2}, 1},
    {"Kestrel X13", {kModelId1}, 1},
    {"Kestrel X13 Gen 2", {kModelId1, kModelId2}, 2},
    {"Kestrel X14", {kModelId1}, 1},
    {"Kestrel X14 Gen 2", {kModelId1, kModelId2}, 2},
    {"Kestrel X16 Gen 2", {kModelId2}, 1},
    {"Arvida 5430", {kModelId1}, 1},
    {"Arvida 5440", {kModelId1, kModelId2}, 2},
    {"Arvida 7430", {kModelId1}, 1},
    {"Arvida 7440", {kModelId1, kModelId2}, 2},
    {"Arvida 7640", {kModelId2}, 1},
    {"Norwin Flip 13", {kModelId1}, 1},
    {"Norwin Flip 14", {kModelId1, kModelId2}, 2},
    {"Norwin Pro 14", {kModelId1, kModelId2, ModelId(kPciDeviceIdModel1, kPciSubsystemIdModel2)}, 3},
    {"Norwin Pro 16", {kModelId2}, 1},
    {"Talisker T14", {kModelId1}, 1},
    {"Talisker T14s", {kModelId1, kModelId2}, 2},
    {"Talisker T16", {kModelId2}, 1},
    {"Corvane Air 13", {kModelId1}, 1},
    {"Corvane Air 15", {kModelId1, kModelId2}, 2},
    {"Corvane Studio 14", {kModelId2, ModelId(kPciDeviceIdModel2, kPciSubsystemIdModel1)}, 2},
    {"Velisto M14", {kModelId1, kModelId2}, 2},
    {"Velisto M16", {kModelId2}, 1},
};

// Product-line words of two makers (one written in two ways): a platform text that contains one of them
// is taken as a supported laptop whatever its model name.
constexpr uint32_t kProductLineWordCount = 3;
inline constexpr const char* kProductLineWords[kProductLineWordCount] = {"Brivanta", "Orsel", "ORSEL"};

// The FCC-mode platform marker. The platform's first OEM SMBIOS structure of type 133 (formatted length
// 5, its byte at offset 4 naming its one text) carries kFccMarkerText; the service compares the 14 bytes
// from offset 4 on (that string number, 1, and the text's first 13 characters) without regard to
// letter case, with a marker it joins at run time from the two pieces below.
constexpr uint8_t kFccMarkerStructureType = 133;
constexpr uint32_t kFccMarkerLength = 14;
inline constexpr const char* kFccMarkerText = "TVL-FCC-MARK01";
inline constexpr const char* kFccMarkerPiece1 = "\x01TVL-FCC";  // 8 bytes
inline constexpr const char* kFccMarkerPiece2 = "-MARK0";       // 6 bytes

}  // namespace module_identity
