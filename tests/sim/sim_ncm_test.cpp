// The module's NCM data function: NTB16 blocks from the host checked whole (a table of malformed
// blocks, each counted and dropped with nothing delivered), IN blocks within the host's input size
// and the device's alignment, and the three network sides (echo, generator, checker); then the
// function behind channels 100/101 of the hand-written MHI host. Blocks are written and read here by
// hand, byte by byte, from the NCM layout.
#include <gtest/gtest.h>

#include <map>

#include "sim/module/ncm_function.h"
#include "mhi_test_host.h"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the value low byte first, as NCM does, and grows the buffer with zeros when the field
// lies beyond its end. MakeBlock can therefore write fields without sizing the block first.
void Put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) {
        b.resize(at + 2, 0);
    }
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// Uses at(), so a field outside the block throws and fails the test instead of reading stray
// memory.
uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
uint32_t Get32(const Bytes& b, size_t at) {
    return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16;
}

constexpr uint32_t kNcmh = 0x484D434E;
// The session is the top byte, which Put32 stores last of the four. Session 5 is therefore
// 0x05535049, as the chained NDP16 test uses it.
constexpr uint32_t kIps0 = 0x00535049;  // "IPS" and session 0 (a binary byte)
constexpr uint32_t kDss0 = 0x00535344;  // "DSS" and session 0

// An NTB16 laid out by hand: NTH16 at 0, one NDP16 at 12 listing the datagrams, which follow it at
// 4-byte boundaries.
Bytes MakeBlock(const std::vector<Bytes>& datagrams, uint32_t ndpSignature = kIps0, uint16_t sequence = 0) {
    Bytes b;
    Put32(b, 0, kNcmh);
    Put16(b, 4, 12);
    Put16(b, 6, sequence);
    // Eight bytes of header, four per datagram pointer and four for the closing null pointer. Two
    // datagrams give 8 + 12 = 20, so their data starts at 12 + 20 = 32.
    const size_t ndpLength = 8 + 4 * (datagrams.size() + 1);
    Put32(b, 12, ndpSignature);
    Put16(b, 16, static_cast<uint16_t>(ndpLength));
    Put16(b, 18, 0);
    size_t at = 12 + ndpLength;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // Rounds up to a multiple of 4: after a 61-byte datagram at 36, at is 97 and the next one
        // starts at 100.
        at = (at + 3) & ~size_t(3);
        Put16(b, 20 + 4 * i, static_cast<uint16_t>(at));
        Put16(b, 22 + 4 * i, static_cast<uint16_t>(datagrams[i].size()));
        // Fills the gap up to the datagram with zeros. It cannot cut anything off: at lies past
        // the whole NDP16, and so past the pointers written so far.
        b.resize(at, 0);
        b.insert(b.end(), datagrams[i].begin(), datagrams[i].end());
        at = b.size();
    }
    Put32(b, 20 + 4 * datagrams.size(), 0);
    // Comes last because the length is known only once the datagrams are in. The field has 16
    // bits, so a block has to stay within 65535 bytes.
    Put16(b, 8, static_cast<uint16_t>(b.size()));
    Put16(b, 10, 12);
    return b;
}

// What ReadBlock extracts. The offsets are kept beside the bytes so that the alignment of the
// layout can be checked as well as its contents.
struct Parsed {
    uint16_t sequence = 0;
    uint16_t ndpIndex = 0;
    std::vector<std::pair<uint16_t, Bytes>> datagrams;  // offset, bytes
    uint32_t ndpSignature = 0;
};

// Reads an IN block of the module's shape (one NDP16), checking the fields the host relies on.
Parsed ReadBlock(const Bytes& b) {
    Parsed p;
    // The smallest block is a 12-byte NTH16 and a 16-byte NDP16. The checks are EXPECT and not
    // ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_GE(b.size(), 28u);
    EXPECT_EQ(Get32(b, 0), kNcmh);
    EXPECT_EQ(Get16(b, 4), 12);
    p.sequence = Get16(b, 6);
    EXPECT_EQ(Get16(b, 8), b.size()) << "wBlockLength";
    p.ndpIndex = Get16(b, 10);
    const uint16_t ndp = p.ndpIndex;
    p.ndpSignature = Get32(b, ndp);
    const uint16_t length = Get16(b, ndp + 4);
    EXPECT_EQ(Get16(b, ndp + 6), 0) << "one NDP16";
    EXPECT_EQ(length % 4, 0);
    EXPECT_LE(size_t(ndp) + length, b.size());
    // Walks the four-byte pointers after the NDP16's eight-byte header. The pair 0, 0 ends the
    // list and must fill the last four bytes that wLength covers.
    for (size_t at = ndp + 8; at + 4 <= size_t(ndp) + length; at += 4) {
        uint16_t index = Get16(b, at), size = Get16(b, at + 2);
        if (index == 0 && size == 0) {
            EXPECT_EQ(at + 4, size_t(ndp) + length) << "the null pointer ends the NDP16";
            break;
        }
        p.datagrams.emplace_back(index, Bytes(b.begin() + index, b.begin() + index + size));
    }
    return p;
}

