// OPEN and CLOSE on the wire, and malformed host messages answered with MBIM_FUNCTION_ERROR_MSG.
#include <random>

#include "mbim_test_support.h"

namespace {

using namespace mbimtest;

// Has no SetUp, so a test starts without a function and decides itself whether it is built, opened
// or left closed.
class MbimSession : public MbimFixture {};

// Sends the messages directly because OpenFunction would discard the very transfers that are
// compared. The event's length 0x2c is 44, an indication without information, and its CID is 2.
TEST_F(MbimSession, OpenAndCloseAreAnsweredByteForByte) {
    Make();
    fn_->Receive(Open(0x01020304, 4096));
    auto out = Drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Bytes{0x01, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00,  //
                             0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
    // The vendor open-done event follows: an indication with transaction 0 and no information.
    EXPECT_EQ(out[1],
              (Bytes{0x07, 0x00, 0x00, 0x80, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x60, 0x49, 0x60, 0x80, 0x59, 0x16, 0x05, 0x65, 0xdc,
                     0xad, 0xef, 0xab, 0xaa, 0xed, 0x27, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(fn_->IsOpen());

    EXPECT_EQ(Ask(Close(0x0a0b0c0d)), (Bytes{0x02, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00,  //
                                             0x0d, 0x0c, 0x0b, 0x0a, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(fn_->IsOpen());
    // Closing produces its answer and no event.
    EXPECT_FALSE(fn_->Poll());
}

// The same 16 bytes are expected before the first open and after a close: the command's
// transaction ID 7 and error 5. The successful query in between shows that the second error comes
// from the close.
TEST_F(MbimSession, CommandBeforeOpenAndAfterCloseIsNotOpened) {
    Make();
    const Bytes expected{0x04, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00,  //
                         0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(Ask(Command(7, kVendor, 1, 0)), expected);
    OpenFunction();
    EXPECT_EQ(Query(kVendor, 1).status, 0u);
    Ask(Close(8));
    EXPECT_EQ(Ask(Command(7, kVendor, 1, 0)), expected);
}

// The function is open at first, so the failed open also ends the running session. 63 is just
// below the 64 that other tests open with.
TEST_F(MbimSession, OpenWithTooSmallTransferFailsAndLeavesTheFunctionClosed) {
    OpenFunction();
    Done d = Parse(Ask(Open(5, 63)));
    EXPECT_EQ(d.type, 0x80000001u);
    EXPECT_EQ(d.tid, 5u);
    EXPECT_EQ(d.status, 21u);  // invalid parameters
    EXPECT_FALSE(fn_->IsOpen());
    EXPECT_FALSE(fn_->Poll()) << "no open-done event after a failed OPEN";
}

TEST_F(MbimSession, OpenDoneEventCanBeSwitchedOff) {
    sim::MbimParams p;
    p.open_done_event = false;
    Make(p);
    fn_->Receive(Open(1, 4096));
    EXPECT_EQ(Drain().size(), 1u);
}

// One bad message and the error it must draw. The expected transaction ID is 0 where the message
// is too short to carry one.
struct Malformed {
    const char* name;
    Bytes bytes;
    uint32_t tid;    // expected in the error
    uint32_t error;  // ErrorStatusCode
};

// Changes only the length field, so it can make a message lie about its size. The message must
// have at least eight bytes.
Bytes WithLength(Bytes b, uint32_t length) {
    b[4] = static_cast<uint8_t>(length);
    b[5] = static_cast<uint8_t>(length >> 8);
    b[6] = static_cast<uint8_t>(length >> 16);
    b[7] = static_cast<uint8_t>(length >> 24);
    return b;
}
// Shortens the message and corrects its length field, so a case fails for the missing fields and
// not for a length that does not match. Needs n of at least 8.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return WithLength(b, static_cast<uint32_t>(n));
}
// Overwrites four bytes in place, low byte first, and never grows the message. The parameter is a
// copy, so calls can be nested and the base message stays as it was.
Bytes With32(Bytes b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return b;
}

std::vector<Malformed> MalformedCases() {
    const Bytes query = Command(9, kVendor, 1, 0);
    // 48 bytes of fixed fields and 4052 of information make 4100, four more than the 4096 the
    // session is opened with.
    Bytes big = Command(9, kVendor, 1, 1, Bytes(4100 - 48, 0));
    // Error 3 stands for lengths that do not fit, 6 for the type, 2 for the fragment numbers and 8
    // for size limits. The vendor query is 48 bytes long, so 52 and 44 miss by one word on either
    // side. InformationAboveLimit claims a total of two fragments, so its missing information is
    // no error yet and the announced 1 << 30 bytes must be refused at the first fragment.
    return {
        {"ShorterThanHeader", Bytes{1, 0, 0, 0, 8, 0, 0, 0}, 0, 3},
        {"Empty", Bytes{}, 0, 3},
        {"MessageLengthTooLong", WithLength(query, 52), 9, 3},
        {"MessageLengthTooShort", WithLength(query, 44), 9, 3},
        {"UnknownType", With32(Close(9), 0, 9), 9, 6},
        {"DeviceTypeFromHost", With32(Close(9), 0, 0x80000003), 9, 6},
        {"OpenOfTwelveBytes", Cut(Open(9, 4096), 12), 9, 3},
        {"CloseOfSixteenBytes", WithLength(With32(Open(9, 0), 0, 2), 16), 9, 3},
        {"HostErrorOfTwelveBytes", Cut(HostError(9, 7), 12), 9, 3},
        {"CommandWithoutFixedFields", Cut(query, 20), 9, 3},
        {"CommandOfHeaderOnly", Cut(query, 12), 9, 3},
        {"InformationLengthAboveCarried", With32(query, 44, 4), 9, 3},
        {"InformationLengthBelowCarried", With32(Command(9, kVendor, 1, 1, U32Info(1)), 44, 0), 9, 3},
        {"NoFragments", With32(query, 12, 0), 9, 2},
        {"FragmentBeyondTotal", With32(query, 16, 1), 9, 2},
        {"ContinuationWithoutStart", With32(With32(query, 12, 2), 16, 1), 9, 2},
        {"AboveMaxControlMessage", big, 9, 8},
        {"InformationAboveLimit", With32(With32(query, 12, 2), 44, 1u << 30), 9, 8},
    };
}

void PrintTo(const Malformed& c, std::ostream* os) {
    *os << c.name;
}

class MbimMalformed : public MbimFixture, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MbimMalformed, IsAnsweredWithFunctionErrorAndLosesNothing) {
    OpenFunction();
    const Malformed& c = GetParam();
    // Passes pointer and length because the empty case has no bytes, and data() of an empty vector
    // may be null.
    fn_->Receive(c.bytes.data(), c.bytes.size());
    auto out = Drain();
    // One bad message draws exactly one error, with nothing else queued behind it.
    ASSERT_EQ(out.size(), 1u);
    Bytes expected{0x04, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00};
    Le32(expected, c.tid);
    Le32(expected, c.error);
    EXPECT_EQ(out[0], expected);
    // The function stays open and answers the next command.
    EXPECT_TRUE(fn_->IsOpen());
    Done d = Query(kVendor, 1);
    EXPECT_EQ(d.type, 0x80000003u);
    EXPECT_EQ(d.status, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MbimMalformed, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MbimSession, RandomInputNeverYieldsAnIllFormedTransfer) {
    // The small transfer size sends long answers, such as the service list, through fragmentation
    // as well.
    OpenFunction(64);
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(12345);
    const Bytes seeds[] = {Command(1, kBasicConnect, 16, 0), Command(2, kVendor, 1, 1, U32Info(1)),
                           Open(3, 64), HostError(4, 7), Close(5)};
    for (int i = 0; i < 3000; ++i) {
        Bytes b = seeds[rng() % std::size(seeds)];
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            // Bytes are changed before any resize, while the message still holds at least 12
            // bytes. An empty one would make the modulo divide by zero.
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        }
        if (rng() % 4 == 0) {
            // The new size lies between 0 and seven bytes above the old one, so messages are cut
            // short or padded with zeros.
            b.resize(rng() % (b.size() + 8));
        }
        fn_->Receive(b);
        for (const Bytes& t : Drain()) {
            ASSERT_GE(t.size(), 16u);
            // The bound is 4096 and not 64 because a changed Open can restart the session with a
            // larger transfer size.
            ASSERT_LE(t.size(), 4096u);
            ASSERT_EQ(At32(t, 4), t.size());
            ASSERT_TRUE(At32(t, 0) & 0x80000000u);
        }
        // A Close that survives the changes, or an Open that fails, leaves the function closed.
        // Opening it again keeps the later rounds from all ending in the same not-opened error.
        if (!fn_->IsOpen()) {
            fn_->Receive(Open(6, 64));
            Drain();
        }
    }
}

}  // namespace
