// Wendrel's descriptors byte for byte: one table, one row per composition (environment, USBConfigMode
// and remote wake-up), each row's expected bytes written out here from the USB, CDC and MBIM layouts;
// the device descriptor per environment and module model, the BOS descriptor and the strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module_identity.h"
#include "wendrel.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
            if (digits.size() == 2) {
                bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
                digits.clear();
            }
        }
    }
    return bytes;
}

// Endpoint forms: descriptor plus SuperSpeed companion.
std::string BulkIn(const char* address) {
    return std::string("07 05 ") + address + " 02 00 04 00 06 30 0F 00 00 00 ";
}
std::string BulkOut(const char* address) {
    return std::string("07 05 ") + address + " 02 00 04 00 06 30 02 00 00 00 ";
}
std::string BulkOut15(const char* address) {
    return std::string("07 05 ") + address + " 02 00 04 00 06 30 0F 00 00 00 ";
}
std::string InterruptIn(const char* address) {
    return std::string("07 05 ") + address + " 03 00 04 01 06 30 00 00 00 04 ";
}

const std::string kMbim =
    "08 0B 00 02 02 0E 00 00 "
    "09 04 00 00 01 02 0E 00 00 "
    "05 24 00 10 01 "
    "05 24 06 00 01 "
    "0C 24 1B 00 01 00 10 20 80 00 10 20 "
    "08 24 1C 00 01 40 DC 05 " +
    InterruptIn("82") +
    "09 04 01 00 00 0A 00 02 00 "
    "05 24 00 02 01 "
    "09 04 01 01 02 0A 00 02 00 "
    "05 24 00 02 01 " +
    BulkIn("81") + BulkOut("01");
const std::string k004 = "09 04 02 00 01 FF FF FF 00 " + InterruptIn("83");
const std::string k008 = "09 04 03 00 02 FF FF FF 00 " + BulkIn("84") + BulkOut("04");
const std::string k020 = "09 04 05 00 02 FF FF FF 00 " + BulkIn("86") + BulkOut("06");
const std::string k040 = "09 04 06 00 02 FF FF FF 00 " + BulkIn("87") + BulkOut("07");
const std::string k080 = "09 04 07 00 01 FF FF FF 00 " + BulkIn("88");
const std::string k100 = "09 04 08 00 02 FF 42 01 00 " + BulkIn("89") + BulkOut("09");
const std::string k200 = "09 04 09 00 03 FF FF FF 00 " + BulkIn("8A") + BulkOut("0A") + InterruptIn("8B");
const std::string k800 = "09 04 0B 00 01 FF FF FF 00 " + BulkIn("8D");
const std::string kSbl = "09 04 04 00 02 FF FF 13 00 " + BulkIn("85") + BulkOut("05");
const std::string kSblAux = "09 04 0A 00 02 FF 00 00 00 " + BulkIn("8C") + BulkOut15("0C");
const std::string kFlash = "09 04 0C 00 02 FF 00 00 00 " + BulkIn("8E") + BulkOut("0E");
const std::string kEnv8 = "09 04 08 00 02 FF FF FF 00 " + BulkIn("89") + BulkOut("09");

struct Composition {
    const char* name;
    ULONG environment;
    ULONG usbConfigMode;
    ULONG remoteWakeup;
    size_t length;  // 0: the environment has no composition
    std::string bytes;
};