// The least that passes for IPv4 here: version 4 with a header of five words, and known addresses.
// Total length and checksum are left as tag bytes, so this suits the echo and the recorder but not
// the checker. The size must be at least 20, as the addresses reach byte 19.
Bytes Ipv4(uint8_t tag, size_t size = 40) {
    Bytes d(size, tag);
    d[0] = 0x45;
    for (int i = 0; i < 4; ++i) {
        d[12 + i] = static_cast<uint8_t>(10 + i);  // source 10.11.12.13
        d[16 + i] = static_cast<uint8_t>(20 + i);  // destination 20.21.22.23
    }
    return d;
}

// A port that records what the function writes and accepts up to `room` units.
class FakePort : public sim::ChannelPort {
  public:
    // Returning false stands for a host that has posted no buffer. Lowering room lets a test stop
    // the function after a chosen number of blocks.
    bool WriteInbound(const uint8_t* data, size_t length) override {
        if (room == 0) {
            return false;
        }
        --room;
        units.emplace_back(data, data + length);
        return true;
    }
    void Wake() override { ++wakes; }
    unsigned OutChannel() const override { return 100; }
    // The reset test passes this number to OnReset to name the IN direction.
    unsigned InChannel() const override { return 101; }

    size_t room = 1000;
    std::vector<Bytes> units;
    int wakes = 0;
};

// Records the datagrams handed to the network.
class Recorder : public sim::NcmNetworkSide {
  public:
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<sim::NcmDatagram>*) override {
        // Copies the bytes, since the pointer belongs to the caller's block. Nothing is put into
        // the reply list, so the recorder causes no IN traffic.
        got.emplace_back(session, Bytes(data, data + length));
    }
    std::vector<std::pair<uint8_t, Bytes>> got;
};

// Connects a network side, a fake port and the data function without an MHI host. The tests play
// the module: Send stands for a finished OUT transfer and Pump for the moment when IN blocks may
// be written. The member order matters, because side is built before the function that takes it,
// and port outlives the function that points to it.
template <typename Side>
struct Rig {
    explicit Rig(sim::NcmParams params = {}) : side(std::make_shared<Side>()), function(side, params) {
        function.Bind(&port);
    }
    // Unbinds while both port and function still exist; the members are destroyed after this body.
    ~Rig() { function.Unbind(); }
    void Send(const Bytes& block) { function.OnOutbound(block.data(), block.size()); }
    std::shared_ptr<Side> side;
    FakePort port;
    sim::NcmDataFunction function;
};

// ---------------- blocks from the host ----------------

struct Malformed {
    // One way to break a block. A row's damage is applied to a good block from MakeBlock, so one
    // row normally carries one fault, and reason tells which check has to find it.
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* reason;  // a word of the reason recorded
};

