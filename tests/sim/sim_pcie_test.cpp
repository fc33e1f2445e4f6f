// The module's PCIe function: configuration space and the register file as the host finds them.
#include <gtest/gtest.h>

#include "plat/pcibus.h"
#include "plat/trace.h"
#include "mhi_test_host.h"

namespace simtest {
namespace {

using sim::ModuleParams;

TEST(ModulePciConfig, IdentityThroughMechanismOneMatchesTheBusInterface) {
    MhiTestHost host;
    uint32_t id = host.ConfigPort32(0x00);
    EXPECT_EQ(id & 0xFFFF, module_identity::kPciVendorId);
    EXPECT_EQ(id >> 16, module_identity::kPciDeviceIdModel1);
    EXPECT_EQ(plat::pci::ConfigRead(MhiTestHost::kSlot, 0x00, 4), id);
    uint32_t sub = host.ConfigPort32(0x2C);
    EXPECT_EQ(sub & 0xFFFF, module_identity::kPciSubsystemVendorId);
    EXPECT_EQ(sub >> 16, module_identity::kPciSubsystemIdModel1);
    EXPECT_EQ(host.ConfigPort32(0x08), module_identity::kPciClassCode << 8 | module_identity::kPciRevisionId);
    EXPECT_EQ((host.ConfigPort32(0x0C) >> 16) & 0x7F, 0u) << "header type 0";
    EXPECT_EQ(plat::pci::ConfigRead(MhiTestHost::kSlot, 0x06, 2) & 0x10, 0x10u) << "capability list bit";
}

TEST(ModulePciConfig, SecondModelReportsItsOwnDeviceAndSubsystemIds) {
    ModuleParams p;
    p.deviceId = module_identity::kPciDeviceIdModel2;
    MhiTestHost host(p);
    EXPECT_EQ(host.ConfigPort32(0x00) >> 16, module_identity::kPciDeviceIdModel2);
    EXPECT_EQ(host.ConfigPort32(0x2C) >> 16, module_identity::kPciSubsystemIdModel2);
}

TEST(ModulePciConfig, CapabilityListWalksPowerManagementPcieAndVendorSpecific) {
    MhiTestHost host;
    std::vector<uint8_t> ids;
    uint32_t at = plat::pci::ConfigRead(MhiTestHost::kSlot, 0x34, 1);
    for (int guard = 0; at != 0 && guard < 16; ++guard) {
        ids.push_back(static_cast<uint8_t>(plat::pci::ConfigRead(MhiTestHost::kSlot, at, 1)));
        uint32_t cap = at;
        at = plat::pci::ConfigRead(MhiTestHost::kSlot, at + 1, 1);
        if (ids.back() == 0x01) {
            uint32_t pmc = plat::pci::ConfigRead(MhiTestHost::kSlot, cap + 2, 2);
            EXPECT_TRUE(pmc & (1u << 14)) << "PME from D3hot";
            EXPECT_EQ(plat::pci::ConfigRead(MhiTestHost::kSlot, cap + 4, 2) & 3, 0u) << "D0 at power-on";
        }
        if (ids.back() == 0x10) {
            EXPECT_EQ((plat::pci::ConfigRead(MhiTestHost::kSlot, cap + 2, 2) >> 4) & 0xF, 0u) << "endpoint";
            uint32_t link = plat::pci::ConfigRead(MhiTestHost::kSlot, cap + 0x12, 2);
            EXPECT_EQ((link >> 4) & 0x3F, 1u) << "x1";
        }
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x01, 0x10, 0x09}));
}

TEST(ModulePciConfig, Bar0SizesAsA64BitMemoryBarAndRestores) {
    MhiTestHost host;
    uint32_t low = host.ConfigPort32(0x10);
    uint32_t high = host.ConfigPort32(0x14);
    EXPECT_EQ(low & 0xF, 0x4u) << "64-bit memory, not prefetchable";
    EXPECT_EQ((uint64_t(high) << 32) | (low & ~0xFu), plat::pci::BarPhysical(MhiTestHost::kSlot, 0));
    host.ConfigPortWrite32(0x10, 0xFFFFFFFF);
    EXPECT_EQ(host.ConfigPort32(0x10), static_cast<uint32_t>(~(wire::kBarSize - 1)) | 0x4u);
    host.ConfigPortWrite32(0x10, low);
    EXPECT_EQ(host.ConfigPort32(0x10), low);
    // Read-only words keep their value.
    host.ConfigPortWrite32(0x00, 0x12345678);
    EXPECT_EQ(host.ConfigPort32(0x00) & 0xFFFF, module_identity::kPciVendorId);
}

TEST(ModulePciConfig, AsksForTheConfiguredMessageCount) {
    ModuleParams p;
    EXPECT_EQ(sim::ModemModule(p).MsiMessages(), 8u);
    p.msiMessages = 1;
    EXPECT_EQ(sim::ModemModule(p).MsiMessages(), 1u);
}

struct FixedRegister {
    uint32_t offset;
    uint32_t value;
};

