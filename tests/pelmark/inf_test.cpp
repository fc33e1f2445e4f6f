// Pelmark's installation information: it binds both module models' PCI functions, describes them as
// "Tarvell PCI Express" devices and writes the device key's defaults with the widths the driver reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "module_identity.h"
#include "plat/inf.h"

#ifndef PELMARK_INF_PATH
#error "PELMARK_INF_PATH names inf/pelmark.inf"
#endif

namespace {

std::string HardwareId(uint16_t device) {
    char id[64];
    std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X", module_identity::kPciVendorId, device);
    return id;
}

class PelmarkInf : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        auto inf = plat::inf::Inf::Load(PELMARK_INF_PATH, &error);
        ASSERT_TRUE(inf.has_value()) << error;
        inf_ = std::move(*inf);
    }
    std::optional<plat::inf::Inf> inf_;
};

TEST_F(PelmarkInf, BindsBothModelsWithTheTarvellDescription) {
    for (uint16_t device : {module_identity::kPciDeviceIdModel1, module_identity::kPciDeviceIdModel2}) {
        // The PnP manager offers the most specific IDs first; the plain vendor/device ID must match.
        auto match = inf_->FindModel({HardwareId(device) + "&SUBSYS_40111F5E&REV_01", HardwareId(device)});
        ASSERT_TRUE(match.has_value()) << HardwareId(device);
        EXPECT_NE(match->model.description.find("Tarvell PCI Express"), std::string::npos);
        EXPECT_FALSE(inf_->ResolveInstallSection(match->model.installSection).empty());
    }
    EXPECT_FALSE(inf_->FindModel({"PCI\\VEN_1F5E&DEV_FFFF"}).has_value());
}

TEST_F(PelmarkInf, DeviceKeyDefaultsHaveTheWidthsTheDriverReads) {
    std::string error;
    std::vector<plat::inf::AddRegEntry> entries;
    auto match = inf_->FindModel({HardwareId(module_identity::kPciDeviceIdModel1)});
    ASSERT_TRUE(match.has_value());
    std::string hw = inf_->ResolveInstallSection(match->model.installSection) + ".HW";
    ASSERT_TRUE(inf_->AddReg(hw, &entries, &error)) << error;

    struct Expected {
        const char* name;
        size_t width;
        uint64_t value;
    };
    const Expected expected[] = {{"HwInERIntMod", 4, 0},
                                 {"MhiS0IdleExcludeD3", 4, 0},
                                 {"MhiDevResetTimer", 4, 60000},
                                 {"BurstMode", 4, 1},
                                 {"OosWA", 4, 0}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const plat::inf::AddRegEntry* found = nullptr;
        for (const auto& entry : entries) {
            if (entry.root == plat::inf::Root::Hkr && entry.valueName == e.name) {
                found = &entry;
            }
        }
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->value.data.size(), e.width);
        uint64_t value = 0;
        for (size_t i = 0; i < e.width; i++) {
            value |= uint64_t(found->value.data[i]) << (8 * i);
        }
        EXPECT_EQ(value, e.value);
    }
}

}  // namespace