// The offsets assume the block built in the test below, with datagrams of 40 and 60 bytes. The
// NDP16 is at 12 with its length at 16 and next index at 18, the pointers are at 20 and 24, the
// null pointer at 28, and the data at 32 and 72, ending at 132. An NDP16 index of size - 4 is thus
// 128, with four bytes left. The last row adds 0xFFF0 and 0x20 to 0x10010, which 16-bit arithmetic
// would wrap to a harmless 0x10.
const Malformed kMalformed[] = {
    {"shorter than an NTH16", [](Bytes& b) { b.resize(11); }, "shorter"},
    {"wrong NTH16 signature", [](Bytes& b) { b[0] = 'X'; }, "signature"},
    {"header length 16", [](Bytes& b) { Put16(b, 4, 16); }, "wHeaderLength"},
    {"block length beyond the transfer", [](Bytes& b) { Put16(b, 8, static_cast<uint16_t>(b.size() + 1)); },
     "wBlockLength"},
    {"block length too small for an NDP16", [](Bytes& b) { Put16(b, 8, 20); }, "wBlockLength"},
    {"NDP16 index inside the NTH16", [](Bytes& b) { Put16(b, 10, 8); }, "NDP16 index"},
    {"NDP16 index not 4-aligned", [](Bytes& b) { Put16(b, 10, 14); }, "NDP16 index"},
    {"NDP16 index beyond the block", [](Bytes& b) { Put16(b, 10, static_cast<uint16_t>(b.size() - 4)); },
     "NDP16 index"},
    {"NDP16 length below 16", [](Bytes& b) { Put16(b, 16, 12); }, "wLength"},
    {"NDP16 length not a multiple of 4", [](Bytes& b) { Put16(b, 16, 18); }, "wLength"},
    {"NDP16 length beyond the block", [](Bytes& b) { Put16(b, 16, static_cast<uint16_t>(b.size())); },
     "wLength"},
    {"NDP16 chain loops on itself", [](Bytes& b) { Put16(b, 18, 12); }, "loop"},
    {"next NDP16 beyond the block", [](Bytes& b) { Put16(b, 18, static_cast<uint16_t>(b.size() + 8)); },
     "NDP16 index"},
    {"datagram inside the NTH16", [](Bytes& b) { Put16(b, 20, 4); }, "datagram pointer"},
    {"datagram beyond the block", [](Bytes& b) { Put16(b, 26, static_cast<uint16_t>(b.size())); },
     "datagram pointer"},
    {"datagram index 0 with a length", [](Bytes& b) { Put16(b, 20, 0); }, "datagram pointer"},
    {"datagram length 0 with an index", [](Bytes& b) { Put16(b, 22, 0); }, "datagram pointer"},
    {"no null datagram pointer", [](Bytes& b) { Put32(b, 28, Get32(b, 24)); }, "null"},
    {"datagram extending past 65535", [](Bytes& b) { Put16(b, 24, 0xFFF0), Put16(b, 26, 0x20); },
     "datagram pointer"},
};

class NcmMalformedBlocks : public ::testing::TestWithParam<Malformed> {};

TEST_P(NcmMalformedBlocks, AreCountedAndDroppedWithNothingDelivered) {
    Rig<Recorder> rig;
    // Changing these sizes moves the offsets that the table's edits rely on.
    Bytes block = MakeBlock({Ipv4(1), Ipv4(2, 60)});
    GetParam().damage(block);
    rig.Send(block);
    sim::NcmStats stats = rig.function.Stats();
    EXPECT_EQ(stats.badBlocks, 1u);
    EXPECT_EQ(stats.uplinkBlocks, 0u);
    // Several rows damage only the second pointer or the end of the list. The first datagram must
    // not get through even then, so the block has to be checked in full before delivery starts.
    EXPECT_TRUE(rig.side->got.empty()) << "no datagram of a bad block reaches the network";
    // Compares the recorded reason, so a row cannot pass because some other check happened to
    // reject the block.
    EXPECT_NE(stats.lastError.find(GetParam().reason), std::string::npos) << stats.lastError;

    rig.Send(MakeBlock({Ipv4(3)}));  // the next good block is taken as usual
    ASSERT_EQ(rig.side->got.size(), 1u);
    EXPECT_EQ(rig.side->got[0].second, Ipv4(3));
}

INSTANTIATE_TEST_SUITE_P(Table, NcmMalformedBlocks, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return CaseName(info.param.name); });

TEST(NcmBlocks, OutLimitsOfTheDeviceAreEnforced) {
    sim::NcmParams params;
    params.ntbOutMaxSize = 256;
    params.ntbOutMaxDatagrams = 2;
    Rig<Recorder> rig(params);
    // Three datagrams of 40 bytes make a block of 156, below 256, so only the datagram count is
    // exceeded.
    rig.Send(MakeBlock({Ipv4(1), Ipv4(2), Ipv4(3)}));
    EXPECT_NE(rig.function.Stats().lastError.find("wNtbOutMaxDatagrams"), std::string::npos);
    // One datagram of 300 bytes makes a block of 328, so this time the size is the limit hit and
    // the count is not.
    rig.Send(MakeBlock({Ipv4(1, 300)}));
    EXPECT_NE(rig.function.Stats().lastError.find("dwNtbOutMaxSize"), std::string::npos);
    EXPECT_EQ(rig.function.Stats().badBlocks, 2u);
    rig.Send(MakeBlock({Ipv4(1), Ipv4(2)}));
    // Two in total: the refused blocks added nothing, and exactly two datagrams is still allowed.
    EXPECT_EQ(rig.side->got.size(), 2u);
}

