// Basic connect commands answered, refused commands, fragmentation in both directions and the
// subscribe list.
#include "mbim_test_support.h"

namespace {

using namespace mbimtest;

// Each test starts with a default function already opened. A test that needs other parameters
// calls Make again, which replaces that function with a closed one, so OpenFunction has to follow.
class MbimCommand : public MbimFixture {
  protected:
    void SetUp() override { OpenFunction(); }
    // Raises the vendor level to 1. Draining discards the answer and the indications that follow
    // it, so the next Ask returns the answer to its own command.
    void RadioOn() {
        fn_->Receive(Command(++tid_, kVendor, 1, 1, U32Info(1)));
        Drain();
    }
};

// The length 0x34 is 52: 48 bytes of fixed fields plus a four-byte level. The transaction ID
// 0x55667788 goes out low byte first as 88 77 66 55, and the last word is the level a fresh
// function starts with, 4.
TEST_F(MbimCommand, VendorQueryIsAnsweredByteForByteWithItsTransactionId) {
    Bytes answer = Ask(Command(0x55667788, kVendor, 1, 0));
    Bytes expected{0x03, 0x00, 0x00, 0x80, 0x34, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55, 0x01,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x60, 0x49, 0x60, 0x80, 0x59,
                   0x16, 0x05, 0x65, 0xdc, 0xad, 0xef, 0xab, 0xaa, 0xed, 0x27, 0x01, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
    EXPECT_EQ(answer, expected);
}

TEST_F(MbimCommand, DeviceCapsCarryTheIdentity) {
    Done d = Query(kBasicConnect, 1);
    ASSERT_EQ(d.status, 0u);
    // The last offset/size pair starts at 56 and takes eight bytes, so the fixed part needs 64.
    // Stopping here keeps the reads below from throwing on a short answer.
    ASSERT_GE(d.info.size(), 64u);
    EXPECT_EQ(At32(d.info, 0), 1u);   // embedded
    EXPECT_EQ(At32(d.info, 4), 1u);   // GSM
    EXPECT_EQ(At32(d.info, 28), 1u);  // one session
    EXPECT_EQ(At32(d.info, 36), 0u);  // no custom data class
    EXPECT_EQ(Text(d.info, 0, 40), "356938035643809");
    EXPECT_EQ(Text(d.info, 0, 48), "HT3XK.01.02.0007");
    EXPECT_EQ(Text(d.info, 0, 56), "HT310K-XR");
    // Looks only at the offset word of each text pair. The sizes need not be multiples of four.
    for (size_t pair : {40u, 48u, 56u}) {
        EXPECT_EQ(At32(d.info, pair) % 4, 0u) << "data blocks are 4-byte aligned";
    }
}

TEST_F(MbimCommand, SecondModelNamesItsHardware) {
    sim::MbimParams p;
    p.pci_device_id = module_identity::kPciDeviceIdModel2;
    // SetUp has already opened a function with the default device ID, and parameters are given
    // only at construction, so a second function is built and opened here.
    Make(p);
    OpenFunction();
    EXPECT_EQ(Text(Query(kBasicConnect, 1).info, 0, 56), "HT330K-XR");
}

TEST_F(MbimCommand, SubscriberAndHomeProviderAnswers) {
    Done ready = Query(kBasicConnect, 2);
    ASSERT_EQ(ready.status, 0u);
    EXPECT_EQ(At32(ready.info, 0), 1u);  // initialised
    EXPECT_EQ(Text(ready.info, 0, 4), "001010123456789");
    EXPECT_EQ(Text(ready.info, 0, 12), "89001012012341234012");
    EXPECT_EQ(At32(ready.info, 24), 0u);

    Done home = Query(kBasicConnect, 6);
    ASSERT_EQ(home.status, 0u);
    EXPECT_EQ(Text(home.info, 0, 0), "00101");
    EXPECT_EQ(At32(home.info, 8), 1u);  // home
    EXPECT_EQ(Text(home.info, 0, 12), "Simnet");

    Done emergency = Query(kBasicConnect, 22);
    ASSERT_EQ(emergency.status, 0u);
    // Comparing the whole buffer checks its length as well: one 32-bit zero and nothing after it.
    EXPECT_EQ(emergency.info, U32Info(0));
}

// Reads the same three states before and after the level goes from 4 to 1, which shows that the
// radio, the registration and the packet service all hang on the vendor level.
TEST_F(MbimCommand, RadioRegistrationAndPacketServiceFollowTheLevel) {
    Done radio = Query(kBasicConnect, 3);
    EXPECT_EQ(radio.info, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));  // hardware on, software off
    Done reg = Query(kBasicConnect, 9);
    EXPECT_EQ(At32(reg.info, 4), 1u);   // deregistered
    EXPECT_EQ(At32(reg.info, 24), 0u);  // no provider
    Done packet = Query(kBasicConnect, 10);
    EXPECT_EQ(At32(packet.info, 4), 4u);  // detached

    RadioOn();
    EXPECT_EQ(Query(kBasicConnect, 3).info, (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    reg = Query(kBasicConnect, 9);
    EXPECT_EQ(At32(reg.info, 4), 3u);  // home
    EXPECT_EQ(Text(reg.info, 0, 20), "00101");
    EXPECT_EQ(Text(reg.info, 0, 28), "Simnet");
    packet = Query(kBasicConnect, 10);
    // The 64-bit value at 20 ends at byte 27, so the structure must have exactly 28 bytes for it
    // to be the last field.
    ASSERT_EQ(packet.info.size(), 28u);
    EXPECT_EQ(At32(packet.info, 4), 2u);  // attached
    EXPECT_GT(At64(packet.info, 20), 0u);

    // The host may detach and attach again.
    EXPECT_EQ(At32(Set(kBasicConnect, 10, U32Info(1)).info, 4), 4u);
    // Action 1 above led to state 4 and action 0 leads back to state 2, the same codes that the
    // queries returned with the radio off and on.
    EXPECT_EQ(At32(Set(kBasicConnect, 10, U32Info(0)).info, 4), 2u);
}

// The answer starts with a count and one more word, then holds an offset/size pair per service
// from byte 8. An element has its service ID at 0, its CID count at 24 and the CIDs from 28, so
// the vendor service with one CID takes 28 + 4 = 32 bytes.
TEST_F(MbimCommand, DeviceServicesListBasicConnectAndTheVendorService) {
    Done d = Query(kBasicConnect, 16);
    ASSERT_EQ(d.status, 0u);
    ASSERT_EQ(At32(d.info, 0), 2u);
    // The two elements may come in either order, so the loop notes whether it met the vendor one.
    // Two basic connect elements would leave this false.
    bool vendor = false;
    for (size_t i = 0; i < 2; ++i) {
        const size_t off = At32(d.info, 8 + 8 * i);
        const size_t size = At32(d.info, 12 + 8 * i);
        // The element must lie inside the buffer before its fields are read.
        ASSERT_LE(off + size, d.info.size());
        const uint32_t cids = At32(d.info, off + 24);
        ASSERT_EQ(size, 28 + 4 * cids);
        if (SameService(d.info, off, kVendor)) {
            vendor = true;
            ASSERT_EQ(cids, 1u);
            EXPECT_EQ(At32(d.info, off + 28), 1u);
        } else {
            EXPECT_TRUE(SameService(d.info, off, kBasicConnect));
        }
    }
    EXPECT_TRUE(vendor);
}

// Both sides have to agree: the list shrinks to one service, and a query to the vendor service
// gets status 9, as for a service that was never known.
TEST_F(MbimCommand, WithoutTheVendorServiceItIsNeitherListedNorAnswered) {
    sim::MbimParams p;
    p.vendor_service = false;
    Make(p);
    OpenFunction();
    EXPECT_EQ(At32(Query(kBasicConnect, 16).info, 0), 1u);
    EXPECT_EQ(Query(kVendor, 1).status, 9u);
}

TEST_F(MbimCommand, PreferredProvidersAreStoredAsSet) {
    EXPECT_EQ(Query(kBasicConnect, 7).info, U32Info(0));
    // One MBIM_PROVIDER: id "00102", state 4, name "Two", GSM, rssi 20, error rate 3.
    Bytes provider;
    // Eight words make up the fixed part, so the ID text starts at 32 and takes 10 bytes for five
    // UTF-16 characters. The name starts at 44 and takes 6. These offsets count from the start of
    // the provider, not of the list.
    Le32(provider, 32);
    Le32(provider, 10);
    Le32(provider, 4);
    Le32(provider, 44);
    Le32(provider, 6);
    Le32(provider, 1);
    Le32(provider, 20);
    Le32(provider, 3);
    for (char c : std::string("00102")) {
        provider.push_back(static_cast<uint8_t>(c));
        provider.push_back(0);
    }
    // The ID ends at 32 + 10 = 42. Two zero bytes bring the name to the 4-byte boundary at 44 that
    // its offset promises, and the provider ends at 50.
    provider.resize(44);
    for (char c : std::string("Two")) {
        provider.push_back(static_cast<uint8_t>(c));
        provider.push_back(0);
    }
    Bytes list;
    // One provider, found at offset 12 because the count takes 4 bytes and the single offset/size
    // pair 8. The size word holds the 50 bytes built above.
    Le32(list, 1);
    Le32(list, 12);
    Le32(list, static_cast<uint32_t>(provider.size()));
    list.insert(list.end(), provider.begin(), provider.end());

    Done set = Set(kBasicConnect, 7, list);
    ASSERT_EQ(set.status, 0u);
    Done query = Query(kBasicConnect, 7);
    // The answer to the set already carries the stored list, so a later query must return the same
    // bytes.
    EXPECT_EQ(query.info, set.info);
    ASSERT_EQ(At32(query.info, 0), 1u);
    const size_t off = At32(query.info, 4);
    EXPECT_EQ(Text(query.info, off, 0), "00102");
    EXPECT_EQ(At32(query.info, off + 8), 4u);
    EXPECT_EQ(Text(query.info, off, 12), "Two");
    EXPECT_EQ(At32(query.info, off + 24), 20u);
}

// One refused command and the status expected for it. The service pointer refers to one of the
// namespace-scope ID arrays, so copies of a row stay valid for the whole run.
struct Refusal {
    const char* name;
    const uint8_t* service;
    uint32_t cid;
    uint32_t type;
    Bytes info;
    uint32_t status;
};

std::vector<Refusal> Refusals() {
    Bytes bad_ref;  // one provider whose block lies past the end
    // The offset 200 and size 32 point far outside a buffer that is only 12 bytes long.
    Le32(bad_ref, 1);
    Le32(bad_ref, 200);
    Le32(bad_ref, 32);
    Bytes short_cids;  // a subscribe element that claims more CIDs than it holds
    // The element size of 24 leaves room for the 16-byte ID, the count and one CID. A count of 2
    // would need 28 bytes, so the list ends before its second CID.
    Le32(short_cids, 1);
    Le32(short_cids, 12);
    Le32(short_cids, 24);
    Raw(short_cids, kBasicConnect, 16);
    Le32(short_cids, 2);
    Le32(short_cids, 9);
    Bytes manual;
    // Four words are the full length of a registration set, so this one gets past the size check
    // and is refused for its content with 9. The eight-byte row below fails on size with 21.
    Le32(manual, 0);
    Le32(manual, 0);
    Le32(manual, 1);
    Le32(manual, 0);
    // In these rows 9 answers what the function does not support and 21 answers parameters it
    // cannot accept. The radio and attach rows get 28 and 20 for another reason: their parameters
    // are well formed, but a fresh function stands at level 4 with the radio off.
    return {
        {"SetOfQueryOnlyCid", kBasicConnect, 1, 1, {}, 9},
        {"UnsupportedCid", kBasicConnect, 11, 0, {}, 9},
        {"UnknownCid", kBasicConnect, 99, 0, {}, 9},
        {"UnknownService", kOtherService, 1, 0, {}, 9},
        {"UnknownCommandType", kVendor, 1, 2, {}, 21},
        {"VendorUnknownCid", kVendor, 2, 0, {}, 9},
        {"LevelOfThreeBytes", kVendor, 1, 1, Bytes{1, 0, 0}, 21},
        {"LevelOfEightBytes", kVendor, 1, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0}, 21},
        {"LevelTwo", kVendor, 1, 1, U32Info(2), 21},
        {"EmptyLevel", kVendor, 1, 1, {}, 21},
        {"RadioOnWhileLevelIsFour", kBasicConnect, 3, 1, U32Info(1), 28},
        {"RadioStateFive", kBasicConnect, 3, 1, U32Info(5), 21},
        {"AttachWithRadioOff", kBasicConnect, 10, 1, U32Info(0), 20},
        {"PacketActionOfTwoBytes", kBasicConnect, 10, 1, Bytes{0, 0}, 21},
        {"ManualRegistration", kBasicConnect, 9, 1, manual, 9},
        {"RegistrationSetTooShort", kBasicConnect, 9, 1, Bytes(8, 0), 21},
        {"ProviderPastTheEnd", kBasicConnect, 7, 1, bad_ref, 21},
        {"SubscribeCidsPastTheElement", kBasicConnect, 19, 1, short_cids, 21},
    };
}

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure. Without it the report would show the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// Deriving from MbimCommand gives each row its own opened function, so no row sees state left by
// another.
class MbimRefusal : public MbimCommand, public ::testing::WithParamInterface<Refusal> {};

// A refusal still echoes the service, CID and transaction ID, so the host can match it to its
// command. Only the status differs and the information is empty.
TEST_P(MbimRefusal, IsAnsweredWithStatusAndNoInformation) {
    const Refusal& c = GetParam();
    Done d = Parse(Ask(Command(77, c.service, c.cid, c.type, c.info)));
    EXPECT_EQ(d.type, 0x80000003u);
    EXPECT_EQ(d.tid, 77u);
    EXPECT_EQ(d.cid, c.cid);
    EXPECT_TRUE(SameService(d.service, 0, c.service));
    EXPECT_EQ(d.status, c.status);
    EXPECT_TRUE(d.info.empty());
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u) << "a refused command changes nothing";
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MbimRefusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// Joins the fragments of one answer back into a whole message.
Bytes Join(const std::vector<Bytes>& fragments) {
    // The 20-byte fragment header is taken once, from the first fragment, whose current index is
    // already 0. An empty list throws here.
    Bytes whole(fragments.at(0).begin(), fragments.at(0).begin() + 20);
    for (const Bytes& f : fragments) {
        // Each fragment repeats the header, so it is skipped for all of them, the first included.
        whole.insert(whole.end(), f.begin() + 20, f.end());
    }
    // The copied length and count describe the first fragment only and are put back to those of an
    // unfragmented message. Patching two length bytes and one count byte is enough for messages
    // below 65536 bytes and totals below 256.
    whole[4] = static_cast<uint8_t>(whole.size());
    whole[5] = static_cast<uint8_t>(whole.size() >> 8);
    whole[12] = 1;
    return whole;
}

TEST_F(MbimCommand, AnswersAboveMaxControlTransferAreFragmented) {
    Bytes whole = Ask(Command(42, kBasicConnect, 16, 0));
    // At least 129 bytes leave 109 after the header, which needs three fragments of 44. This makes
    // sure that a middle fragment is tested too.
    ASSERT_GT(whole.size(), 128u);

    Make();
    OpenFunction(64);
    fn_->Receive(Command(42, kBasicConnect, 16, 0));
    auto fragments = Drain();
    // A transfer of 64 bytes holds 20 of header and 44 of payload. Adding 43 rounds the division
    // up: 109 payload bytes give 152 / 44 = 3.
    ASSERT_EQ(fragments.size(), (whole.size() - 20 + 43) / 44);
    for (size_t i = 0; i < fragments.size(); ++i) {
        const Bytes& f = fragments[i];
        ASSERT_LE(f.size(), 64u);
        EXPECT_EQ(At32(f, 0), 0x80000003u);
        EXPECT_EQ(At32(f, 4), f.size());
        EXPECT_EQ(At32(f, 8), 42u);
        EXPECT_EQ(At32(f, 12), fragments.size());
        EXPECT_EQ(At32(f, 16), i);
    }
    // Both functions got the same command with transaction ID 42, so the joined answer can be
    // compared byte for byte with the unfragmented one.
    EXPECT_EQ(Join(fragments), whole);
}

TEST_F(MbimCommand, IndicationsAreFragmentedToo) {
    Make();
    OpenFunction(64);
    fn_->Receive(Command(5, kVendor, 1, 1, U32Info(1)));
    auto out = Drain();
    ASSERT_FALSE(out.empty());
    // The answer to the set comes before its indications and fits in one transfer, 48 + 4 = 52
    // bytes.
    EXPECT_EQ(At32(out[0], 0), 0x80000003u);
    size_t registration_fragments = 0;
    for (const Bytes& t : out) {
        ASSERT_LE(t.size(), 64u);
        // Counts each indication piece whose total is above 1, whatever its CID, since a later
        // fragment does not repeat the CID.
        if (At32(t, 0) == 0x80000007u && At32(t, 12) > 1) {
            ++registration_fragments;
            EXPECT_EQ(At32(t, 8), 0u);
        }
    }
    EXPECT_GT(registration_fragments, 1u);
}

TEST_F(MbimCommand, FragmentedCommandIsReassembled) {
    // A level set whose four bytes come in a fragment of their own.
    auto parts = Fragments(Command(61, kVendor, 1, 1, U32Info(1)), 0, 4);
    // The first part is the 48 bytes of fixed fields without information, and the second is a
    // 20-byte header with the four level bytes.
    ASSERT_EQ(parts.size(), 2u);
    fn_->Receive(parts[0]);
    // Nothing may be sent while the command is incomplete, neither an answer nor an error.
    EXPECT_FALSE(fn_->Poll());
    Done d = Parse(Ask(parts[1]));
    EXPECT_EQ(d.tid, 61u);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.info, U32Info(1));
    EXPECT_EQ(fn_->FunctionalityLevel(), 1u);
}

// One information byte per fragment gives 1 + 4 = 5 parts. Leaving out parts[2] makes parts[3]
// arrive where index 2 is due, which is answered with error 2 and ends the reassembly.
TEST_F(MbimCommand, FragmentOutOfSequenceDiscardsTheCommand) {
    auto parts = Fragments(Command(62, kVendor, 1, 1, U32Info(1)), 0, 1);
    ASSERT_EQ(parts.size(), 5u);
    fn_->Receive(parts[0]);
    fn_->Receive(parts[1]);
    Done e = Parse(Ask(parts[3]));
    EXPECT_EQ(e.type, 0x80000004u);
    EXPECT_EQ(e.tid, 62u);
    EXPECT_EQ(e.status, 2u);
    // The rest of the abandoned command is out of sequence as well, and nothing was executed.
    EXPECT_EQ(Parse(Ask(parts[4])).status, 2u);
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
}

// The error for 63 must come before the answer to 64, and the new command must be carried out
// although it was the one that broke the old one off.
TEST_F(MbimCommand, NewCommandAbandonsAnIncompleteOne) {
    auto parts = Fragments(Command(63, kVendor, 1, 1, U32Info(1)), 0, 4);
    fn_->Receive(parts[0]);
    fn_->Receive(Command(64, kVendor, 1, 0));
    auto out = Drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Parse(out[0]).type, 0x80000004u);
    EXPECT_EQ(Parse(out[0]).tid, 63u);
    EXPECT_EQ(Parse(out[1]).tid, 64u);
    EXPECT_EQ(Parse(out[1]).status, 0u);
}