TEST(ModuleRegisters, FixedValuesAndBlockOffsetsInsideTheBar) {
    MhiTestHost host;
    const FixedRegister fixed[] = {
        {wire::kRegMhiRegLen, 0x100},      {wire::kRegMhiVer, 0x01000000},
        {wire::kRegMhiCfg, 128},  // NCH 128, the other counts 0 at power-on
        {wire::kRegExecEnv, wire::kEePbl}, {wire::kRegSocReset, 0},
    };
    for (const auto& r : fixed) {
        EXPECT_EQ(host.Read32(r.offset), r.value) << "register 0x" << std::hex << r.offset;
    }
    for (uint32_t off : {wire::kRegChDbOff, wire::kRegErDbOff, wire::kRegBhiOff}) {
        uint32_t v = host.Read32(off);
        EXPECT_LT(v, wire::kBarSize);
        EXPECT_EQ(v % 8, 0u);
    }
    EXPECT_GE(host.Read32(wire::kRegErDbOff), host.Read32(wire::kRegChDbOff) + 128 * 8);
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), host.Bhi32(wire::kBhiExecEnv));
}

TEST(ModuleRegisters, MhiCfgKeepsWhatTheHostWrites) {
    MhiTestHost host;
    host.Write32(wire::kRegMhiCfg, (host.Read32(wire::kRegMhiCfg) & 0xFFFF) | 0x03040000);
    EXPECT_EQ(host.Read32(wire::kRegMhiCfg), 0x03040080u);
}

TEST(ModuleRegisters, SixtyFourBitRegistersTakeWholeAndHalfAccesses) {
    MhiTestHost host;
    const uint32_t regs[] = {wire::kRegCcaBap,    wire::kRegEcaBap,   wire::kRegCrcBap,   wire::kRegCtrlBase,
                             wire::kRegCtrlLimit, wire::kRegDataBase, wire::kRegDataLimit};
    uint64_t v = 0x0000001234567000ull;
    for (uint32_t r : regs) {
        host.Write64(r, v);
        EXPECT_EQ(host.Read64(r), v);
        EXPECT_EQ(host.Read32(r), static_cast<uint32_t>(v));
        EXPECT_EQ(host.Read32(r + 4), static_cast<uint32_t>(v >> 32));
        host.Write32(r + 4, 0xAB);
        host.Write32(r, 0xCDEF0000);
        EXPECT_EQ(host.Read64(r), 0x000000ABCDEF0000ull);
        v += 0x1000;
    }
}

TEST(ModuleRegisters, ReadOnlyAndMisalignedAccessesAreHostErrors) {
    MhiTestHost host;
    plat::trace::Enable(true);
    plat::trace::Clear();
    host.Write32(wire::kRegMhiRegLen, 0x5);
    EXPECT_EQ(host.Read32(wire::kRegMhiRegLen), 0x100u);
    uint64_t v = 0;
    plat::pci::MmioRead(plat::pci::BarPhysical(MhiTestHost::kSlot, 0) + 0x3A, 4, &v);
    EXPECT_TRUE(plat::trace::Contains("module", "host error: write of 0x00000005 to read-only MHIREGLEN"));
    EXPECT_TRUE(plat::trace::Contains("module", "host error: BAR0 read of 4 bytes at 0x3a refused"));
    EXPECT_EQ(host.module().Stats().hostErrors, 2u);
    plat::trace::Enable(false);
}

TEST(ModuleParamsValidation, RejectsBadFieldsByName) {
    struct Case {
        // This text is searched for in the exception's message, so it may be a phrase as well as a
        // field name.
        const char* field;
        std::function<void(ModuleParams&)> spoil;
    };
    const Case cases[] = {
        {"msiMessages", [](ModuleParams& p) { p.msiMessages = 3; }},
        {"channelCount", [](ModuleParams& p) { p.channelCount = 0; }},
        {"deviceId", [](ModuleParams& p) { p.deviceId = 0x1234; }},
        {"bootScript", [](ModuleParams& p) { p.bootScript.clear(); }},
        {"last bootScript stage",
         [](ModuleParams& p) {
             // The only stage is also the last, and it would advance with no stage to move to.
             p.bootScript = {{wire::kEePbl, sim::BootStage::Advance::kAfterDelay, 1}};
         }},
        {"only PBL and EDL",
         [](ModuleParams& p) {
             p.bootScript.front() = {wire::kEeAmss, sim::BootStage::Advance::kOnImage, 0};
         }},
        {"delays", [](ModuleParams& p) { p.readyDelayMs = 700000; }},
        {"maxTransferSize", [](ModuleParams& p) { p.maxTransferSize = 100; }},
    };
    for (const Case& c : cases) {
        // Each case starts from the defaults and spoils one thing, so the message can be tied to
        // that change.
        ModuleParams p;
        c.spoil(p);
        try {
            sim::ModemModule m(p);
            // Reached only when the constructor did not throw. The failure is recorded without
            // stopping the loop, so the remaining cases still run.
            ADD_FAILURE() << c.field << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace simtest