TEST(NcmBlocks, ChainedNdpsSessionsForeignNdpsAndTrailingBytes) {
    Rig<Recorder> rig;
    // NTH16, then NDP16 "IPS0" at 12 (one datagram at 64), NDP16 "DSS0" at 32 (skipped), NDP16 "IPS" of
    // session 5 at 48 (one datagram at 104); wBlockLength 124 of a 130-byte transfer.
    Bytes b(130, 0xEE);
    Put32(b, 0, kNcmh);
    Put16(b, 4, 12);
    // The block ends at 104 + 20 = 124. The six bytes after it keep the 0xEE filling and must not
    // be read as part of it.
    Put16(b, 8, 124);
    Put16(b, 10, 12);
    Put32(b, 12, kIps0), Put16(b, 16, 16), Put16(b, 18, 32), Put16(b, 20, 64), Put16(b, 22, 40),
        Put32(b, 24, 0);
    Put32(b, 28, 0);
    // Its one pointer is valid and leads into the first datagram. If the foreign NDP16 were not
    // skipped, a third, four-byte datagram would turn up.
    Put32(b, 32, kDss0), Put16(b, 36, 16), Put16(b, 38, 48), Put16(b, 40, 64), Put16(b, 42, 4),
        Put32(b, 44, 0);
    // Reached through the chain 12, 32, 48; the next index of 0 ends it. Getting here shows that
    // skipping the foreign NDP16 does not break off the walk.
    Put32(b, 48, 0x05535049), Put16(b, 52, 16), Put16(b, 54, 0), Put16(b, 56, 104), Put16(b, 58, 20);
    Put32(b, 60, 0);
    Bytes first = Ipv4(7, 40), second = Ipv4(8, 20);
    std::copy(first.begin(), first.end(), b.begin() + 64);
    std::copy(second.begin(), second.end(), b.begin() + 104);
    rig.Send(b);
    sim::NcmStats stats = rig.function.Stats();
    EXPECT_EQ(stats.badBlocks, 0u) << stats.lastError;
    EXPECT_EQ(stats.ignoredNdps, 1u);
    ASSERT_EQ(rig.side->got.size(), 2u);
    EXPECT_EQ(rig.side->got[0], std::make_pair(uint8_t(0), first));
    // The session comes from the signature of the NDP16 that lists the datagram, not from the
    // datagram itself.
    EXPECT_EQ(rig.side->got[1], std::make_pair(uint8_t(5), second));
}

// ---------------- echo ----------------

TEST(NcmEcho, DatagramsComeBackInOneBlockWithAddressesSwapped) {
    Rig<sim::NcmEcho> rig;
    Bytes v4 = Ipv4(1, 61);
    Bytes v6(48, 0x66);
    v6[0] = 0x60;
    for (int i = 0; i < 16; ++i) {
        v6[8 + i] = static_cast<uint8_t>(i);
        v6[24 + i] = static_cast<uint8_t>(0x80 + i);
    }
    // Its first half byte is 1, neither 4 nor 6, so the echo counts it and sends nothing back.
    Bytes notIp(30, 0x11);
    // Taken as a baseline, since binding the port may already have caused wakes. One wake per
    // block is expected, not one per datagram.
    const int wakes = rig.port.wakes;
    rig.Send(MakeBlock({v4, notIp, v6}));
    EXPECT_EQ(rig.port.wakes, wakes + 1);
    // Send only leaves the replies waiting and wakes the port; the IN block is written when the
    // port pumps.
    rig.function.Pump();
    ASSERT_EQ(rig.port.units.size(), 1u);
    Parsed p = ReadBlock(rig.port.units[0]);
    EXPECT_EQ(p.ndpSignature, kIps0);
    EXPECT_EQ(p.sequence, 0);
    ASSERT_EQ(p.datagrams.size(), 2u);
    Bytes v4back = v4, v6back = v6;
    // IPv4 addresses are the four bytes at 12 and at 16, IPv6 addresses the sixteen at 8 and at
    // 24. Comparing whole datagrams also proves that nothing else was altered.
    std::swap_ranges(v4back.begin() + 12, v4back.begin() + 16, v4back.begin() + 16);
    std::swap_ranges(v6back.begin() + 8, v6back.begin() + 24, v6back.begin() + 24);
    EXPECT_EQ(p.datagrams[0].second, v4back);
    EXPECT_EQ(p.datagrams[1].second, v6back);
    EXPECT_EQ(rig.side->Echoed(), 2u);
    EXPECT_EQ(rig.side->NotIp(), 1u);
    sim::NcmStats stats = rig.function.Stats();
    EXPECT_EQ(stats.uplinkDatagrams, 3u);
    EXPECT_EQ(stats.downlinkBlocks, 1u);
    EXPECT_EQ(stats.downlinkDatagrams, 2u);
}

