// Boot stages and the boot host interface: image download by DMA with its interrupt, the scripted
// execution environments, the channels each environment serves, and the SoC reset.
#include <gtest/gtest.h>

#include "mhi_test_host.h"

namespace simtest {
namespace {

using sim::BootStage;

// Lies above vectors 0 to 3 of the default event rings, so ring interrupts do not disturb its
// count.
constexpr unsigned kBhiVector = 5;

// The host's side of a download: describe the image, ring IMGTXDB, wait for the BHI interrupt.
bool Download(MhiTestHost& host, const std::vector<uint8_t>& image, uint32_t sequence = 1, uint64_t at = 0,
              bool wait = true) {
    // A non-zero address is passed on as it is, without storing the image there; only the image's
    // size is used. That lets a test name memory outside the data window.
    uint64_t buffer = at;
    if (buffer == 0) {
        // An empty image still reserves a byte, so it has a buffer of its own and only its size is
        // at fault.
        buffer = host.AllocBuffer(image.size() ? image.size() : 1);
        host.Fill(buffer, image);
    }
    host.module().Sync();  // earlier interrupts are in
    uint64_t before = host.MsiCount(kBhiVector);
    // Cleared so that a status read later cannot be left over from an earlier download.
    host.WriteBhi32(wire::kBhiStatus, 0);
    host.WriteBhi32(wire::kBhiImgAddrHigh, static_cast<uint32_t>(buffer >> 32));
    host.WriteBhi32(wire::kBhiImgAddrLow, static_cast<uint32_t>(buffer));
    host.WriteBhi32(wire::kBhiImgSize, static_cast<uint32_t>(image.size()));
    host.WriteBhi32(wire::kBhiIntVec, kBhiVector);
    // The doorbell comes last because it starts the download, which needs the address, size and
    // vector already in place.
    host.WriteBhi32(wire::kBhiImgTxDb, sequence);
    return !wait || host.WaitMsi(kBhiVector, before + 1);
}

// Consumes exactly one event and expects it to be the environment change, so ring 0 must hold
// nothing older. A missing event returns 0xFF after the recorded failure.
uint32_t NextExecEnv(MhiTestHost& host) {
    auto e = host.NextEvent(0);
    EXPECT_TRUE(e && Type(*e) == wire::kTypeExecEnv);
    return e ? e->dword2 >> 24 : 0xFF;
}

TEST(ModuleBoot, ImageDrivesPblToSblAndAScenarioSblToAmss) {
    sim::ModuleParams p;
    p.bootScript = {{wire::kEePbl, BootStage::Advance::kOnImage, 10},
                    {wire::kEeSbl, BootStage::Advance::kHold, 0},
                    {wire::kEeAmss, BootStage::Advance::kHold, 0}};
    MhiTestHost host(p);
    ASSERT_EQ(host.BringUp(), wire::kEePbl);

    std::vector<uint8_t> image = Pattern(5000, 0x42);
    ASSERT_TRUE(Download(host, image));
    // The sequence number comes back in the low bits: 1 gives 0x80000001 here, while a refused
    // download with sequence 3 reads 0x40000003.
    EXPECT_EQ(host.Bhi32(wire::kBhiStatus), 0x80000001u);
    EXPECT_EQ(host.Bhi32(wire::kBhiErrCode), 0u);
    auto images = host.module().Images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].bytes, image);
    EXPECT_EQ(images[0].execEnv, wire::kEePbl);
    EXPECT_EQ(images[0].sequence, 1u);

