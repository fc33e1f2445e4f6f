// The class driver's pieces on their own: the MBIM function read out of a configuration descriptor (a
// table of broken descriptor sets, each refused with the byte or field named), and the limits of
// fragmentation and of bulk-OUT blocks.
#include <gtest/gtest.h>

#include "fake_mbim_device.h"
#include "mbim_test_support.h"
#include "sim/host/mbim_control.h"
#include "sim/host/ntb16.h"

namespace mbimhosttest {
namespace {

// Calls the descriptor parser, the fragmenter with its reassembler and the bulk-OUT block builder
// directly, with no device or driver running. The parser gets a good configuration first and then
// copies with one fault each, and every refusal must name the field or byte at fault. Fragments
// are joined again and compared with the original command. The block builder is asked for blocks
// from one queue under different limits, and its return value tells how many packets went in.
TEST(MbimDescriptors, TheEmulatedDevicesFunctionIsRead) {
    const Bytes config = MbimConfiguration(4096, 0x20);
    sim::host::MbimFunctionInfo info;
    std::string why;
    ASSERT_TRUE(sim::host::ParseMbimFunction(config.data(), config.size(), 0, &info, &why)) << why;
    EXPECT_EQ(info.dataInterface, 1);
    EXPECT_EQ(info.interruptEndpoint, 0x82);
    EXPECT_EQ(info.interruptPacketSize, 1024);
    EXPECT_EQ(info.bulkInEndpoint, 0x81);
    EXPECT_EQ(info.bulkOutEndpoint, 0x01);
    EXPECT_EQ(info.mbimVersion, 0x0100);
    EXPECT_EQ(info.numberFilters, 32);
    EXPECT_EQ(info.maxFilterSize, 128);
    EXPECT_EQ(info.networkCapabilities, 0x20);
}

struct BrokenSet {
    const char* name;
    // Edits the good set in place. A row that removes bytes lowers wTotalLength by as many, 123 to
    // 119 for four, so the parser trips over the short descriptor and not over the total.
    std::function<void(Bytes&)> damage;
    const char* named;  // what the reason names
};

// Offsets in the 123-byte set: interface 0 at 17, union at 31, MBIM functional at 36, interrupt
// endpoint at 56, interface 1 alternate 1 at 83, bulk IN at 97.
const BrokenSet kBroken[] = {
    {"NotAConfiguration", [](Bytes& b) { b[1] = 4; }, "bDescriptorType"},
    {"TotalLengthBeyondTheRead", [](Bytes& b) { b[2] = 124; }, "wTotalLength"},
    {"ZeroLengthDescriptor", [](Bytes& b) { b[31] = 0; }, "byte 31"},
    {"DescriptorPastTheEnd", [](Bytes& b) { b[110] = 20; }, "byte 110"},
    {"ShortInterface", [](Bytes& b) { b[17] = 5, b.erase(b.begin() + 22, b.begin() + 26), b[2] -= 4; },
     "byte 17"},
    {"NotMbim", [](Bytes& b) { b[23] = 0x0D; }, "subclass"},
    {"ShortMbimFunctional", [](Bytes& b) { b[36] = 11, b.erase(b.begin() + 47), b[2] -= 1; }, "byte 36"},
    {"NoMbimFunctional", [](Bytes& b) { b[38] = 0x1D; }, "MBIM functional"},
    {"SmallControlMessage", [](Bytes& b) { b[41] = 63, b[42] = 0; }, "wMaxControlMessage"},
    {"MbimVersion2", [](Bytes& b) { b[40] = 2; }, "bcdMBIMVersion"},
    {"UnionForAnotherInterface", [](Bytes& b) { b[34] = 3; }, "union"},
    {"InterruptEndpointIsOut", [](Bytes& b) { b[58] = 0x02; }, "interrupt-IN"},
    {"NoDataAlternate1", [](Bytes& b) { b[86] = 2; }, "alternate setting 1"},
    {"DataInterfaceNotNcm", [](Bytes& b) { b[90] = 1; }, "protocol 2"},
    {"NoBulkIn", [](Bytes& b) { b[99] = 0x03; }, "bulk-IN"},
};

class MbimDescriptorFaults : public ::testing::TestWithParam<BrokenSet> {};

TEST_P(MbimDescriptorFaults, RefuseTheFunctionNamingWhatIsWrong) {
    Bytes config = MbimConfiguration();
    // Works on a fresh copy for each row, so the one fault is all that separates it from the set
    // accepted above.
    GetParam().damage(config);
    sim::host::MbimFunctionInfo info;
    std::string why;
    EXPECT_FALSE(sim::host::ParseMbimFunction(config.data(), config.size(), 0, &info, &why));
    EXPECT_NE(why.find(GetParam().named), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Table, MbimDescriptorFaults, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MbimFragments, OnlyWholeCommandsAreCutAndEveryPieceFits) {
    std::vector<Bytes> out;
    std::string why;
    Bytes open = mbimtest::Open(1, 4096);
    ASSERT_TRUE(sim::host::mbimctl::Fragment(open.data(), open.size(), 64, &out, &why));
    EXPECT_EQ(out, std::vector<Bytes>{open});
    Bytes hostError = mbimtest::HostError(1, 2);
    hostError.resize(80);
    // The length field is set to the new size, so the message is consistent, and being no command
    // is the one reason left to refuse cutting its 80 bytes to 64.
    hostError[4] = 80;
    EXPECT_FALSE(sim::host::mbimctl::Fragment(hostError.data(), hostError.size(), 64, &out, &why));
    Bytes command = mbimtest::Command(5, mbimtest::kVendor, 1, 1, Bytes(100, 7));
    Bytes lying = command;
    // The length field now says 10 while 148 bytes are passed.
    lying[4] = 10;
    EXPECT_FALSE(sim::host::mbimctl::Fragment(lying.data(), lying.size(), 64, &out, &why));
    Bytes fragment = command;
    // Two total fragments mark the input as a piece of something larger, and cutting it again
    // would give wrong numbering.
    fragment[12] = 2;
    EXPECT_FALSE(sim::host::mbimctl::Fragment(fragment.data(), fragment.size(), 64, &out, &why))
        << "already cut";
    ASSERT_TRUE(sim::host::mbimctl::Fragment(command.data(), command.size(), 64, &out, &why));
    ASSERT_EQ(out.size(), 3u);  // 128 bytes after the 20-byte headers, 44 a piece
    // The first two pieces carry 44 bytes each, which leaves 40 and a last piece of 60.
    EXPECT_EQ(out[2].size(), 20u + 128 - 88);

    // And back: the reassembler on the device's side of the same shape gives the whole command.
    sim::host::mbimctl::Reassembler joiner(1024);
    sim::host::mbimctl::Reassembler::Error error;
    std::optional<Bytes> whole;
    for (const Bytes& f : out) {
        // Each call overwrites the result, so what counts after the loop is the answer to the last
        // piece.
        whole = joiner.Take(f.data(), f.size(), &error);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, command);
    EXPECT_TRUE(error.why.empty());

    // The first fragment already gives it away: 48 bytes of header and 100 of information make
    // 148, above the limit of 100, so nothing is collected.
    sim::host::mbimctl::Reassembler small(100);
    EXPECT_FALSE(small.Take(out[0].data(), out[0].size(), &error)) << "longer than the largest message";
    EXPECT_NE(error.why.find("InformationBufferLength"), std::string::npos);
}

TEST(MbimNtbOut, BlocksStopAtTheSizeTheDatagramLimitAndTheSession) {
    std::deque<sim::host::ntb::Packet> queue;
    for (int i = 0; i < 6; ++i) {
        queue.push_back({0, Bytes(100, static_cast<uint8_t>(i))});
    }
    queue.push_back({1, Bytes(10, 9)});
    Bytes block;
    // Size is no obstacle here, and the limit of 4 datagrams stops the block although six packets
    // of session 0 wait.
    const sim::host::ntb::OutFormat limited{65535, 4, 4, 0, 4};
    EXPECT_EQ(sim::host::ntb::BuildBlock(limited, 0, queue, &block), 4u);
    // The 0 sets no datagram limit, so size decides. Two packets need 12 + 20 + 200 = 232 of the
    // 240 bytes; three would need 12 + 24 + 300 = 336.
    const sim::host::ntb::OutFormat small{12 + 28 + 200, 0, 4, 0, 4};
    EXPECT_EQ(sim::host::ntb::BuildBlock(small, 0, queue, &block), 2u);
    EXPECT_LE(block.size(), 240u);
    // BuildBlock leaves the queue as it is, and the caller removes what was sent. Just the packet
    // of session 1 remains.
    queue.erase(queue.begin(), queue.begin() + 6);
    EXPECT_EQ(sim::host::ntb::BuildBlock(small, 0, queue, &block), 1u) << "a session of its own";
    queue.front().bytes.resize(300);
    EXPECT_EQ(sim::host::ntb::BuildBlock(small, 0, queue, &block), 0u) << "fits in no block";
    // The block built before must not be left in the buffer, where it could be sent a second time.
    EXPECT_TRUE(block.empty());
}

}  // namespace
}  // namespace mbimhosttest