const Composition kCompositions[] = {
    {"mission_mbim", 2, 0x001, 0, 123, "09 02 7B 00 02 01 00 C0 00 " + kMbim},
    {"mission_mbim_wake", 2, 0x001, 1, 123, "09 02 7B 00 02 01 00 E0 00 " + kMbim},
    {"mission_mbim_wake_2_is_not_1", 2, 0x001, 2, 123, "09 02 7B 00 02 01 00 C0 00 " + kMbim},
    {"mission_mbim_serial", 2, 0x201, 0, 171, "09 02 AB 00 03 01 00 C0 00 " + kMbim + k200},
    {"mission_all", 2, 0xFFF, 0, 377,
     "09 02 79 01 0A 01 00 C0 00 " + kMbim + k004 + k008 + k020 + k040 + k080 + k100 + k200 + k800},
    {"mission_all_wake", 2, 0xFFF, 1, 377,
     "09 02 79 01 0A 01 00 E0 00 " + kMbim + k004 + k008 + k020 + k040 + k080 + k100 + k200 + k800},
    {"mission_none", 2, 0x000, 0, 9, "09 02 09 00 00 01 00 C0 00"},
    {"mission_sbl_bits_only", 2, 0x412, 0, 9, "09 02 09 00 00 01 00 C0 00"},
    {"mission_004", 2, 0x004, 0, 31, "09 02 1F 00 01 01 00 C0 00 " + k004},
    {"mission_008", 2, 0x008, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + k008},
    {"mission_020", 2, 0x020, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + k020},
    {"mission_040", 2, 0x040, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + k040},
    {"mission_080", 2, 0x080, 0, 31, "09 02 1F 00 01 01 00 C0 00 " + k080},
    {"mission_100", 2, 0x100, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + k100},
    {"mission_200", 2, 0x200, 0, 57, "09 02 39 00 01 01 00 C0 00 " + k200},
    {"mission_800", 2, 0x800, 0, 31, "09 02 1F 00 01 01 00 C0 00 " + k800},
    {"mission_mbim_data", 2, 0x009, 0, 158, "09 02 9E 00 03 01 00 C0 00 " + kMbim + k008},
    {"sbl", 1, 0x000, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + kSbl},
    {"sbl_mission_bits", 1, 0x201, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + kSbl},
    {"sbl_wake", 1, 0x000, 1, 44, "09 02 2C 00 01 01 00 E0 00 " + kSbl},
    {"sbl_aux", 1, 0x400, 0, 79, "09 02 4F 00 02 01 00 C0 00 " + kSbl + kSblAux},
    {"sbl_aux_wake", 1, 0x401, 1, 79, "09 02 4F 00 02 01 00 E0 00 " + kSbl + kSblAux},
    {"flash_programmer", 7, 0x001, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + kFlash},
    {"flash_programmer_wake", 7, 0x000, 1, 44, "09 02 2C 00 01 01 00 E0 00 " + kFlash},
    {"environment_8", 8, 0x001, 0, 44, "09 02 2C 00 01 01 00 C0 00 " + kEnv8},
    {"environment_8_wake", 8, 0xFFF, 1, 44, "09 02 2C 00 01 01 00 E0 00 " + kEnv8},
    {"pbl", 0, 0x001, 0, 0, ""},
    {"edl", 6, 0x001, 0, 0, ""},
    {"environment_3", 3, 0x001, 0, 0, ""},
    {"device_error", 255, 0x001, 0, 0, ""},
};

class CompositionDescriptor : public ::testing::TestWithParam<Composition> {};

TEST_P(CompositionDescriptor, MatchesItsBytes) {
    const Composition& row = GetParam();
    const std::vector<uint8_t> expected = Hex(row.bytes);
    ASSERT_EQ(expected.size(), row.length) << "the table's own row is inconsistent";

    const ULONG length =
        UdeBuildConfigDescriptor(row.environment, row.usbConfigMode, row.remoteWakeup, NULL, 0);
    ASSERT_EQ(length, row.length);
    if (length == 0) {
        return;
    }
    // A buffer one short is not written; the exact size is.
    std::vector<uint8_t> buffer(UDE_MAX_CONFIG_LENGTH + 8, 0xA5);
    EXPECT_EQ(UdeBuildConfigDescriptor(row.environment, row.usbConfigMode, row.remoteWakeup, buffer.data(),
                                       length - 1),
              length);
    EXPECT_EQ(buffer[0], 0xA5);
    ASSERT_EQ(
        UdeBuildConfigDescriptor(row.environment, row.usbConfigMode, row.remoteWakeup, buffer.data(), length),
        length);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), expected);
    EXPECT_EQ(buffer[length], 0xA5) << "written past wTotalLength";
}