TEST(NcmEcho, ABlockWaitsForAHostBufferAndAResetOfTheInChannelDiscardsIt) {
    Rig<sim::NcmEcho> rig;
    // The port refuses the write, so the finished block must be kept and offered again by a later
    // Pump.
    rig.port.room = 0;
    rig.Send(MakeBlock({Ipv4(1)}));
    rig.function.Pump();
    EXPECT_TRUE(rig.port.units.empty());
    rig.port.room = 1;
    rig.function.Pump();
    ASSERT_EQ(rig.port.units.size(), 1u);
    EXPECT_EQ(ReadBlock(rig.port.units[0]).datagrams.size(), 1u);

    rig.port.room = 0;
    rig.Send(MakeBlock({Ipv4(2)}));
    // This Pump matters although nothing goes out: it builds the block and gives it number 1.
    // Without it there would be no finished block for the reset to discard.
    rig.function.Pump();
    rig.function.OnReset(101);
    rig.port.room = 5;
    rig.function.Pump();
    EXPECT_EQ(rig.port.units.size(), 1u) << "the block of the abandoned transfer is gone";
    rig.Send(MakeBlock({Ipv4(3)}));
    rig.function.Pump();
    ASSERT_EQ(rig.port.units.size(), 2u);
    // Number 0 was delivered, 1 was discarded by the reset, so the next is 2.
    EXPECT_EQ(ReadBlock(rig.port.units[1]).sequence, 2)
        << "the discarded block keeps its number: the host sees the loss";
}

// ---------------- IN blocks: input size and layout ----------------

struct Layout {
    // A datagram's offset modulo divisor must equal remainder, and the NDP16's index must be a
    // multiple of alignment. A maxDatagrams of 0 means no limit on the count.
    uint16_t divisor, remainder, alignment;
    uint32_t inputSize;
    uint16_t maxDatagrams;
    size_t datagramSize;
};

class NcmInBlocks : public ::testing::TestWithParam<Layout> {};

TEST_P(NcmInBlocks, StayWithinTheInputSizeAndKeepTheDevicesAlignment) {
    const Layout l = GetParam();
    sim::NcmParams params;
    params.ndpInDivisor = l.divisor;
    params.ndpInPayloadRemainder = l.remainder;
    params.ndpInAlignment = l.alignment;
    Rig<sim::NcmGenerator> rig(params);
    // Set before Start, so the first block is already built to the host's limits.
    ASSERT_TRUE(rig.function.SetNtbInputSize(l.inputSize, l.maxDatagrams));
    ASSERT_TRUE(rig.side->Start(l.datagramSize, 40));
    rig.function.Pump();
    uint64_t total = 0;
    uint32_t expectSeq = 0;
    for (size_t i = 0; i < rig.port.units.size(); ++i) {
        const Bytes& block = rig.port.units[i];
        EXPECT_LE(block.size(), l.inputSize);
        Parsed p = ReadBlock(block);
        EXPECT_EQ(p.sequence, i);
        EXPECT_EQ(p.ndpIndex % l.alignment, 0);
        if (l.maxDatagrams != 0) {
            EXPECT_LE(p.datagrams.size(), l.maxDatagrams);
        }
        ASSERT_FALSE(p.datagrams.empty());
        for (const auto& [offset, bytes] : p.datagrams) {
            EXPECT_EQ(offset % l.divisor, l.remainder);
            // The running number carries on from block to block, so a datagram lost, repeated or
            // reordered at a boundary would fail here.
            EXPECT_EQ(bytes, sim::NcmTestDatagram(expectSeq++, l.datagramSize));
        }
        // The last block is excused, because the generator may simply have run out of datagrams.
        if (i + 1 < rig.port.units.size()) {
            // Full: one more datagram would not have fitted.
            bool maxed = l.maxDatagrams != 0 && p.datagrams.size() == l.maxDatagrams;
            // The NDP16 is the last part of the block, so taking off its length gives the end of
            // the data. With 100-byte datagrams and an input size of 256, a block of two is 232
            // bytes and its data ends at 232 - 20 = 212.
            size_t end = ((block.size() - (8 + 4 * (p.datagrams.size() + 1))));
            // Moves to the next permitted offset and adds a datagram. Adding the divisor before
            // subtracting keeps the unsigned value from going below zero: with divisor 8,
            // remainder 2 and end 112 the padding is 2.
            size_t next = end + (l.remainder + l.divisor - end % l.divisor) % l.divisor + l.datagramSize;
            // The size with one datagram more, whose NDP16 needs another pointer. Continuing the
            // example, 212 + 100 = 312, plus 24 gives 336, over 256, so stopping at two was right.
            size_t grown =
                ((next + l.alignment - 1) / l.alignment) * l.alignment + 8 + 4 * (p.datagrams.size() + 2);
            EXPECT_TRUE(maxed || grown > l.inputSize) << "block " << i << " was not filled";
        }
        total += p.datagrams.size();
    }
    EXPECT_EQ(total, 40u);
    EXPECT_EQ(rig.function.Stats().downlinkDatagrams, 40u);
}