TEST_F(MbimCommand, StrayFragmentOfAnotherTransactionAbandonsTheOneBeingAssembledWithAnError) {
    auto parts = Fragments(Command(67, kVendor, 1, 1, U32Info(1)), 0, 2);
    auto other = Fragments(Command(68, kVendor, 1, 1, U32Info(1)), 0, 2);
    fn_->Receive(parts[0]);
    fn_->Receive(other[1]);
    auto out = Drain();
    // Both transactions are told: the one being assembled and the stray fragment's.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Parse(out[0]).type, 0x80000004u);
    EXPECT_EQ(Parse(out[0]).tid, 67u);
    EXPECT_EQ(Parse(out[0]).status, 2u);
    EXPECT_EQ(Parse(out[1]).type, 0x80000004u);
    EXPECT_EQ(Parse(out[1]).tid, 68u);
    EXPECT_EQ(Parse(out[1]).status, 2u);
    // A fragment numbered past its total ends the assembly the same way.
    fn_->Receive(parts[0]);
    Bytes beyond = parts[1];
    beyond[8] = 69;
    beyond[16] = 9;
    fn_->Receive(beyond);
    out = Drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Parse(out[0]).tid, 67u);
    EXPECT_EQ(Parse(out[1]).tid, 69u);
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
}

