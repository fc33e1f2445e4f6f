// The formats the bus driver shares with the module and its clients: shared-area layout, channel rules,
// ring arithmetic and the decimal parser.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "mhi_client.h"
#include "mhi_hw.h"

namespace {

TEST(SharedAreaLayout, EveryRingAndContextSitsAtItsOffset) {
    // Transfer rings take one 4096-byte page per channel, so ring 5 starts at 20480. Element 255
    // of a ring sits at 255 * 16 = 0xFF0, the last slot of its page.
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, TransferRings[5]), 5u * 4096);
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, TransferRings[127][255]), 127u * 4096 + 0xFF0);
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, EventRings[3]), 0x80000u + 3 * 4096);
    // Contexts are packed at a 44-byte stride. The 128 channel contexts take 128 * 44 = 0x1600
    // bytes, which puts the event contexts at 0x85000 + 0x1600 = 0x86600.
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, ChannelContexts[101]), 0x85000u + 101 * 44);
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, EventContexts[2]), 0x86600u + 2 * 44);
    // Checking the end of the command context pins its offset and size together: 0x86600 + 5 * 44
    // = 550620.
    EXPECT_EQ(offsetof(MHI_SHARED_AREA, CommandContext) + sizeof(MHI_RING_CONTEXT), 550620u);
    EXPECT_EQ(MHI_OFFSET_TRANSFER_RING(100), 100u * 4096);
    EXPECT_EQ(MHI_OFFSET_EVENT_RING(1), 0x81000u);
}

TEST(ClientInterfaceLayout, RecordsKeepTheirSizesAndOrder) {
    EXPECT_EQ(sizeof(MHI_CLIENT_INTERFACE), 112u);
    EXPECT_EQ(sizeof(MHI_CLIENT_INTERFACE_V2), 128u);
    // The first added member starts exactly where the 112-byte first version ends, so the fields
    // before it can keep their offsets.
    EXPECT_EQ(offsetof(MHI_CLIENT_INTERFACE_V2, GetDeviceIds), 112u);
    EXPECT_EQ(offsetof(MHI_CLIENT_INTERFACE, OpenChannel), 48u);
    EXPECT_EQ(sizeof(MHI_DEVICE_ENTRY), 80u);
    EXPECT_EQ(offsetof(MHI_COMPLETION_RECORD, Kind), 24u);
}

// The 62 valid channels and their properties, against an independent listing.
TEST(ChannelRules, ValidChannelsAndTheirProperties) {
    const std::set<ULONG> sbl = {2, 3, 25};
    const std::set<ULONG> fp = {34, 35};
    std::set<ULONG> valid;
    for (ULONG c = 0; c <= 23; c++)
        valid.insert(c);
    for (ULONG c = 25; c <= 29; c++)
        valid.insert(c);
    for (ULONG c = 32; c <= 37; c++)
        valid.insert(c);
    for (ULONG c = 42; c <= 49; c++)
        valid.insert(c);
    for (ULONG c = 60; c <= 67; c++)
        valid.insert(c);
    for (ULONG c = 92; c <= 102; c++)
        valid.insert(c);
    // 24 + 5 + 6 + 8 + 8 + 11 = 62. A wrong listing stops the test here, since every check below
    // relies on it.
    ASSERT_EQ(valid.size(), 62u);

    unsigned amss = 0;
    for (ULONG c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        EXPECT_EQ(MhiChannelValid(c), valid.count(c) == 1);
        // Only the validity result is checked for a number outside the listing; the property
        // checks cover valid channels alone.
        if (!valid.count(c)) {
            continue;
        }
        ULONG ee = MhiChannelExecEnv(c);
        EXPECT_EQ(ee, sbl.count(c) ? 1u : fp.count(c) ? 7u : 2u);
        amss += ee == 2;
        // Odd channels are inbound and even ones outbound, except 102, which is even but inbound.
        EXPECT_EQ(MhiChannelInbound(c), (c % 2) == 1 || c == 102);
        // Channels 100 to 102 each have an event ring of their own, 1 to 3; all other valid
        // channels share ring 0.
        EXPECT_EQ(MhiChannelEventRing(c), c == 100 ? 1u : c == 101 ? 2u : c == 102 ? 3u : 0u);
    }
    // 62 valid channels less three in environment 1 and two in environment 7 leave 57.
    EXPECT_EQ(amss, 57u);
}