    // Leaving PBL, the module brings MHI up anew: READY with MSI 0 and no event, then the host's M0.
    ASSERT_TRUE(host.WaitFor([&] { return host.State() == wire::kStateReady; }));
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEeSbl) << "the new environment before its event";
    EXPECT_EQ(host.Bhi32(wire::kBhiExecEnv), wire::kEeSbl);
    // Without Sync, an event still on its way could make the ring look empty too early.
    host.module().Sync();
    EXPECT_TRUE(host.EventRingEmpty(0));
    // ReenterM0 and not BringUp, because the contexts and the host's ring positions carry on from
    // before the restart.
    ASSERT_EQ(host.ReenterM0(), wire::kEeSbl);
    for (unsigned c : {2u, 3u, 25u}) {
        EXPECT_TRUE(host.StartChannel(c)) << "SBL channel " << c;
    }
    // Sent through Command because the completion code itself is checked, while StartChannel
    // reports only success or failure.
    auto amssChannel = host.Command(wire::kTypeStartChannel, 4);
    ASSERT_TRUE(amssChannel);
    EXPECT_EQ(Code(*amssChannel), wire::kCodeChannelUnavailable);

    // SBL is scripted to hold, so the move to AMSS happens only on this call. It comes as an event
    // on ring 0, with no second M0 handshake.
    host.module().AdvanceBootStage();
    ASSERT_EQ(NextExecEnv(host), wire::kEeAmss);
    host.SendUnit(2, Pattern(8, 1));  // SBL's channels stop with SBL
    host.module().Sync();
    // A count of exactly one also shows that no earlier doorbell in this test was ignored.
    EXPECT_EQ(host.module().Stats().ignoredDoorbells, 1u);
    ASSERT_TRUE(host.StartChannel(4));
    ASSERT_TRUE(host.StartChannel(5));
    // The receive buffer is posted first so that the looped data has somewhere to go.
    uint64_t rx = host.PostReceive(5, 64);
    host.SendUnit(4, Pattern(33, 3));
    bool looped = false;
    // Two completions are due on ring 0, one for each channel, and either may come first. The
    // inbound one must name the posted TRE and carry all 33 bytes.
    for (int i = 0; i < 2; ++i) {
        auto e = host.NextEvent(0);
        ASSERT_TRUE(e);
        looped = looped || (Channel(*e) == 5 && e->pointer == rx && Bytes16(*e) == 33);
    }
    EXPECT_TRUE(looped);
}

TEST(ModuleBoot, TimedScriptReportsEachEnvironmentInTurn) {
    MhiTestHost host;  // the default script: PBL, SBL, AMSS on timers
    ASSERT_EQ(host.BringUp(), wire::kEePbl);
    // Leaving PBL restarts MHI and needs a new M0, whereas the later step from SBL to AMSS is just
    // an event.
    EXPECT_EQ(host.ReenterM0(), wire::kEeSbl);
    EXPECT_EQ(NextExecEnv(host), wire::kEeAmss);
    host.module().Sync();
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEeAmss);
}

TEST(ModuleBoot, ImageDoorbellWithoutADescribedImageIsIgnored) {
    MhiTestHost host(StayIn(wire::kEePbl));
    host.BringUp();
    host.WriteBhi32(wire::kBhiImgTxDb, 0x5A5A1234);  // what an M0 request writes
    host.module().Sync();
    // The doorbell register keeps the written value, but no interrupt, status or stored image
    // follows.
    EXPECT_EQ(host.MsiCount(kBhiVector), 0u);
    EXPECT_EQ(host.Bhi32(wire::kBhiStatus), 0u);
    EXPECT_EQ(host.Bhi32(wire::kBhiImgTxDb), 0x5A5A1234u);
    EXPECT_TRUE(host.module().Images().empty());
}

TEST(ModuleBoot, DownloadOutsideTheBootLoadersIsIgnored) {
    MhiTestHost host(MissionModeParams());
    host.BringUp();
    // No interrupt is expected, so waiting would only run into the time limit. Sync lets the
    // module finish before the absence is checked.
    Download(host, Pattern(64, 1), 1, 0, false);
    host.module().Sync();
    EXPECT_EQ(host.MsiCount(kBhiVector), 0u);
    EXPECT_TRUE(host.module().Images().empty());
}