TEST_F(MbimCommand, FragmentsThatOverrunTheInformationLengthAreRefused) {
    auto parts = Fragments(Command(65, kVendor, 1, 1, U32Info(1)), 0, 4);
    // The second part grows from 24 to 25 bytes and its own length field is corrected to match.
    // What is left to refuse is the sum: 4 + 1 = 5 bytes carried against the 4 announced in the
    // first part.
    Bytes longer = parts[1];
    longer.push_back(0);
    longer[4] = static_cast<uint8_t>(longer.size());
    fn_->Receive(parts[0]);
    Done e = Parse(Ask(longer));
    EXPECT_EQ(e.type, 0x80000004u);
    EXPECT_EQ(e.status, 3u);
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
}

TEST_F(MbimCommand, MissingFragmentTimesOut) {
    auto parts = Fragments(Command(66, kVendor, 1, 1, U32Info(1)), 0, 4);
    fn_->Receive(parts[0]);
    // No further message arrives, so the error has to come from the function's own timer. The wait
    // is meant to outlast the fragment timeout.
    auto e = fn_->WaitForTransfer(60000);
    ASSERT_TRUE(e);
    EXPECT_EQ(Parse(*e).type, 0x80000004u);
    EXPECT_EQ(Parse(*e).tid, 66u);
    EXPECT_EQ(Parse(*e).status, 1u);
    // After the timeout no command is pending, so the late second part counts as out of sequence.
    EXPECT_EQ(Parse(Ask(parts[1])).status, 2u);
}

