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
#ifndef TEST_CLIENT_INF_PATH
#error "TEST_CLIENT_INF_PATH names sim/client/test_mhiclient.inf"
#endif

namespace {

// Both numbers print as four upper-case hex digits, padded with zeros, so device 0x12 ends the ID
// with "DEV_0012". The text is 21 characters long, well within the buffer.
std::string HardwareId(uint16_t device) {
    char id[64];
    std::snprintf(id, sizeof(id), "PCI\\VEN_%04X&DEV_%04X", module_identity::kPciVendorId, device);
    return id;
}

class PelmarkInf : public ::testing::Test {
  protected:
    // A failed ASSERT ends SetUp, and gtest then skips the test body, so the tests use inf_
    // without checking it.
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
        // A model line that matches is not enough: it must also lead to an install section.
        EXPECT_FALSE(inf_->ResolveInstallSection(match->model.installSection).empty());
    }
    // A lookup that compared less than the whole ID would wrongly succeed here.
    EXPECT_FALSE(inf_->FindModel({"PCI\\VEN_1F5E&DEV_FFFF"}).has_value());
}

TEST_F(PelmarkInf, DeviceKeyDefaultsHaveTheWidthsTheDriverReads) {
    std::string error;
    std::vector<plat::inf::AddRegEntry> entries;
    auto match = inf_->FindModel({HardwareId(module_identity::kPciDeviceIdModel1)});
    ASSERT_TRUE(match.has_value());
    // The suffix goes after the resolved name because a decorated section carries its ".HW" after
    // the decoration.
    std::string hw = inf_->ResolveInstallSection(match->model.installSection) + ".HW";
    ASSERT_TRUE(inf_->AddReg(hw, &entries, &error)) << error;

    // The width is in bytes and is checked apart from the value, since a right number stored in
    // the wrong size would still misread.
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
        // The scan does not stop at a match, so with duplicates the last entry is the one checked,
        // as a later registry write replaces an earlier one.
        const plat::inf::AddRegEntry* found = nullptr;
        for (const auto& entry : entries) {
            if (entry.root == plat::inf::Root::Hkr && entry.valueName == e.name) {
                found = &entry;
            }
        }
        ASSERT_NE(found, nullptr);
        // This must be an ASSERT: the loop below reads e.width bytes from the data.
        ASSERT_EQ(found->value.data.size(), e.width);
        uint64_t value = 0;
        for (size_t i = 0; i < e.width; i++) {
            // Bytes combine lowest first: 60000 is stored as 60 EA 00 00, giving 0x60 + 0xEA00.
            // The cast comes before the shift so that the shift is done in 64 bits.
            value |= uint64_t(found->value.data[i]) << (8 * i);
        }
        EXPECT_EQ(value, e.value);
    }
}

// The child's hardware ID is the bus GUID text, a backslash and the child name: with the device key's
// defaults it is the ID the client INFs name.
TEST_F(PelmarkInf, ChildIdFromTheDefaultsIsTheOneClientsBindTo) {
    std::string error;
    std::vector<plat::inf::AddRegEntry> entries;
    auto match = inf_->FindModel({HardwareId(module_identity::kPciDeviceIdModel1)});
    ASSERT_TRUE(match.has_value());
    ASSERT_TRUE(
        inf_->AddReg(inf_->ResolveInstallSection(match->model.installSection) + ".HW", &entries, &error))
        << error;
    std::string guid;
    std::string name;
    for (const auto& entry : entries) {
        // REG_SZ data: UTF-16LE with its terminator; these values are ASCII.
        std::string text;
        // The step of two reads the low byte of each UTF-16 unit: 4A 00 58 00 00 00 gives "JX" and
        // stops at the terminator. Testing i + 1 keeps a trailing odd byte out.
        for (size_t i = 0; i + 1 < entry.value.data.size() && entry.value.data[i] != 0; i += 2) {
            text.push_back(static_cast<char>(entry.value.data[i]));
        }
        if (entry.valueName == "BusPdoGuid") {
            guid = text;
        } else if (entry.valueName == "UdePdo") {
            name = text;
        }
    }
    EXPECT_EQ(guid + "\\" + name, "DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE");

    auto client = plat::inf::Inf::Load(TEST_CLIENT_INF_PATH, &error);
    ASSERT_TRUE(client.has_value()) << error;
    // The lookup uses the ID read from the driver's INF, not a literal, so changing either INF
    // alone fails here.
    auto bound = client->FindModel({guid + "\\" + name});
    ASSERT_TRUE(bound.has_value());
    std::vector<plat::inf::ServiceInstall> services;
    ASSERT_TRUE(
        client->Services(client->ResolveInstallSection(bound->model.installSection), &services, &error))
        << error;
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "PelmarkTestClient");
}

}  // namespace