TEST(ModuleBoot, EdlTakesAnImageToo) {
    MhiTestHost host(MissionModeParams());
    host.BringUp();
    // The module enters EDL while MHI stays up, so the change is read as a plain event and the
    // download follows at once.
    host.module().EnterExecEnv(wire::kEeEdl);
    ASSERT_EQ(NextExecEnv(host), wire::kEeEdl);
    EXPECT_EQ(host.Bhi32(wire::kBhiExecEnv), wire::kEeEdl);
    ASSERT_TRUE(Download(host, Pattern(100, 9), 7));
    EXPECT_EQ(host.Bhi32(wire::kBhiStatus), 0x80000007u);
    ASSERT_EQ(host.module().Images().size(), 1u);
    EXPECT_EQ(host.module().Images()[0].execEnv, wire::kEeEdl);
}

// One download the module must turn down; the description serves as both the failure message and
// the test name.
struct RefusedImage {
    const char* why;
    size_t size;
    bool outsideWindow;
    uint32_t errCode;
};

class ModuleRefusedImages : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(ModuleRefusedImages, AnswerWithTheFailureStatusAndStillInterrupt) {
    const RefusedImage& c = GetParam();
    sim::ModuleParams p = StayIn(wire::kEePbl);
    // The limit lies between the cases: 2048 bytes exceed it, while 512 pass the size check and
    // fail only on the address.
    p.maxImageSize = 1024;
    MhiTestHost host(p);
    host.BringUp();
    // 1 << 20 repeats the default dataWindowSize, so the address lies 0x1000 past the window's
    // end; the two must change together.
    uint64_t at = c.outsideWindow ? host.dataBase() + (1u << 20) + 0x1000 : 0;
    ASSERT_TRUE(Download(host, Pattern(c.size, 1), 3, at)) << c.why;
    EXPECT_EQ(host.Bhi32(wire::kBhiStatus), 0x40000003u);
    EXPECT_EQ(host.Bhi32(wire::kBhiErrCode), c.errCode);
    EXPECT_TRUE(host.module().Images().empty());
    EXPECT_EQ(host.module().Stats().imagesRefused, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleRefusedImages,
                         ::testing::Values(RefusedImage{"empty", 0, false, wire::kBhiErrImageSize},
                                           RefusedImage{"too large", 2048, false, wire::kBhiErrImageSize},
                                           RefusedImage{"outside the data window", 512, true,
                                                        wire::kBhiErrImageFetch}),
                         [](const auto& info) { return CaseName(info.param.why); });

TEST(ModuleBoot, SocResetReturnsToPblWithFreshRegisters) {
    sim::ModuleParams p;
    p.bootScript = {{wire::kEePbl, BootStage::Advance::kOnImage, 0},
                    {wire::kEeAmss, BootStage::Advance::kHold, 0}};
    MhiTestHost host(p);
    ASSERT_EQ(host.BringUp(), wire::kEePbl);
    ASSERT_TRUE(Download(host, Pattern(256, 1)));
    ASSERT_EQ(host.ReenterM0(), wire::kEeAmss);
    ASSERT_TRUE(host.StartChannel(4));

    host.module().Sync();  // earlier interrupts are in
    // Taken before the reset so that the interrupt expected with the new READY can be told from
    // earlier ones on vector 0.
    uint64_t msi = host.MsiCount(0);
    host.Write32(wire::kRegSocReset, host.Read32(wire::kRegSocReset) | 1);
    EXPECT_EQ(host.Read32(wire::kRegMhiStatus), 0u) << "RESET at once";
    EXPECT_EQ(host.Read32(wire::kRegExecEnv), wire::kEePbl);
    EXPECT_EQ(host.Read32(wire::kRegMhiCfg), 128u) << "MHICFG back to its power-on value";
    // The context base addresses are gone too, so the host has to program its registers again.
    EXPECT_EQ(host.Read64(wire::kRegCcaBap), 0u);
    ASSERT_TRUE(host.WaitReady());
    EXPECT_TRUE(host.WaitMsi(0, msi + 1));
    EXPECT_EQ(host.module().Stats().socResets, 1u);
    // BringUp rather than ReenterM0: channel 4 was started before the reset, and a boot from the
    // beginning needs fresh contexts and ring positions.
    EXPECT_EQ(host.BringUp(), wire::kEePbl) << "the boot starts over";
}

}  // namespace
}  // namespace simtest
