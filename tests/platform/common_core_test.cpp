// The machine-wide core: clock scale, DMA checks, the PCI bus and the registry's .reg text.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "plat/clock.h"
#include "plat/pcibus.h"
#include "plat/physmem.h"
#include "plat/registry.h"

namespace {

using namespace plat;

TEST(Clock, ScaledSleepPassesPlatformTime) {
    // The scale is shared by the whole process, so the old value is put back at the end. The
    // checks in between are non-fatal and cannot skip that step.
    double old = clock::Scale();
    clock::SetScale(0.01);
    auto realStart = std::chrono::steady_clock::now();
    int64_t start = clock::Now();
    clock::SleepFor(2 * clock::kTicksPerSecond);  // 2 platform seconds = 20 real ms
    int64_t elapsed = clock::Now() - start;
    auto real = std::chrono::steady_clock::now() - realStart;
    EXPECT_GE(elapsed, 2 * clock::kTicksPerSecond);
    // One second is far above the expected 20 ms, to tolerate a busy machine, yet still below the
    // 2 seconds an unscaled sleep would take.
    EXPECT_LT(real, std::chrono::seconds(1));
    clock::SetScale(old);
}

TEST(PhysMem, AllocationHonoursLimitsAndMapsBothWays) {
    uint64_t phys = 0;
    // The extra 4095 bytes leave room to round the start up to a 4096-byte boundary and still have
    // 550620 usable bytes.
    void* v = phys::Allocate(550620 + 4095, 0, 0x2000000000ULL - 1, 0, phys::CacheType::NonCached, &phys);
    ASSERT_NE(v, nullptr);
    EXPECT_LT(phys + 550620, 0x2000000000ULL);
    // Translation works for addresses inside a block, not just for its start.
    EXPECT_EQ(phys::PhysicalOf(static_cast<char*>(v) + 100), phys + 100);
    EXPECT_EQ(phys::VirtualOf(phys + 100), static_cast<char*>(v) + 100);

    uint64_t high = 0;
    void* w = phys::Allocate(0x3000, 0x40000000, 0x7FFFFFFF, 0x4000, phys::CacheType::Cached, &high);
    ASSERT_NE(w, nullptr);
    EXPECT_GE(high, 0x40000000u);
    // First and last byte must share a unit: a start of 0x40000000 ends at 0x40002FFF, both in
    // unit 0x10000, while 0x40002000 would run into unit 0x10001.
    EXPECT_EQ(high / 0x4000, (high + 0x3000 - 1) / 0x4000);  // within one boundary unit

    // The permitted range holds 0x1000 bytes, half of what is asked for.
    EXPECT_EQ(phys::Allocate(0x2000, 0x1000, 0x1FFF, 0, phys::CacheType::Cached, &high), nullptr);
    EXPECT_TRUE(phys::Free(v));
    EXPECT_TRUE(phys::Free(w));
    EXPECT_FALSE(phys::Free(w));
}

TEST(PhysMem, DmaOutsideOrAfterFreeIsAFaultAndNotPerformed) {
    // The fault list is shared, so it is emptied to make the count of three below belong to this
    // test.
    phys::ClearFaults();
    uint64_t phys = 0;
    // An upper limit of 0 does not rule out the allocation.
    auto* v = static_cast<uint8_t*>(phys::Allocate(64, 0, 0, 0, phys::CacheType::Cached, &phys));
    ASSERT_NE(v, nullptr);
    uint8_t data[16];
    std::memset(data, 0xAB, sizeof(data));
    // 48 + 16 = 64 ends exactly at the end of the block, so the last byte, v[63], is written.
    EXPECT_TRUE(phys::DmaWrite(phys + 48, data, 16, "test"));
    EXPECT_EQ(v[63], 0xAB);
    EXPECT_FALSE(phys::DmaWrite(phys + 49, data, 16, "test"));  // one byte past the end
    // Adding 16 to this address wraps round to 11, so a check of the end address alone could be
    // fooled.
    EXPECT_FALSE(phys::DmaRead(~0ULL - 4, data, 16, "test"));   // wraps
    ASSERT_TRUE(phys::Free(v));
    EXPECT_FALSE(phys::DmaRead(phys, data, 4, "test"));
    auto faults = phys::Faults();
    // The successful write leaves no entry; the three refused transfers appear in the order they
    // were tried.
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_TRUE(faults[0].write);
    EXPECT_FALSE(faults[1].write);
    EXPECT_TRUE(faults[2].afterFree);
}

class FakeFunction : public pci::Function {
  public:
    // Shifts the wanted bytes down and masks them to the width: offset 2, width 2 shifts
    // 0x12345678 by 16 and gives 0x1234. Width 4 has its own mask because shifting a 32-bit value
    // by 32 is undefined.
    uint32_t ConfigRead(uint32_t offset, unsigned width) override {
        uint32_t dword = offset < 4 ? 0x12345678u : 0;
        return (dword >> ((offset & 3) * 8)) & (width == 4 ? ~0u : ((1u << (width * 8)) - 1));
    }
    void ConfigWrite(uint32_t, unsigned, uint32_t) override {}
    // Offset 8 acts as a stored register that returns the last write; other offsets read as 0x100.
    uint64_t BarRead(unsigned, uint64_t offset, unsigned) override { return offset == 8 ? last : 0x100; }
    void BarWrite(unsigned, uint64_t offset, unsigned, uint64_t value) override {
        if (offset == 8)
            last = value;
    }
    uint64_t BarSize(unsigned bar) const override { return bar == 0 ? 0x1000 : 0; }
    unsigned MsiMessages() const override { return 8; }
    uint64_t last = 0;
};

TEST(PciBus, ConfigMechanismOneMmioAndMsi) {
    pci::Address a{1, 0, 0};
    auto f = std::make_shared<FakeFunction>();
    pci::Attach(a, f);
    // Bit 31 enables the access and the bus number starts at bit 16, so this selects bus 1, device
    // 0, function 0, register 0, the address attached above.
    pci::PortWrite(0xCF8, 4, 0x80000000u | (1u << 16));
    EXPECT_EQ(pci::PortRead(0xCFC, 4), 0x12345678u);
    EXPECT_EQ(pci::PortRead(0xCFE, 2), 0x1234u);

    uint64_t bar = pci::BarPhysical(a, 0);
    ASSERT_NE(bar, 0u);
    uint64_t value = 0;
    EXPECT_TRUE(pci::MmioWrite(bar + 8, 8, 0x1122334455667788ULL));
    EXPECT_TRUE(pci::MmioRead(bar + 8, 8, &value));
    EXPECT_EQ(value, 0x1122334455667788ULL);

    unsigned got = 99;
    pci::ConnectMsi(a, [&](unsigned m) { got = m; });
    pci::RaiseMsi(a, 3);
    EXPECT_EQ(got, 3u);
    // The handler refers to a local variable, so it is disconnected before the test ends.
    pci::DisconnectMsi(a);

    pci::Detach(a);
    // With no function attached, reads give all ones, as on a real bus. The failed MMIO read still
    // fills in the value that way.
    EXPECT_EQ(pci::ConfigRead(a, 0, 4), 0xFFFFFFFFu);
    EXPECT_FALSE(pci::MmioRead(bar + 8, 4, &value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST(Registry, RegTextRoundTripAndErrors) {
    reg::Clear();
    std::string error;
    const char* text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
        "\"Str\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
        "\"Num\"=dword:0000002a\r\n"
        "\"Multi\"=hex(7):41,00,00,00,42,00,00,00,\\\r\n"
        "  00,00\r\n"
        "@=\"default\"\r\n";
    ASSERT_TRUE(reg::ImportText(text, &error)) << error;
    // Key and value names are matched without regard to case, and 0x2a is 42.
    EXPECT_EQ(reg::GetDword("hkey_local_machine\\software\\TEST", "num"), 42u);
    EXPECT_EQ(reg::GetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test", "Str"), "a \"quoted\" C:\\path");
    EXPECT_EQ(reg::GetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test", ""), "default");
    auto multi = reg::GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test", "Multi");
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->type, reg::kMultiSz);
    // The backslash joins the two hex lines: eight bytes from the first and two from the second.
    EXPECT_EQ(multi->data.size(), 10u);

    std::string exported = reg::ExportText();
    reg::Clear();
    ASSERT_TRUE(reg::ImportText(exported, &error)) << error;
    EXPECT_EQ(reg::GetDword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test", "Num"), 42u);
    // A second export must be identical, so neither order nor formatting may depend on how the
    // values came in.
    EXPECT_EQ(reg::ExportText(), exported);

    EXPECT_FALSE(
        reg::ImportText("Windows Registry Editor Version 5.00\n[HKLM\\X]\n\"N\"=dword:xyz\n", &error));
    EXPECT_NE(error.find("line 3"), std::string::npos);
    EXPECT_FALSE(reg::KeyExists("HKLM\\X"));  // nothing applied from a bad file
    ASSERT_TRUE(reg::ImportText(
        "Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n", &error));
    EXPECT_FALSE(reg::KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test"));
}

}  // namespace