TEST_F(MbimCommand, SubscribeListFiltersIndications) {
    // Only REGISTER_STATE of basic connect: the level set indicates nothing else.
    Bytes list;
    // One element at offset 12 with 24 bytes: the service ID, a count of 1 and CID 9. The whole
    // list is 36 bytes.
    Le32(list, 1);
    Le32(list, 12);
    Le32(list, 24);
    Raw(list, kBasicConnect, 16);
    Le32(list, 1);
    Le32(list, 9);
    Done set = Set(kBasicConnect, 19, list);
    ASSERT_EQ(set.status, 0u);
    EXPECT_EQ(set.info, list);
    EXPECT_EQ(Query(kBasicConnect, 19).info, list);

    fn_->Receive(Command(70, kVendor, 1, 1, U32Info(1)));
    auto out = Drain();
    // Without a list this set is followed by indications for CIDs 3, 9 and 10. Only 9 passes the
    // filter, and the answer itself is never filtered.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Parse(out[0]).tid, 70u);
    EXPECT_EQ(Parse(out[1]).type, 0x80000007u);
    EXPECT_EQ(Parse(out[1]).cid, 9u);

    fn_->ResetModem();
    out = Drain();
    ASSERT_EQ(out.size(), 1u) << "the vendor reset event is not subscribed";
    EXPECT_EQ(Parse(out[0]).cid, 9u);

    // A new session forgets the list.
    OpenFunction();
    fn_->ResetModem();
    // The function was opened again without a close, and that alone brings the vendor reset event,
    // CID 1, back as the first transfer.
    EXPECT_EQ(Parse(Drain().at(0)).cid, 1u);
}

}  // namespace