// The rows cover the largest input size, a small one, an offset remainder with a wider NDP16
// alignment, and a datagram count reached long before the size. The last uses the smallest input
// size with an exact fit: 12 + 33, rounded up to 48, plus 16 is 64.
INSTANTIATE_TEST_SUITE_P(Table, NcmInBlocks,
                         ::testing::Values(Layout{4, 0, 4, 0x4000, 0, 1500}, Layout{4, 0, 4, 256, 0, 100},
                                           Layout{8, 2, 16, 1024, 0, 97}, Layout{4, 0, 4, 2048, 3, 64},
                                           Layout{1, 0, 4, 64, 0, 33}));

TEST(NcmInBlocks, InputSizeOutsideTheDevicesRangeIsRefusedAndResetKeepsIt) {
    Rig<sim::NcmGenerator> rig;
    // Just below and just above the accepted range; the table before this test uses its two ends,
    // 64 and 0x4000.
    EXPECT_FALSE(rig.function.SetNtbInputSize(63));
    EXPECT_FALSE(rig.function.SetNtbInputSize(0x4001));
    ASSERT_TRUE(rig.function.SetNtbInputSize(128));
    // A datagram of 200 bytes cannot fit into 128. It has to be dropped, or it would block those
    // behind it for good.
    rig.side->Start(200, 1);
    rig.function.Pump();
    EXPECT_TRUE(rig.port.units.empty());
    EXPECT_EQ(rig.function.Stats().droppedDatagrams, 1u) << "a datagram no block can carry";

    rig.side->Start(40, 3);
    rig.function.Pump();
    // Two datagrams need 12 + 80 + 20 = 112 bytes. Three would need 132 before their NDP16 is even
    // added, so the third goes into a second block.
    ASSERT_EQ(rig.port.units.size(), 2u) << "two of 40 bytes fit in 128, three do not";
    // The numbers are 0 and 1: the dropped datagram used up no block number.
    EXPECT_EQ(ReadBlock(rig.port.units[1]).sequence, 1);

    rig.function.ResetFunction();
    rig.side->Start(40, 2);
    rig.function.Pump();
    ASSERT_EQ(rig.port.units.size(), 3u);
    EXPECT_LE(rig.port.units[2].size(), 128u) << "the input size survives RESET_FUNCTION";
    EXPECT_EQ(ReadBlock(rig.port.units[2]).sequence, 0) << "sequence numbers start again";
}

// ---------------- generator and checker ----------------

TEST(NcmGenerator, StreamsAsFastAsTheHostPostsBuffers) {
    Rig<sim::NcmGenerator> rig;
    // 32 bytes is the minimum: 20 for the IPv4 header, 8 for UDP and 4 for the sequence number.
    ASSERT_FALSE(rig.side->Start(31));
    rig.port.room = 3;
    ASSERT_TRUE(rig.side->Start(1000));  // no end
    EXPECT_GE(rig.port.wakes, 1);
    // The stream has no end, so it is the port's refusal that makes Pump return.
    rig.function.Pump();
    EXPECT_EQ(rig.port.units.size(), 3u);
    rig.port.room = 2;
    rig.function.Pump();
    EXPECT_EQ(rig.port.units.size(), 5u);
    rig.side->Stop();
    rig.port.room = 10;
    rig.function.Pump();
    EXPECT_LE(rig.port.units.size(), 7u) << "what was produced before Stop still goes, nothing more";
    const size_t units = rig.port.units.size();
    // A second Pump with room to spare adds nothing, so the stream has really stopped.
    rig.function.Pump();
    EXPECT_EQ(rig.port.units.size(), units);
    uint32_t seq = 0;
    for (const Bytes& block : rig.port.units) {
        for (const auto& d : ReadBlock(block).datagrams) {
            ASSERT_EQ(d.second, sim::NcmTestDatagram(seq++, 1000));
        }
    }
    // The datagrams read back are numbered without a gap and match the number produced, so blocks
    // refused for lack of room were kept and not built anew.
    EXPECT_EQ(seq, rig.side->Produced());
}

// Takes its argument by value, so the original stays intact. A single flipped bit is certain to
// change the Internet checksum.
Bytes Corrupt(Bytes d, size_t at) {
    d[at] ^= 0x01;
    return d;
}