INSTANTIATE_TEST_SUITE_P(Wendrel, CompositionDescriptor, ::testing::ValuesIn(kCompositions),
                         [](const ::testing::TestParamInfo<Composition>& info) { return info.param.name; });

TEST(WendrelDescriptors, EveryMissionModeSelectionStaysWithinItsLimits) {
    std::vector<uint8_t> buffer(UDE_MAX_CONFIG_LENGTH);
    for (ULONG mode = 0; mode <= 0xFFF; mode++) {
        const ULONG length = UdeBuildConfigDescriptor(2, mode, 0, buffer.data(), (ULONG)buffer.size());
        ASSERT_LE(length, 377u) << std::hex << mode;
        ASSERT_EQ(buffer[2] | (buffer[3] << 8), (int)length) << std::hex << mode;
        ASSERT_LE(buffer[4], 10) << std::hex << mode;
        // Every descriptor's length byte leads exactly to the next one.
        ULONG offset = 0;
        while (offset < length) {
            ASSERT_GE(buffer[offset], 5) << std::hex << mode;
            offset += buffer[offset];
        }
        ASSERT_EQ(offset, length) << std::hex << mode;
    }
}

struct DeviceRow {
    const char* name;
    ULONG environment;
    ULONG pciDeviceId;
    std::string bytes;
};

const DeviceRow kDevices[] = {
    {"mission_model1", 2, module_identity::kPciDeviceIdModel1,
     "12 01 00 03 EF 02 01 09 11 3E 11 10 00 03 01 02 03 01"},
    {"mission_model2", 2, module_identity::kPciDeviceIdModel2,
     "12 01 00 03 EF 02 01 09 11 3E 12 10 00 03 01 02 03 01"},
    {"sbl_model1", 1, module_identity::kPciDeviceIdModel1,
     "12 01 00 03 00 00 00 09 11 3E 11 10 00 03 01 02 03 01"},
    {"flash_model2", 7, module_identity::kPciDeviceIdModel2,
     "12 01 00 03 00 00 00 09 11 3E 12 10 00 03 01 02 03 01"},
    {"env8_model1", 8, module_identity::kPciDeviceIdModel1,
     "12 01 00 03 00 00 00 09 11 3E 11 10 00 03 01 02 03 01"},
};

class DeviceDescriptor : public ::testing::TestWithParam<DeviceRow> {};

TEST_P(DeviceDescriptor, MatchesItsBytes) {
    UCHAR descriptor[UDE_DEVICE_DESCRIPTOR_LENGTH] = {};
    UdeBuildDeviceDescriptor(GetParam().environment, GetParam().pciDeviceId, descriptor);
    EXPECT_EQ(std::vector<uint8_t>(descriptor, descriptor + sizeof(descriptor)), Hex(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(Wendrel, DeviceDescriptor, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<DeviceRow>& info) { return info.param.name; });

TEST(WendrelDescriptors, BosLanguageAndStrings) {
    EXPECT_EQ(std::vector<uint8_t>(UdeBosDescriptor, UdeBosDescriptor + UDE_BOS_DESCRIPTOR_LENGTH),
              Hex("05 0F 16 00 02 07 10 02 02 00 00 00 0A 10 03 00 0E 00 03 00 00 00"));
    EXPECT_EQ(std::vector<uint8_t>(UdeLanguageDescriptor, UdeLanguageDescriptor + 4), Hex("04 03 09 04"));
    EXPECT_EQ(std::u16string(UdeStrings[0]), u"Tarvell");
    EXPECT_EQ(std::u16string(UdeStrings[1]), u"Tarvell UDE Client");
    EXPECT_EQ(std::u16string(UdeStrings[2]), u"90abcdef");
}

}  // namespace
