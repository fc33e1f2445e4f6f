// The host's MBIM reassembly of the function's transfers: whole messages, fragments in order, and the
// malformed transfers it refuses (with the protocol error it reports back).
#include <gtest/gtest.h>

#include <cstring>

#include "mbim_host.h"

namespace {

using plat::mbn::mbim::Bytes;

// Appends the value lowest byte first, whatever the host's byte order: 0x80000003 becomes 03 00 00
// 80.
void Put(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A COMMAND_DONE fragment: `info_total` is the InformationBufferLength of the first fragment.
Bytes Done(uint32_t tid, uint32_t total, uint32_t current, const Bytes& data, uint32_t info_total) {
    Bytes b;
    Put(b, 0x80000003);
    Put(b, 0);  // length, patched below
    Put(b, tid);
    Put(b, total);
    Put(b, current);
    // Only fragment 0 carries the service ID, CID, status and information length. Its data
    // therefore starts at byte 48, while later fragments start theirs at byte 20, and `info_total`
    // is ignored for them.
    if (current == 0) {
        b.insert(b.end(), plat::mbn::mbim::kBasicConnect.begin(), plat::mbn::mbim::kBasicConnect.end());
        Put(b, 6);
        Put(b, 0);
        Put(b, info_total);
    }
    b.insert(b.end(), data.begin(), data.end());
    const uint32_t n = static_cast<uint32_t>(b.size());
    // The length covers header and data together. It is copied in host byte order, so it agrees
    // with Put only on a little-endian host.
    std::memcpy(&b[4], &n, 4);
    return b;
}

// What one Take call must give: whether it completes a message, and the error code it writes, 0 if
// the transfer is accepted.
struct Outcome {
    bool message;
    uint32_t error;
};

// Outcomes pair with transfers by index, so both lists need the same length; the test asserts this
// first.
struct Case {
    const char* name;
    std::vector<Bytes> transfers;
    std::vector<Outcome> outcomes;
};

class Reassembly : public ::testing::TestWithParam<Case> {};

TEST_P(Reassembly, TakesOrRefusesEachTransfer) {
    const Case& c = GetParam();
    // One reassembler serves the whole case, so what a first fragment leaves behind decides how
    // the next transfer is judged.
    plat::mbn::mbim::Reassembler r;
    ASSERT_EQ(c.transfers.size(), c.outcomes.size());
    for (size_t i = 0; i < c.transfers.size(); ++i) {
        std::string problem;
        uint32_t error = 0;
        uint32_t error_tid = 0;
        auto m = r.Take(c.transfers[i].data(), c.transfers[i].size(), &problem, &error, &error_tid);
        EXPECT_EQ(m.has_value(), c.outcomes[i].message) << c.name << " transfer " << i;
        EXPECT_EQ(error, c.outcomes[i].error) << c.name << " transfer " << i << ": " << problem;
        // The cases that complete a message all carry six bytes of information, and Done writes 6
        // as the CID, so fixed values are enough here.
        if (m) {
            EXPECT_EQ(m->info.size(), 6u) << c.name;
            EXPECT_EQ(m->cid, 6u);
        }
    }
}

Bytes Truncated() {
    // The whole message is 48 + 6 = 54 bytes. The length field keeps saying 54 after the pop
    // leaves 53.
    Bytes b = Done(7, 1, 0, {1, 2, 3, 4, 5, 6}, 6);
    b.pop_back();  // MessageLength now claims one byte more than the transfer has
    return b;
}

// Error 2 is expected for a fragment out of place: a skipped number, another transaction ID, or
// number 2 of 2, since numbering starts at 0. Error 3 is expected when lengths disagree, such as 3
// + 4 = 7 or 3 + 2 = 5 bytes against an announced 6.
INSTANTIATE_TEST_SUITE_P(
    Transfers, Reassembly,
    ::testing::Values(
        Case{"whole", {Done(7, 1, 0, {1, 2, 3, 4, 5, 6}, 6)}, {{true, 0}}},
        Case{"three fragments",
             {Done(7, 3, 0, {1, 2}, 6), Done(7, 3, 1, {3, 4}, 0), Done(7, 3, 2, {5, 6}, 0)},
             {{false, 0}, {false, 0}, {true, 0}}},
        Case{"fragment skipped",
             {Done(7, 3, 0, {1, 2}, 6), Done(7, 3, 2, {5, 6}, 0)},
             {{false, 0}, {false, 2}}},
        Case{"fragment of another transaction",
             {Done(7, 2, 0, {1, 2, 3}, 6), Done(8, 2, 1, {4, 5, 6}, 0)},
             {{false, 0}, {false, 2}}},
        Case{"more than announced",
             {Done(7, 2, 0, {1, 2, 3}, 6), Done(7, 2, 1, {4, 5, 6, 7}, 0)},
             {{false, 0}, {false, 3}}},
        Case{"less than announced",
             {Done(7, 2, 0, {1, 2, 3}, 6), Done(7, 2, 1, {4, 5}, 0)},
             {{false, 0}, {false, 3}}},
        Case{"single message with a short information buffer", {Done(7, 1, 0, {1, 2, 3}, 6)}, {{false, 3}}},
        Case{"length field differs from the transfer", {Truncated()}, {{false, 3}}},
        Case{"fragment number beyond the count", {Done(7, 2, 2, {1}, 0)}, {{false, 2}}},
        Case{"oversized announcement", {Done(7, 2, 0, {1, 2}, 0x7FFFFFFF)}, {{false, 3}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string n = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "three
        // fragments" becomes "three_fragments". Case names must still differ after the
        // replacement.
        for (char& ch : n) {
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

TEST(MbimCommand, LongCommandsAreCutAtTheTransferLimit) {
    const Bytes info(148, 0xAB);
    // With a limit of 64 the first part has room for 64 - 48 = 16 bytes and each later one for 64
    // - 20 = 44. 148 bytes fill four parts exactly, so one byte more would need a fifth.
    auto parts = plat::mbn::mbim::BuildCommand(9, plat::mbn::mbim::kBasicConnect, 2, 0, info, 64);
    ASSERT_EQ(parts.size(), 4u);  // 16 + 44 + 44 + 44 bytes of information (first, then the rest)
    size_t carried = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].size(), 64u);
        // This and the next check read only the lowest byte of a little-endian field, which is
        // enough for counts below 256.
        EXPECT_EQ(parts[i][12], 4u);  // TotalFragments
        EXPECT_EQ(parts[i][16], i);   // CurrentFragment
        carried += parts[i].size() - (i == 0 ? 48 : 20);
    }
    EXPECT_EQ(carried, info.size());
}

}  // namespace