// The Internet checksum added up the plain way, one big-endian word at a time, a lone last byte
// taken as the high byte of a word.
uint16_t ReferenceSum(const uint8_t* p, size_t length, uint32_t sum = 0) {
    // A 32-bit sum is wide enough here: 65535 bytes are 32768 words, which add up to less than
    // 2^31.
    for (size_t i = 0; i < length; i += 2) {
        sum += uint32_t(p[i]) << 8 | (i + 1 < length ? p[i + 1] : 0);
    }
    // Adds the carries back in until 16 bits remain: 0x1FFFE becomes 0xFFFF. Data that includes a
    // correct checksum sums to 0xFFFF.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

TEST(NcmGenerator, DatagramsCarryTheirPatternAndChecksumsThatAddUpTheStandardWay) {
    // Odd and even lengths, lengths that are and are not multiples of 4 and 8, the shortest and the
    // longest datagram; sequences whose pattern wraps in the payload.
    for (size_t size : {32u, 33u, 34u, 35u, 39u, 40u, 41u, 63u, 577u, 1499u, 1500u, 4001u, 65535u}) {
        for (uint64_t seq : {0ull, 1ull, 255ull, 0x12345678ull, 0xFFFFFFFFull}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " sequence " << seq);
            Bytes d = sim::NcmTestDatagram(seq, size);
            ASSERT_EQ(d.size(), size);
            EXPECT_EQ(ReferenceSum(d.data(), 20), 0xFFFF) << "IPv4 header";
            // The pseudo header is made of both addresses, protocol number 17 and the UDP length.
            // Its sum is the starting value for the UDP part in the next check.
            const uint32_t pseudo = ReferenceSum(d.data() + 12, 8) + 17 + uint32_t(size - 20);
            EXPECT_EQ(ReferenceSum(d.data() + 20, size - 20, pseudo), 0xFFFF) << "UDP with its pseudo header";
            EXPECT_NE(Get16(d, 26), 0) << "0 would mean no checksum";
            // The sequence number is sent high byte first, right after the two headers, and keeps
            // its low 32 bits.
            EXPECT_EQ(uint32_t(d[28]) << 24 | uint32_t(d[29]) << 16 | uint32_t(d[30]) << 8 | d[31],
                      static_cast<uint32_t>(seq));
            // The pattern goes on counting from the sequence number and wraps at 256: for sequence
            // 255, byte 32 is 255 + 4 = 259, stored as 3.
            for (size_t i = 32; i < size; ++i) {
                ASSERT_EQ(d[i], static_cast<uint8_t>(seq + (i - 28))) << "payload byte " << i;
            }
        }
    }
}

TEST(NcmChecker, ACorruptedLastByteOfAnOddLengthDatagramIsABadChecksum) {
    Rig<sim::NcmChecker> rig;
    for (size_t size : {33u, 35u, 577u, 1499u}) {
        // With an odd length the last byte forms a word by itself. A checksum loop that stopped at
        // the last full pair would miss this damage.
        rig.Send(MakeBlock({Corrupt(sim::NcmTestDatagram(0, size), size - 1)}));
    }
    // Starts again at sequence 0. It counts as good because the four damaged datagrams did not
    // advance the expected number.
    rig.Send(MakeBlock({sim::NcmTestDatagram(0, 577), sim::NcmTestDatagram(1, 1499)}));
    sim::NcmCheckerStats s = rig.side->Stats();
    EXPECT_EQ(s.badChecksum, 4u);
    EXPECT_EQ(s.received, 2u);
}

TEST(NcmChecker, CountsGoodLostOutOfOrderCorruptAndMalformedDatagrams) {
    Rig<sim::NcmChecker> rig;
    auto t = [](uint32_t seq, size_t size = 100) { return sim::NcmTestDatagram(seq, size); };
    Bytes shortTotal = t(6);
    shortTotal[3] -= 1;  // total length disagrees (its header checksum too, but length is seen first)
    // After 0 and 1 the checker expects 2. Receiving 4 counts 2 and 3 as lost and moves the
    // expectation to 5; the late 2 then counts as out of order and as received, without lowering
    // the loss.
    rig.Send(MakeBlock({t(0), t(1), t(4, 60), t(2)}));
    // Byte 50 lies in the payload and byte 10 in the IPv4 header checksum, so each of the two
    // checksums fails once. The last entry claims a total length of 0x4545 in 20 bytes. None of
    // the four advances the sequence, so the 5 that follows is still in order.
    rig.Send(MakeBlock({Corrupt(t(5), 50), Corrupt(t(5), 10), shortTotal, Bytes(20, 0x45)}));
    rig.Send(MakeBlock({t(5, 1400)}));
    sim::NcmCheckerStats s = rig.side->Stats();
    // Four from the first block and one from the third; their sizes make up the byte count below.
    EXPECT_EQ(s.received, 5u);
    EXPECT_EQ(s.bytes, 100u * 3 + 60 + 1400);
    EXPECT_EQ(s.lost, 2u) << "2 and 3 skipped when 4 came";
    EXPECT_EQ(s.outOfOrder, 1u) << "2 after 4";
    EXPECT_EQ(s.badChecksum, 2u) << "payload and header";
    EXPECT_EQ(s.malformed, 2u);
    EXPECT_EQ(s.nextSequence, 6u);
    EXPECT_TRUE(rig.port.units.empty()) << "the checker answers nothing";
}

