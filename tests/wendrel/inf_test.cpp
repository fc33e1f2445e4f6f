// Wendrel's installation information: it binds the bus driver's child 0 by its hardware ID, puts
// USBConfigMode (the MBIM function) in the device key and the driver's parameters in the driver key,
// every one a REG_DWORD as the driver reads them.
#include <gtest/gtest.h>

#include <string>

#include "plat/inf.h"

#ifndef WENDREL_INF_PATH
#error "WENDREL_INF_PATH names inf/wendrel.inf"
#endif

namespace {

constexpr char kChildHardwareId[] = "DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE";

class WendrelInf : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        auto inf = plat::inf::Inf::Load(WENDREL_INF_PATH, &error);
        ASSERT_TRUE(inf.has_value()) << error;
        inf_ = std::move(*inf);
        auto match = inf_->FindModel({kChildHardwareId});
        ASSERT_TRUE(match.has_value());
        install_ = inf_->ResolveInstallSection(match->model.installSection);
        ASSERT_FALSE(install_.empty());
    }
    // The DWORD value of an HKR entry of a section, or -1 when absent or of another width.
    int64_t Dword(const std::string& section, const char* name) {
        std::string error;
        std::vector<plat::inf::AddRegEntry> entries;
        EXPECT_TRUE(inf_->AddReg(section, &entries, &error)) << error;
        for (const auto& entry : entries) {
            if (entry.root == plat::inf::Root::Hkr && entry.valueName == name) {
                if (entry.value.type != 4 || entry.value.data.size() != 4) {
                    return -1;
                }
                return int64_t(entry.value.data[0]) | int64_t(entry.value.data[1]) << 8 |
                       int64_t(entry.value.data[2]) << 16 | int64_t(entry.value.data[3]) << 24;
            }
        }
        return -1;
    }
    std::optional<plat::inf::Inf> inf_;
    std::string install_;
};

TEST_F(WendrelInf, BindsChildZeroAndNothingElse) {
    EXPECT_FALSE(inf_->FindModel({"DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_AUX"}).has_value());
    EXPECT_FALSE(inf_->FindModel({"PCI\\VEN_1F5E&DEV_0A11"}).has_value());
}

TEST_F(WendrelInf, DeviceKeySelectsTheMbimFunction) {
    EXPECT_EQ(Dword(install_ + ".HW", "USBConfigMode"), 0x001);
}

TEST_F(WendrelInf, DriverKeyHoldsTheParametersAsDwords) {
    const std::pair<const char*, int64_t> expected[] = {
        {"NtbFormatSupported", 1},    {"NtbInMaxSize", 0x4000},      {"NdpInDivisor", 4},
        {"NdpInPayloadRemainder", 0}, {"NdpInAlignment", 4},         {"NtbOutMaxSize", 0x4000},
        {"NdpOutDivisor", 4},         {"NdpOutPayloadRemainder", 0}, {"NdpOutAlignment", 4},
        {"NtbOutMaxDatagrams", 16},   {"EnableRemoteWakeup", 0},     {"LogPackets", 0},
        {"NumberRxMHIBuffers", 240},  {"NumberTxMHIBuffers", 240},   {"TraceHW", 1},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(Dword(install_, name), value) << name;
    }
}

}  // namespace