TEST(ChannelRules, RefusedChannelNumbers) {
    // These are the edges of each gap between the valid ranges, then 127 and 128 around the end of
    // the 128-entry tables, and the largest ULONG.
    for (ULONG c : {24u, 30u, 31u, 38u, 41u, 50u, 59u, 68u, 91u, 103u, 127u, 128u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(MhiChannelValid(c)) << c;
    }
}

TEST(ChannelRules, BusyBitsCountEvenValidChannelsBelow102) {
    struct Case {
        ULONG channel;
        ULONG bit;
    };
    // A bit is the channel's rank among the even valid channels, not half its number: 0 to 22 take
    // bits 0 to 11, 24 is invalid and takes none, so 26 gets bit 12. Odd, invalid and inbound
    // channels yield 255, meaning no bit.
    const Case cases[] = {{0, 0},   {2, 1},    {22, 11},   {26, 12},   {28, 13},  {32, 14}, {34, 15},
                          {36, 16}, {42, 17},  {48, 20},   {60, 21},   {66, 24},  {92, 25}, {100, 29},
                          {1, 255}, {24, 255}, {101, 255}, {102, 255}, {104, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(MhiChannelBusyBit(c.channel), c.bit) << c.channel;
    }
}

TEST(ChannelRules, EventRingMapsBothWays) {
    EXPECT_EQ(MhiEventRingOfChannel(100), 1);
    EXPECT_EQ(MhiEventRingOfChannel(102), 3);
    // A channel on the shared ring gives -1 here, whereas MhiChannelEventRing returns 0 for it.
    // Ring 0 likewise maps back to no single channel.
    EXPECT_EQ(MhiEventRingOfChannel(99), -1);
    EXPECT_EQ(MhiChannelOfEventRing(2), 101);
    EXPECT_EQ(MhiChannelOfEventRing(0), -1);
    EXPECT_EQ(MhiChannelOfEventRing(4), -1);
}

// Turns element indexes into the addresses a context holds. 4096 bytes of 16-byte elements make
// 256 slots, so indexes run from 0 to 255.
MHI_RING_CONTEXT RingWith(ULONG readIndex, ULONG writeIndex) {
    MHI_RING_CONTEXT ctx = {};
    ctx.RingBase = 0x100000;
    ctx.RingLength = 4096;
    ctx.ReadPointer = ctx.RingBase + readIndex * 16ull;
    ctx.WritePointer = ctx.RingBase + writeIndex * 16ull;
    return ctx;
}

TEST(RingArithmetic, OccupancyAndFreeCount) {
    struct Case {
        ULONG read, write;
        ULONG occupancy, free;
    };
    // One slot always stays unused, so equal pointers mean empty and at most 255 elements fit. For
    // read 200 and write 10, (10 - 200) mod 256 = 66 are in use and 255 - 66 = 189 are free.
    const Case cases[] = {{0, 0, MHI_RING_EMPTY, 255},      {0, 255, MHI_RING_FULL, 0},
                          {10, 9, MHI_RING_FULL, 0},        {0, 1, MHI_RING_PARTIAL, 254},
                          {200, 10, MHI_RING_PARTIAL, 189}, {255, 0, MHI_RING_PARTIAL, 254}};
    for (const Case& c : cases) {
        MHI_RING_CONTEXT ctx = RingWith(c.read, c.write);
        // The write pointer goes before the read pointer here, the reverse of
        // MhiRingPointerOutstanding. Swapping them would turn the full ring 0,255 into one holding
        // a single element.
        EXPECT_EQ(MhiRingOccupancy(ctx.RingBase, ctx.WritePointer, ctx.ReadPointer, 256), c.occupancy)
            << c.read << "," << c.write;
        EXPECT_EQ(MhiRingFreeCount(&ctx), c.free) << c.read << "," << c.write;
    }
}

TEST(RingArithmetic, AdvanceWrapsFromTheLastElement) {
    EXPECT_EQ(MhiRingAdvance(0x1000, 0x1000 + 0xFF0), 0x1000u);
    EXPECT_EQ(MhiRingAdvance(0x1000, 0x1000), 0x1010u);
    // Both pointers start away from the base and from each other, so the reset has to move each of
    // them.
    MHI_RING_CONTEXT ctx = RingWith(3, 7);
    MhiRingResetPointers(&ctx);
    // Packed fields are copied before the comparison binds references to them.
    const ULONG64 base = ctx.RingBase, read = ctx.ReadPointer, write = ctx.WritePointer;
    EXPECT_EQ(read, base);
    EXPECT_EQ(write, base);
}

TEST(RingArithmetic, PointerChecksRejectOutsideAndMisaligned) {
    const ULONG64 base = 0x100000;
    EXPECT_TRUE(MhiRingPointerValid(base, base));
    EXPECT_TRUE(MhiRingPointerValid(base, base + 0xFF0));
    // One past the last element is already outside the ring; an advance wraps to the base instead
    // of producing this address.
    EXPECT_FALSE(MhiRingPointerValid(base, base + 0x1000));
    EXPECT_FALSE(MhiRingPointerValid(base, base - 16));
    EXPECT_FALSE(MhiRingPointerValid(base, base + 8));

    // Outstanding elements are [rp, wp), across the wrap too.
    EXPECT_FALSE(MhiRingPointerOutstanding(base, base + 32, base + 32, base + 32));
    EXPECT_TRUE(MhiRingPointerOutstanding(base, base + 32, base + 64, base + 48));
    EXPECT_FALSE(MhiRingPointerOutstanding(base, base + 32, base + 64, base + 64));
    // The read pointer is at element 254 and the write pointer at element 1, so 254, 255 and 0 are
    // outstanding. Element 1 is not, because the write pointer marks the next free slot.
    EXPECT_TRUE(MhiRingPointerOutstanding(base, base + 0xFE0, base + 16, base + 0xFF0));
    EXPECT_TRUE(MhiRingPointerOutstanding(base, base + 0xFE0, base + 16, base));
    EXPECT_FALSE(MhiRingPointerOutstanding(base, base + 0xFE0, base + 16, base + 16));
    // This address lies inside the outstanding range but between two elements, so alignment must
    // be checked as well as range.
    EXPECT_FALSE(MhiRingPointerOutstanding(base, base + 0xFE0, base + 16, base + 0xFE8));
}

TEST(ParseDecimal, LeadingDigitsWithinTheBuffer) {
    struct Case {
        std::vector<char> text;
        ULONG value;
    };
    // Parsing ends at the first non-digit or at the given length, so a terminator is optional.
    // Text without a leading digit gives 0, the same as a real zero. Without saturation,
    // 4294967297 would wrap to 1.
    const Case cases[] = {
        {{'7'}, 7},
        {{'3', '0', '7', '\0'}, 307},
        {{'0', '7', '\0'}, 7},
        {{'7', 'x'}, 7},
        {{'1', '0', '1'}, 101},
        {{'a', '1'}, 0},
        {{}, 0},
        {{'4', '2', '9', '4', '9', '6', '7', '2', '9', '7'}, 0xFFFFFFFF},  // 2^32 + 1 saturates
        {{'4', '2', '9', '4', '9', '6', '7', '2', '9', '5'}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MhiParseDecimal(c.text.data(), c.text.size()), c.value)
            << std::string(c.text.begin(), c.text.end());
    }
    // A null buffer yields 0 even when the length claims four characters.
    EXPECT_EQ(MhiParseDecimal(nullptr, 4), 0u);
    const char text[] = "1234";
    EXPECT_EQ(MhiParseDecimal(text, 2), 12u);  // stops at the buffer's end
}

}  // namespace