// ---------------- behind channels 100/101 ----------------

class NcmOnChannels : public ::testing::Test {
  protected:
    // These tests run the same function through real rings, with the module moving the data, where
    // the tests above call it directly.
    NcmOnChannels() : host(MissionModeParams()) {}
    void SetUp() override {
        host.BringUp();
        ASSERT_TRUE(host.StartChannel(100));
        ASSERT_TRUE(host.StartChannel(101));
    }
    // The next transfer event of channel 101 (event ring 2) and the bytes it carries.
    Bytes Received(uint64_t tre) {
        auto e = host.NextEvent(2);
        EXPECT_TRUE(e);
        // EXPECT lets the function go on, so a missing event has to be caught here before it is
        // dereferenced. The caller then gets an empty block.
        if (!e) {
            return {};
        }
        EXPECT_EQ(e->pointer, tre);
        EXPECT_EQ(Code(*e), wire::kCodeEot);
        // The event names the TRE and the length. The buffer's address is read back from the TRE,
        // which is still in the channel ring.
        auto* element = reinterpret_cast<wire::RingElement*>(host.Virt(tre));
        return host.Bytes(element->pointer, Bytes16(*e));
    }
    MhiTestHost host;
};

TEST_F(NcmOnChannels, EchoAndABadBlockThroughTheRings) {
    auto echo = std::make_shared<sim::NcmEcho>();
    auto ncm = std::make_shared<sim::NcmDataFunction>(echo);
    host.module().PlugFunction(100, 101, ncm);
    // The buffer is posted before anything is sent, so the echo has somewhere to go. It is as
    // large as the biggest input size the function accepts.
    uint64_t rx = host.PostReceive(101, 0x4000);

    Bytes bad = MakeBlock({Ipv4(1)});
    bad[0] = 0;
    // Sent first on purpose: the one posted buffer must be filled by the reply to the good block,
    // so the bad one may neither answer nor hold up the channel.
    host.SendUnit(100, bad);
    host.SendUnit(100, MakeBlock({Ipv4(2, 1500), Ipv4(3, 21)}));
    Parsed p = ReadBlock(Received(rx));
    ASSERT_EQ(p.datagrams.size(), 2u);
    EXPECT_EQ(p.datagrams[0].second.size(), 1500u);
    EXPECT_EQ(p.datagrams[0].second[12], 20) << "source is the old destination";
    EXPECT_EQ(p.datagrams[1].second[16], 10) << "destination is the old source";
    EXPECT_EQ(ncm->Stats().badBlocks, 1u);
    EXPECT_EQ(ncm->Stats().uplinkBlocks, 1u);
}

TEST_F(NcmOnChannels, GeneratorFillsEveryPostedBufferWithOneBlock) {
    auto generator = std::make_shared<sim::NcmGenerator>();
    auto ncm = std::make_shared<sim::NcmDataFunction>(generator);
    host.module().PlugFunction(100, 101, ncm);
    // Matches the size of the buffers posted below, so that a block fits into one of them.
    ASSERT_TRUE(ncm->SetNtbInputSize(4096));
    // A count of 0 asks for a stream without end, which the Stop at the end of the test closes.
    ASSERT_TRUE(generator->Start(1400, 0));
    uint32_t seq = 0;
    for (int i = 0; i < 4; ++i) {
        // One buffer at a time: the block numbers must then follow i, showing that each buffer
        // took exactly one block and that generation waits for the host.
        uint64_t rx = host.PostReceive(101, 4096);
        Parsed p = ReadBlock(Received(rx));
        EXPECT_EQ(p.sequence, i);
        // Two datagrams take 12 + 2800 + 20 = 2832 bytes, while the data of three would already
        // end at 4212.
        ASSERT_EQ(p.datagrams.size(), 2u) << "two of 1400 bytes fit in 4096, three do not";
        for (const auto& d : p.datagrams) {
            EXPECT_EQ(d.second, sim::NcmTestDatagram(seq++, 1400));
        }
    }
    generator->Stop();
}

}  // namespace
}  // namespace simtest
