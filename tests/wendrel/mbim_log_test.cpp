// Wendrel's MBIM message log on the driver's own code: messages built here from the MBIM 1.0 and
// extension layouts, dumped through LogPacket, and the driver's trace lines read back from the platform
// trace sink. The header decode, the name tables, every dumper row, the text rules, malformed lengths
// (each buffer an exact-size allocation, so that a read past it is a sanitizer fault), and the entry
// point of the transfer paths with LogPackets on and off.
#include <gtest/gtest.h>
#include <km/test.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plat/trace.h"
#include "wendrel.h"

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<UCHAR>;

// Names the trace provider whose level and flag mask SetUp, TearDown and the tests pass to
// SetTraceProvider. A different value here would leave the level and flag checks acting on another
// provider.
constexpr GUID kControl = {0xb711f065, 0xdc3b, 0x4d7c, {0x9c, 0x25, 0x1f, 0x3b, 0xfa, 0x4a, 0xaf, 0x66}};

// The service UUIDs are kept as lower-case hyphenated text because the table test converts them to
// bytes and back through UuidToText and compares the result with these very strings. An upper-case
// digit would fail there.
const char* const kBasic = "a289cc33-bcbb-8b4f-b6b0-133ec2aae6df";
const char* const kBasicExt = "3d01dcc5-fef5-4d05-0d3a-bef7058e9aaf";
const char* const kVoice = "8d8b9eba-37be-449b-8f1e-61cb034a702e";
const char* const kSar = "68223d04-9f6c-4e0f-822d-28441fb72340";
const char* const kUicc = "c2f6588e-f037-4bc9-8665-f4d44bd09367";
const char* const kShutdown = "883b7c26-985f-43fa-9804-27d7fb80959c";
const char* const kSms = "533fbeeb-14fe-4467-9f90-33a223e56c3f";
const char* const kUssd = "e550a0c8-5e82-479e-82f7-10abf4c3351f";
const char* const kPhonebook = "4bf38476-1e6a-41db-b1d8-bed289c25bdb";
const char* const kStk = "d8f20131-fcb5-4e17-8602-d6ed3816164c";
const char* const kAuth = "1d2b5ff7-0aa1-48b2-aa52-50f15767174e";
const char* const kDss = "c08a26dd-7718-4382-8482-6e0d583c4d0e";
const char* const kFwid = "e9f7dea2-feaf-4009-93ce-90a3694103b6";
const char* const kTarvell = "6427015f-579d-48f5-8c54-f43ed1e76f83";
// The IPv4 context type of the MBIM standard.
const char* const kContextInternet = "7e5e2a7e-4e6f-7272-736b-656e7e5e2a7e";

// Turns UUID text into its 16 bytes in text order, with no byte swapping of the leading groups as
// a GUID structure in memory would have: "a289cc33-bcbb" gives a2 89 cc 33 bc bb. Hyphens may
// stand only between digit pairs. A single character left at the end stops the loop and is
// dropped.
Bytes UuidBytes(const char* text) {
    Bytes out;
    for (const char* p = text; *p != '\0' && p[1] != '\0';) {
        if (*p == '-') {
            p++;
            continue;
        }
        // Two characters make one byte, so "a2" becomes 162. std::stoul throws on text that does
        // not start with a hex digit, which fails the test that supplied it.
        out.push_back((UCHAR)std::stoul(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// Appends a word in little-endian order whatever the host's order, so 0x100 becomes 00 01 00 00.
void Put32(Bytes& b, ULONG v) {
    for (int i = 0; i < 4; i++) {
        b.push_back((UCHAR)(v >> (8 * i)));
    }
}

// One item of an information buffer's fixed part: a word, inline bytes (a UUID), or an offset/size pair
// whose data goes to the variable part (padded to 4 bytes, as MBIM lays it out).
struct Item {
    // The kind decides which member counts: kWord reads value, while kInline and kPair read data.
    // Layout also sizes the fixed part by it: 4 bytes, the data's own size, or 8 bytes for an
    // offset and a size.
    enum { kWord, kInline, kPair } kind;
    ULONG value = 0;
    Bytes data;
};
// A plain 32-bit field.
Item W(ULONG v) {
    return Item{Item::kWord, v, {}};
}
// A UUID that sits in the fixed part itself, taking 16 bytes there and none in the variable part.
Item U(const char* uuid) {
    return Item{Item::kInline, 0, UuidBytes(uuid)};
}
// An offset/size pair for raw bytes. Empty data is allowed and makes Layout write the pair 0, 0.
Item D(Bytes data) {
    return Item{Item::kPair, 0, std::move(data)};
}
// Widens each character to a little-endian UTF-16 unit with a zero high byte, so it is right for
// ASCII text only. No terminator is added: "359" gives 6 bytes, which is the size the expected
// lines state.
Bytes Utf16(const std::string& s) {
    Bytes b;
    for (char c : s) {
        b.push_back((UCHAR)c);
        b.push_back(0);
    }
    return b;
}
// An offset/size pair for text; the size counts bytes, not characters.
Item T(const std::string& s) {
    return D(Utf16(s));
}

// Builds an information buffer in two passes. Offsets count from the start of the buffer, so the
// whole fixed part must be measured before the first pair is written. In the DEVICE_CAPS case
// eight words and four pairs make 64 bytes: the empty text gets 0, 0, "359" goes to 64 with size
// 6, "FW 1.0" to 72 after two bytes of padding, and "HW" to 84.
Bytes Layout(const std::vector<Item>& items) {
    ULONG fixed = 0;
    for (const Item& i : items) {
        fixed += i.kind == Item::kWord ? 4 : i.kind == Item::kInline ? (ULONG)i.data.size() : 8;
    }
    Bytes head;
    Bytes tail;
    for (const Item& i : items) {
        if (i.kind == Item::kWord) {
            Put32(head, i.value);
        } else if (i.kind == Item::kInline) {
            // Inline bytes get no padding, so the offsets stay multiples of 4 only while the
            // inline length is one, as the 16 bytes of a UUID are.
            head.insert(head.end(), i.data.begin(), i.data.end());
        } else if (i.data.empty()) {
            // An empty item is written as offset 0 and size 0 instead of the current end of the
            // variable part; the expected lines such as "CustomDataClassOffset 0" depend on it.
            Put32(head, 0);
            Put32(head, 0);
        } else {
            // The offset is taken before the data is appended, and the size is that of the data
            // without padding. Reading tail.size() after the insert would point past the item.
            Put32(head, fixed + (ULONG)tail.size());
            Put32(head, (ULONG)i.data.size());
            tail.insert(tail.end(), i.data.begin(), i.data.end());
            // Padding follows the item and is not counted in its size, so the next item starts on
            // a multiple of 4.
            while (tail.size() % 4 != 0) {
                tail.push_back(0);
            }
        }
    }
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Information buffers made of words alone, and whole messages without a service body, where the
// caller writes the MessageLength word itself.
Bytes Words(std::initializer_list<ULONG> words) {
    Bytes b;
    for (ULONG w : words) {
        Put32(b, w);
    }
    return b;
}

// MBIM_COMMAND_MSG, MBIM_COMMAND_DONE and MBIM_INDICATE_STATUS_MSG with a single fragment.
Bytes Message(ULONG type, const char* service, ULONG cid, const ULONG* word40, const Bytes& info) {
    // The fields fall at set offsets that the malformed-length tests patch by number:
    // MessageLength at 4, the UUID at 20, the CID at 36. With word40 the information length is at
    // 44 and its buffer at 48; without it they are at 40 and 44.
    Bytes m;
    Put32(m, type);
    Put32(m, 0);  // MessageLength, below
    Put32(m, 7);  // TransactionId
    Put32(m, 1);  // TotalFragments
    Put32(m, 0);  // CurrentFragment
    Bytes uuid = UuidBytes(service);
    m.insert(m.end(), uuid.begin(), uuid.end());
    Put32(m, cid);
    // Offset 40 holds the CommandType of a command or the Status of a command done. An indication
    // has neither, so its null pointer leaves the word out and the rest moves up by 4 bytes.
    if (word40 != nullptr) {
        Put32(m, *word40);
    }
    Put32(m, (ULONG)info.size());
    m.insert(m.end(), info.begin(), info.end());
    // The length is known only once the information buffer is appended, so it is patched over the
    // zero placed at offset 4. The copy uses the host's byte order, which must be little-endian to
    // agree with Put32.
    const ULONG length = (ULONG)m.size();
    std::memcpy(&m[4], &length, 4);
    return m;
}
// Host to function. With an empty information buffer the message is 48 bytes long. The address of
// commandType is read only during the call.
Bytes Command(const char* service, ULONG cid, ULONG commandType, const Bytes& info = {}) {
    return Message(3, service, cid, &commandType, info);
}
// Function to host, with the status in the word at offset 40. It has the same length as a command
// with the same buffer.
Bytes Done(const char* service, ULONG cid, ULONG status, const Bytes& info = {}) {
    return Message(0x80000003u, service, cid, &status, info);
}
// Without the word at offset 40 the message is 44 bytes plus its buffer, so two words of
// information give the MessageLength 52 expected in the header test.
Bytes Indicate(const char* service, ULONG cid, const Bytes& info = {}) {
    return Message(0x80000007u, service, cid, nullptr, info);
}
// Wraps an information buffer in the message type that leads the driver to the given dump kind.
// Responses always carry status 0. Any other kind goes out as the CommandType word itself, so the
// query and set constants have to equal the values on the wire.
Bytes Kind(ULONG kind, const char* service, ULONG cid, const Bytes& info) {
    if (kind == MBIM_DUMP_RESPONSE) {
        return Done(service, cid, 0, info);
    }
    if (kind == MBIM_DUMP_INDICATION) {
        return Indicate(service, cid, info);
    }
    return Command(service, cid, kind, info);
}

// Fixture that starts each test with an empty, enabled trace sink and a provider that passes all
// levels and flags, so a missing line means the driver did not write it. Log runs a message and
// returns its lines; InfoLines cuts those down to the dumper's part.
class MbimLog : public ::testing::Test {
  protected:
    // The sink is enabled and emptied before the driver's tracing starts, and the provider is
    // opened fully, since a test may have narrowed it.
    void SetUp() override {
        plat::trace::Enable(true);
        plat::trace::Clear();
        km::test::SetTraceProvider(kControl, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
        WPP_INIT_TRACING(nullptr, nullptr);
    }
    // Ends the tracing begun in SetUp, then opens the provider again, because LevelsOfTheLines
    // leaves it with the driver's flag masked out and that setting would outlive the fixture. The
    // sink is disabled last.
    void TearDown() override {
        WPP_CLEANUP(nullptr);
        km::test::SetTraceProvider(kControl, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
        plat::trace::Enable(false);
    }

    // Logs a copy of the buffer in an allocation of exactly its size and returns the driver's lines.
    static Lines Log(const Bytes& buffer, LONG length = -1) {
        // Drops the lines of an earlier call, so that a test that logs several messages gets back
        // those of this one alone.
        plat::trace::Clear();
        // An empty buffer still gets an allocation of one byte, so LogPacket receives a real
        // pointer with length 0 and takes its path for an empty buffer instead of the one for a
        // null pointer.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[buffer.size() + (buffer.empty() ? 1 : 0)]);
        if (!buffer.empty()) {
            std::memcpy(exact.get(), buffer.data(), buffer.size());
        }
        // A negative length stands for the buffer's own size. That is why the test of negative
        // lengths calls LogPacket directly.
        LogPacket(exact.get(), length < 0 ? (LONG)buffer.size() : length);
        if (!buffer.empty()) {
            // The logged buffer belongs to a transfer, so logging must leave its bytes unchanged.
            // This is checked on every call through Log, malformed messages included; the
            // expectation does not stop the function, so the lines are still returned.
            EXPECT_EQ(std::memcmp(exact.get(), buffer.data(), buffer.size()), 0)
                << "the log changed the buffer";
        }
        return Recorded();
    }
    // Reads the sink without emptying it and keeps the text of the driver's own component, so
    // lines that others trace do not upset the exact comparisons.
    static Lines Recorded() {
        Lines lines;
        for (const auto& line : plat::trace::Snapshot()) {
            if (line.component == "wendrel") {
                lines.push_back(line.text);
            }
        }
        return lines;
    }
    // The information-buffer lines: those led by a letter and five blanks.
    static Lines InfoLines(const Lines& all) {
        Lines out;
        for (const std::string& l : all) {
            // "S     RadioState 1" passes and becomes "RadioState 1". "S   CID ..." fails because
            // it has only three blanks, and a hex line fails because a digit follows its leading
            // blank. The size test comes first so that l[6] exists.
            if (l.size() > 6 && l.compare(1, 5, "     ") == 0 && l[6] != ' ') {
                out.push_back(l.substr(6));
            }
        }
        return out;
    }
};

// Compares the complete output of the smallest command: four header lines, four body lines and two
// hex lines, in that order. A query without information has no dumper lines between body and hex.
TEST_F(MbimLog, ADeviceCapsQueryPrintsHeaderBodyAndHex) {
    // 20 bytes of header, 16 of UUID and three words make 48, which shows as 30 00 00 00 in the
    // hex. The dump stops after 32 bytes, inside the UUID.
    const Bytes m = Command(kBasic, 1, 0);
    ASSERT_EQ(m.size(), 48u);
    const Lines expected = {
        "S MessageLength 48",
        "S MessageType MBIM_COMMAND_MSG (0x00000003)",
        "S TransactionId 7",
        "S",
        "S   DeviceServiceId UUID_BASIC_CONNECT a289cc33-bcbb-8b4f-b6b0-133ec2aae6df",
        "S   CID MBIM_CID_DEVICE_CAPS (1)",
        "S   CommandType MBIM_CID_CMD_TYPE_QUERY (0)",
        "S   InformationBufferLength 0",
        " 03 00 00 00 30 00 00 00 07 00 00 00 01 00 00 00",
        " 00 00 00 00 a2 89 cc 33 bc bb 8b 4f b6 b0 13 3e",
    };
    EXPECT_EQ(Log(m), expected);
}

// Runs each message type through the decode and compares everything but the hex. The header lines
// carry S for types without the top bit and R for types with it.
TEST_F(MbimLog, HeaderAndBodyOfEachMessageType) {
    struct Case {
        const char* name;
        Bytes message;
        Lines decode;  // the lines before the hex lines
    };
    ULONG one = 1;
    // These messages have no service body, so their words are written out by hand: type,
    // MessageLength, TransactionId and, except for the close, one more word. The second word must
    // equal the real size in bytes, or the decode stops at the length mismatch.
    Bytes open = Words({1, 16, 9, 4096});
    Bytes close = Words({2, 12, 10});
    Bytes openDone = Words({0x80000001u, 16, 9, 0});
    // Status 21 shows that a done message prints the name from the status table and not just
    // success.
    Bytes closeDone = Words({0x80000002u, 16, 10, 21});
    Bytes hostError = Words({4, 16, 11, 2});
    Bytes functionError = Words({0x80000004u, 16, 12, 3});
    const Case cases[] = {
        {"open",
         open,
         {"S MessageLength 16", "S MessageType MBIM_OPEN_MSG (0x00000001)", "S TransactionId 9", "S",
          "S   MaxControlTransfer 4096"}},
        {"close",
         close,
         {"S MessageLength 12", "S MessageType MBIM_CLOSE_MSG (0x00000002)", "S TransactionId 10", "S"}},
        {"open done",
         openDone,
         {"R MessageLength 16", "R MessageType MBIM_OPEN_DONE (0x80000001)", "R TransactionId 9", "R",
          "R   Status MBIM_STATUS_SUCCESS (0)"}},
        {"close done",
         closeDone,
         {"R MessageLength 16", "R MessageType MBIM_CLOSE_DONE (0x80000002)", "R TransactionId 10", "R",
          "R   Status MBIM_STATUS_INVALID_PARAMETERS (21)"}},
        {"host error",
         hostError,
         {"S MessageLength 16", "S MessageType MBIM_HOST_ERROR_MSG (0x00000004)", "S TransactionId 11", "S",
          "mbim_dump: message type 0x00000004 is not decoded"}},
        {"function error",
         functionError,
         {"R MessageLength 16", "R MessageType MBIM_FUNCTION_ERROR_MSG (0x80000004)", "R TransactionId 12",
          "R", "mbim_dump: message type 0x80000004 is not decoded"}},
        {"unknown type",
         Words({0x80000009u, 12, 13}),
         {"R MessageLength 12", "R MessageType UNKNOWN (0x80000009)", "R TransactionId 13", "R",
          "mbim_dump: message type 0x80000009 is not decoded"}},
        // An indication's body lines carry "I", its header lines "R".
        {"indication",
         Indicate(kBasic, 3, Words({1, 0})),
         {"R MessageLength 52", "R MessageType MBIM_INDICATE_STATUS_MSG (0x80000007)", "R TransactionId 7",
          "R", "I   DeviceServiceId UUID_BASIC_CONNECT a289cc33-bcbb-8b4f-b6b0-133ec2aae6df",
          "I   CID MBIM_CID_RADIO_STATE (3)", "I   InformationBufferLength 8", "I     HwRadioState 1",
          "I     SwRadioState 0"}},
        // A status without a row, and a CommandType other than 0 and 1 handed on as it stands.
        {"status 24",
         Done(kBasic, 3, 24),
         {"R MessageLength 48", "R MessageType MBIM_COMMAND_DONE (0x80000003)", "R TransactionId 7", "R",
          "R   DeviceServiceId UUID_BASIC_CONNECT a289cc33-bcbb-8b4f-b6b0-133ec2aae6df",
          "R   CID MBIM_CID_RADIO_STATE (3)", "R   Status UNKNOWN (24)", "R   InformationBufferLength 0"}},
        {"command type 5",
         Command(kTarvell, 4, 5, Words({one})),
         {"S MessageLength 52", "S MessageType MBIM_COMMAND_MSG (0x00000003)", "S TransactionId 7", "S",
          "S   DeviceServiceId UUID_TARVELL 6427015f-579d-48f5-8c54-f43ed1e76f83",
          "S   CID CID_MBIM_CHANGE_MODE (4)", "S   CommandType MBIM_CID_CMD_TYPE_SET (5)",
          "S   InformationBufferLength 4", "S     mbim_dump_cid_empty"}},
        {"unknown service and CID",
         Command("00112233-4455-6677-8899-aabbccddeeff", 99, 1, Words({1})),
         {"S MessageLength 52", "S MessageType MBIM_COMMAND_MSG (0x00000003)", "S TransactionId 7", "S",
          "S   DeviceServiceId UNKNOWN 00112233-4455-6677-8899-aabbccddeeff", "S   CID UNKNOWN (99)",
          "S   CommandType MBIM_CID_CMD_TYPE_SET (1)", "S   InformationBufferLength 4",
          "S     mbim_dump_cid_empty"}},
        // A known CID of another service has no row.
        {"CID of another service",
         Command(kSms, 12, 0, Words({1})),
         {"S MessageLength 52", "S MessageType MBIM_COMMAND_MSG (0x00000003)", "S TransactionId 7", "S",
          "S   DeviceServiceId UUID_SMS 533fbeeb-14fe-4467-9f90-33a223e56c3f", "S   CID UNKNOWN (12)",
          "S   CommandType MBIM_CID_CMD_TYPE_QUERY (0)", "S   InformationBufferLength 4",
          "S     mbim_dump_cid_empty"}},
    };
    for (const Case& c : cases) {
        Lines lines = Log(c.message);
        // Works out how many hex lines end the output: at most 32 bytes are dumped, 16 to a line,
        // rounded up. A 12-byte close gives (12 + 15) / 16 = 1 and a 52-byte message gives (32 +
        // 15) / 16 = 2.
        const size_t hex = (std::min<size_t>(c.message.size(), 32) + 15) / 16;
        // Without this check, a log with fewer lines than expected would make the subtraction
        // below wrap around to a huge size.
        ASSERT_GE(lines.size(), hex) << c.name;
        // The hex lines come last, so shortening the list leaves exactly the decode.
        lines.resize(lines.size() - hex);
        EXPECT_EQ(lines, c.decode) << c.name;
    }
}

// Checks the lookup functions directly, without a message around them. The context type at the end
// of the services is a well-formed UUID that names no service, so it has to yield UNKNOWN.
TEST_F(MbimLog, ServiceAndStatusTables) {
    const std::pair<const char*, const char*> services[] = {
        {kBasic, "UUID_BASIC_CONNECT"},
        {kBasicExt, "UUID_BASIC_CONNECT_EXTENSIONS"},
        {kVoice, "UUID_VOICEEXTENSIONS"},
        {kSar, "UUID_MS_SARCONTROL"},
        {kUicc, "UUID_MS_UICC_LOW_LEVEL"},
        {kShutdown, "UUID_MS_HOSTSHUTDOWN"},
        {kSms, "UUID_SMS"},
        {kUssd, "UUID_USSD"},
        {kPhonebook, "UUID_PHONEBOOK"},
        {kStk, "UUID_STK"},
        {kAuth, "UUID_AUTH"},
        {kDss, "UUID_DSS"},
        {kFwid, "UUID_MSFWID"},
        {kTarvell, "UUID_TARVELL"},
        {kContextInternet, "UNKNOWN"},
    };
    for (const auto& [text, name] : services) {
        const Bytes uuid = UuidBytes(text);
        // One more than the text length, for the terminating zero.
        char back[MBIM_UUID_TEXT_LENGTH + 1];
        // A round trip: text to bytes by the test's parser, then back to text by the driver. It
        // fails if the driver swaps the bytes of the leading groups as for a GUID structure.
        UuidToText(uuid.data(), back);
        EXPECT_STREQ(back, text);
        EXPECT_STREQ(MbimServiceName(uuid.data()), name) << text;
    }
    // The values sit on the edges of the table's ranges: 23 and 25 around the gap at 24, 37 before
    // the end at 38, and 100 and 104 as the ends of the SMS range, with 105 past it.
    const std::pair<ULONG, const char*> statuses[] = {
        {0, "MBIM_STATUS_SUCCESS"},
        {11, "MBIM_STATUS_DATA_CLASS_NOT_AVAILABL"},
        {13, "MBIM_STATUS_MAX_ACTIVATED_CONTEX"},
        {23, "MBIM_STATUS_WRITE_FAILURE"},
        {24, "UNKNOWN"},
        {25, "MBIM_STATUS_NO_PHONEBOOK"},
        {37, "MBIM_STATUS_AUTH_AMF_NOT_SET"},
        {38, "UNKNOWN"},
        {100, "MBIM_STATUS_SMS_UNKNOWN_SMSC_ADDRESS"},
        {104, "MBIM_STATUS_SMS_FORMAT_NOT_SUPPORTED"},
        {105, "UNKNOWN"},
    };
    for (const auto& [value, name] : statuses) {
        EXPECT_STREQ(MbimStatusName(value), name) << value;
    }
    // Counts the values under 200 that have a name, which catches one that is missing or added
    // between the edges probed above. The ranges 0 to 23, 25 to 37 and 100 to 104 give 24 + 13 + 5
    // = 42.
    int named = 0;
    for (ULONG v = 0; v < 200; v++) {
        named += std::strcmp(MbimStatusName(v), "UNKNOWN") != 0;
    }
    EXPECT_EQ(named, 42);
}

// Checks the table both ways for each service: every listed CID has its exact name, and no other
// CID below 40 has one. CIDs are numbered per service, so the UUID is part of each lookup.
TEST_F(MbimLog, CommandTableNamesEveryRowByServiceAndCid) {
    struct Row {
        const char* service;
        std::vector<std::pair<ULONG, const char*>> cids;
    };
    // The holes in the numbering are deliberate expectations: 17 and 18 of the basic service, or
    // 9, 12 and 13 of its extensions, have to come back as UNKNOWN.
    const Row rows[] = {
        {kBasic,
         {{1, "MBIM_CID_DEVICE_CAPS"},
          {2, "MBIM_CID_SUBSCRIBER_READY_STATUS"},
          {3, "MBIM_CID_RADIO_STATE"},
          {4, "MBIM_CID_PIN"},
          {5, "MBIM_CID_PIN_LIST"},
          {6, "MBIM_CID_HOME_PROVIDER"},
          {7, "MBIM_CID_PREFERRED_PROVIDERS"},
          {8, "MBIM_CID_VISIBLE_PROVIDERS"},
          {9, "MBIM_CID_REGISTER_STATE"},
          {10, "MBIM_CID_PACKET_SERVICE"},
          {11, "MBIM_CID_SIGNAL_STATE"},
          {12, "MBIM_CID_CONNECT"},
          {13, "MBIM_CID_PROVISIONED_CONTEXTS"},
          {14, "MBIM_CID_SERVICE_ACTIVATION"},
          {15, "MBIM_CID_IP_CONFIGURATION"},
          {16, "MBIM_CID_DEVICE_SERVICES"},
          {19, "MBIM_CID_DEVICE_SERVICE_SUBSCRIBE_LIST"},
          {20, "MBIM_CID_PACKET_STATISTICS"},
          {21, "MBIM_CID_NETWORK_IDLE_HINT"},
          {22, "MBIM_CID_EMERGENCY_MODE"},
          {23, "MBIM_CID_IP_PACKET_FILTERS"},
          {24, "MBIM_CID_MULTICARRIER_PROVIDERS"}}},
        {kBasicExt,
         {{1, "MBIM_CID_MS_PROVISIONED_CONTEXT_V2"},
          {2, "MBIM_CID_MS_NETWORK_BLACKLIST"},
          {3, "MBIM_CID_MS_LTE_ATTACH_CONFIG"},
          {4, "MBIM_CID_MS_LTE_ATTACH_STATUS"},
          {5, "MBIM_CID_MS_SYS_CAPS"},
          {6, "MBIM_CID_MS_DEVICE_CAPS_V2"},
          {7, "MBIM_CID_MS_DEVICE_SLOT_MAPPINGS"},
          {8, "MBIM_CID_MS_SLOT_INFO_STATUS"},
          {10, "MBIM_CID_MS_DEVICE_RESET"},
          {11, "MBIM_CID_BASE_STATIONS_INFO"},
          {14, "MBIM_CID_MS_PIN_EX"},
          {15, "MBIM_CID_VERSION"}}},
        {kVoice, {{10, "UUID_VOICEEXTENSIONS"}}},
        {kSar, {{1, "MBIM_CID_MS_SAR_CONFIG"}, {2, "MBIM_CID_MS_TRANSMISSION_STATUS"}}},
        {kUicc,
         {{1, "MBIM_CID_MS_UICC_ATR"},
          {2, "MBIM_CID_MS_UICC_OPEN_CHANNEL"},
          {3, "MBIM_CID_MS_UICC_CLOSE_CHANNEL"},
          {4, "MBIM_CID_MS_UICC_APDU"},
          {5, "MBIM_CID_MS_UICC_TERMINAL_CAPABILITY"},
          {6, "MBIM_CID_MS_UICC_RESET"},
          {7, "MBIM_CID_MS_UICC_APP_LIST"},
          {8, "MBIM_CID_MS_UICC_FILE_STATUS"},
          {9, "MBIM_CID_MS_UICC_ACCESS_BINARY"},
          {10, "MBIM_CID_MS_UICC_ACCESS_RECORD"}}},
        {kShutdown, {{1, "CID_MBIM_MSHOSTSHUTDOWN"}, {2, "CID_MBIM_MSHOSTPRESHUTDOWN"}}},
        {kSms,
         {{1, "MBIM_CID_SMS_CONFIGURATION"},
          {2, "MBIM_CID_SMS_READ"},
          {3, "MBIM_CID_SMS_SEND"},
          {4, "MBIM_CID_SMS_DELETE"},
          {5, "MBIM_CID_SMS_MESSAGE_STORE_STATUS"}}},
        {kUssd, {{1, "MBIM_CID_UUID_USSD"}}},
        {kPhonebook,
         {{1, "MBIM_CID_PHONEBOOK_CONFIGURATION"},
          {2, "MBIM_CID_PHONEBOOK_READ"},
          {3, "MBIM_CID_PHONEBOOK_DELETE"},
          {4, "MBIM_CID_PHONEBOOK_WRITE"}}},
        {kStk,
         {{1, "MBIM_CID_STK_PAC"}, {2, "MBIM_CID_STK_TERMINAL_RESPONSE"}, {3, "MBIM_CID_STK_ENVELOPE"}}},
        {kAuth,
         {{1, "MBIM_CID_AKA_UUID_AUTH"}, {2, "MBIM_CID_AKAP_UUID_AUTH"}, {3, "MBIM_CID_SIM_UUID_AUTH"}}},
        {kDss, {{1, "MBIM_CID_DSS_CONNECT"}}},
        {kFwid, {{1, "CID_MBIM_MSFWID_FIRMWAREID"}}},
        {kTarvell, {{4, "CID_MBIM_CHANGE_MODE"}, {5, "CID_MBIM_CHANGE_EMERGENCY"}}},
    };
    size_t total = 0;
    for (const Row& row : rows) {
        const Bytes uuid = UuidBytes(row.service);
        int known = 0;
        // The scan covers the holes and the numbers after the last row. Its bound of 40 lies above
        // the highest listed CID, 24; a larger CID added to the table needs a larger bound.
        for (ULONG cid = 0; cid < 40; cid++) {
            known += std::strcmp(MbimCidName(cid, uuid.data()), "UNKNOWN") != 0;
        }
        // With equal counts here and each listed name matching below, no unlisted CID under 40 can
        // have a name.
        EXPECT_EQ((size_t)known, row.cids.size()) << row.service << ": no CID beyond the table's is named";
        for (const auto& [cid, name] : row.cids) {
            EXPECT_STREQ(MbimCidName(cid, uuid.data()), name) << row.service << " " << cid;
        }
        total += row.cids.size();
    }
    // The sum is taken from the test's own list, so it guards that list: if a row is dropped from
    // it by accident, the total no longer comes to 69.
    EXPECT_EQ(total, 69u);
}

// One message per dumper row (and per kind where a row prints differently by kind), with the lines its
// dumper prints.
struct DumperCase {
    // Shown when the case fails; it has no effect on the message.
    const char* name;
    Bytes message;
    // In the form InfoLines returns: without the leading letter and blanks, in the order printed.
    // An empty list means that the dumper must print nothing.
    Lines info;
};

// Builds the cases afresh on each call. Two tests use them: one compares the printed lines, the
// other cuts each message at every length, so a case added here is covered by both.
std::vector<DumperCase> DumperCases() {
    std::vector<DumperCase> cases;
    auto add = [&](const char* name, Bytes message, Lines info) {
        cases.push_back({name, std::move(message), std::move(info)});
    };
    // Short names for the dump kinds, matching the letter that ends most case names.
    const ULONG Q = MBIM_DUMP_QUERY, S = MBIM_DUMP_SET, R = MBIM_DUMP_RESPONSE, I = MBIM_DUMP_INDICATION;

    // MBIM_DEVICE_CAPS_INFO with its four texts after the sixteen words.
    add("DEVICE_CAPS R",
        Kind(R, kBasic, 1,
             Layout(
                 {W(1), W(1), W(1), W(2), W(0x3f), W(3), W(1), W(8), T(""), T("359"), T("FW 1.0"), T("HW")})),
        {"DeviceType 1",
         "CellularClass 1",
         "VoiceClass 1",
         "SimClass 2",
         "DataClass 63",
         "SmsCaps 3",
         "ControlCaps 1",
         "MaxSessions 8",
         "CustomDataClassOffset 0",
         "CustomDataClassSize 0",
         "DeviceIdOffset 64",
         "DeviceIdSize 6",
         "FirmwareInfoOffset 72",
         "FirmwareInfoSize 12",
         "HardwareInfoOffset 84",
         "HardwareInfoSize 4",
         "CustomDataClass \"\"",
         "DeviceId \"359\"",
         "FirmwareInfo \"FW 1.0\"",
         "HardwareInfo \"HW\""});
    // A query has no dumper lines, whatever its buffer.
    add("DEVICE_CAPS Q", Kind(Q, kBasic, 1, Words({1, 2})), {});
    // The fixed part is three words and two pairs, 28 bytes, so the first text starts at 28 and,
    // with its 8 bytes, the second at 36. The texts themselves are printed after all the fixed
    // fields.
    add("SUBSCRIBER_READY_STATUS I", Kind(I, kBasic, 2, Layout({W(1), T("0010"), T("8901"), W(0), W(0)})),
        {"ReadyState 1", "SubscriberIdOffset 28", "SubscriberIdSize 8", "SimIccIdOffset 36", "SimIccIdSize 8",
         "ReadyInfo 0", "ElementCount 0", "SubscriberId \"0010\"", "SimIccId \"8901\""});
    // The same CID has a different layout for each kind: a set carries the one wanted state, a
    // response the hardware and software states. A dumper that ignored the kind would use the
    // wrong names.
    add("RADIO_STATE S", Kind(S, kBasic, 3, Words({1})), {"RadioState 1"});
    add("RADIO_STATE R", Kind(R, kBasic, 3, Words({1, 0})), {"HwRadioState 1", "SwRadioState 0"});
    // The message carries the text "1234" in its third field, but the expected lines stop at
    // PinOperation. A dumper that began to print the PIN would fail here.
    add("PIN S", Kind(S, kBasic, 4, Layout({W(2), W(0), T("1234"), T("")})), {"PinType 2", "PinOperation 0"});
    add("PIN R", Kind(R, kBasic, 4, Words({2, 1, 3})), {"PinType 2", "PinState 1", "RemainingAttempts 3"});
    // Two descriptions of four words each; the mode is the first word of each, so the values come
    // from words 0 and 4. The remaining words are not printed.
    add("PIN_LIST R", Kind(R, kBasic, 5, Words({1, 0, 4, 8, 2, 0, 4, 8})),
        {"PinDescPin1.PinMode MBIMPinModeEnabled (1)", "PinDescPin2.PinMode 2"});
    // MBIM_PROVIDER: ProviderId and ProviderName pairs around ProviderState.
    {
        // Fixed part: two pairs and four words, 32 bytes. The id takes 12 bytes at 32 and the name
        // 4 bytes at 44. The id is printed as text but the name as the hex of its bytes, so "AB"
        // in UTF-16 reads 41004200.
        Bytes info = Layout({T("310410"), W(1), T("AB"), W(1), W(20), W(99)});
        add("HOME_PROVIDER R", Kind(R, kBasic, 6, info),
            {"ProviderState MBIM_PROVIDER_STATE_HOME (1)", "CellularClass 1", "ProviderIdOffset 32",
             "ProviderIdSize 12", "ProviderId \"310410\"", "ProviderNameOffset 44", "ProviderNameSize 4",
             "ProviderName 41004200", "Rssi 20", "ErrorRate 99"});
        // Edge values: a state with no name prints UNKNOWN with its number, a one-character id
        // keeps its size of 2 despite the padding, and an empty name still prints its label
        // followed by a blank.
        Bytes set = Layout({T("1"), W(3), T(""), W(2), W(0), W(0)});
        add("HOME_PROVIDER S", Kind(S, kBasic, 6, set),
            {"ProviderState UNKNOWN (3)", "CellularClass 2", "ProviderIdOffset 32", "ProviderIdSize 2",
             "ProviderId \"1\"", "ProviderNameOffset 0", "ProviderNameSize 0", "ProviderName ", "Rssi 0",
             "ErrorRate 0"});
    }
    add("PREFERRED_PROVIDERS R", Kind(R, kBasic, 7, Words({0})), {"ElementCount 0"});
    // A row handled by the empty dumper prints its marker even for a query, whereas the
    // DEVICE_CAPS query above prints nothing at all.
    add("VISIBLE_PROVIDERS Q", Kind(Q, kBasic, 8, Words({0})), {"mbim_dump_cid_empty"});
    // An empty provider id fills the first 8 bytes as a pair, so RegisterAction is read from
    // offset 8 and not from 0.
    add("REGISTER_STATE S", Kind(S, kBasic, 9, Layout({T(""), W(1), W(0x20)})),
        {"RegisterAction 1", "DataClass 32"});
    // The first word and the provider texts after the cellular class are in the message but not
    // printed. The data classes 0x3c appear in decimal as 60.
    add("REGISTER_STATE I",
        Kind(I, kBasic, 9, Layout({W(0), W(3), W(1), W(0x3c), W(1), T("1"), T("N"), T(""), W(0)})),
        {"RegisterState MBIMRegisterStateHome (3)", "RegisterMode MBIMRegisterModeAutomatic (1)",
         "AvailableDataClasses 60", "CurrentCellularClass MBIMCellularClassGsm (1)"});
    add("PACKET_SERVICE S", Kind(S, kBasic, 10, Words({0})), {"PacketServiceAction 0"});
    // Each speed is a 64-bit field, of which the low word alone is printed. The uplink here has 1
    // in its high word, a full value of 4344967296, and the line must still say 50000000.
    add("PACKET_SERVICE R", Kind(R, kBasic, 10, Words({0, 2, 0x20, 50000000, 1, 150000000, 0})),
        {"NwError 0", "PacketServiceState MBIMPacketServiceStateAttached (2)", "HighestAvailableDataClass 32",
         "UplinkSpeed (low 32 bits) 50000000", "DownlinkSpeed (low 32 bits) 150000000"});
    // The threshold of all ones checks that words print as unsigned decimals, not as -1.
    add("SIGNAL_STATE S", Kind(S, kBasic, 11, Words({5, 2, 0xFFFFFFFFu})),
        {"SignalStrengthInterval 5", "RssiThreshold 2", "ErrorRateThreshold 4294967295"});
    add("SIGNAL_STATE I", Kind(I, kBasic, 11, Words({20, 99, 5, 2, 0})),
        {"Rssi 20", "ErrorRate 99", "SignalStrengthInterval 5", "RssiThreshold 2", "ErrorRateThreshold 0"});
    add("CONNECT Q", Kind(Q, kBasic, 12, Layout({W(0), W(0), W(0), W(0), U(kContextInternet), W(0)})),
        {"SessionId 0"});
    // Only the first two words are expected. The access string "internet" and the empty texts
    // after it must not show up in the lines.
    add("CONNECT S",
        Kind(S, kBasic, 12,
             Layout({W(0), W(1), T("internet"), T(""), T(""), W(0), W(0), W(1), U(kContextInternet)})),
        {"SessionId 0", "ActivationCommand MBIMActivationCommandActivate (1)"});
    // The third word is skipped, and the context type prints as bare UUID text without a name from
    // the service table.
    add("CONNECT R", Kind(R, kBasic, 12, Layout({W(0), W(1), W(0), W(1), U(kContextInternet), W(0)})),
        {"SessionId 0", "ActivationState MBIMActivationStateActivated (1)", "IPType 1",
         "ContextType 7e5e2a7e-4e6f-7272-736b-656e7e5e2a7e", "NwError 0"});
    // Two words are given and one is expected, so a dumper that printed the whole buffer would be
    // noticed.
    add("PROVISIONED_CONTEXTS S", Kind(S, kBasic, 13, Words({1, 2})), {"word 0: 1 (0x00000001)"});
    add("PROVISIONED_CONTEXTS R", Kind(R, kBasic, 13, Words({0})), {"ElementCount 0"});
    add("SERVICE_ACTIVATION S", Kind(S, kBasic, 14, Words({0})), {"mbim_dump_cid_empty"});
    add("IP_CONFIGURATION Q", Kind(Q, kBasic, 15, Words({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
        {"SessionId 3"});
    {
        // MBIM_IP_CONFIGURATION_INFO with one address, a gateway, two DNS servers and the MTU.
        Bytes info = Words({0, 0xF, 0, 1, 60, 0, 0, 68, 0, 2, 72, 0, 0, 1500, 0});
        const Bytes tail = {24, 0, 0, 0, 10, 0, 0, 5, 10, 0, 0, 1, 8, 8, 8, 8, 8, 8, 4, 4};
        info.insert(info.end(), tail.begin(), tail.end());
        add("IP_CONFIGURATION R", Kind(R, kBasic, 15, info),
            {"SessionId 0", "IPv4ConfigurationAvailable 15", "IPv4AddressCount 1", "IPv4AddressOffset 60",
             "IPv4Address 10.0.0.5", "OnLinkPrefixLength 24", "IPv4Gateway 10.0.0.1", "IPv4DnsServer 8.8.8.8",
             "IPv4DnsServer 8.8.4.4", "IPv4Mtu 1500"});
        // With no availability bits set the dumper stops after the second line, although the count
        // and offsets that follow are filled in.
        add("IP_CONFIGURATION R none", Kind(R, kBasic, 15, Words({0, 0, 0, 1, 60, 0, 0, 68, 0, 2, 72, 0, 0})),
            {"SessionId 0", "IPv4ConfigurationAvailable 0"});
    }
    {
        // MBIM_DEVICE_SERVICES_INFO: two services, the second reference of size 0 skipped.
        Bytes first = Layout({U(kBasic), W(0), W(0), W(2), W(1), W(3)});
        // Its one CID takes four words after the UUID, so this element is 32 bytes long.
        Bytes third = Layout({U(kTarvell), W(1), W(4), W(1), W(4)});
        // The fixed part is two words and three pairs, 32 bytes. The first element has 16 + 20 =
        // 36 bytes, which puts this one at 68.
        const ULONG thirdAt = 32 + (ULONG)first.size();
        // The middle pair is 68, 0. Its offset is valid but its size is 0, so it must be passed
        // over silently: neither a service line nor an absent line is expected for it.
        Bytes info = Words({3, 2, 32, (ULONG)first.size(), thirdAt, 0, thirdAt, (ULONG)third.size()});
        info.insert(info.end(), first.begin(), first.end());
        info.insert(info.end(), third.begin(), third.end());
        add("DEVICE_SERVICES R", Kind(R, kBasic, 16, info),
            {"DeviceServicesCount 3", "MaxDssSessions 2",
             "DeviceServiceId UUID_BASIC_CONNECT a289cc33-bcbb-8b4f-b6b0-133ec2aae6df", "CidCount 2",
             "DeviceServiceId UUID_TARVELL 6427015f-579d-48f5-8c54-f43ed1e76f83", "CidCount 1"});
    }
    {
        Bytes element = Layout({U(kSms), W(1), W(5)});
        // Two references after the count fill 20 bytes, so the element lies at 20. The first
        // reference is 0, 0 and prints nothing, while ElementCount still says 2.
        Bytes info = Words({2, 0, 0, 20, (ULONG)element.size()});
        info.insert(info.end(), element.begin(), element.end());
        add("DEVICE_SERVICE_SUBSCRIBE_LIST S", Kind(S, kBasic, 19, info),
            {"ElementCount 2", "DeviceServiceId UUID_SMS 533fbeeb-14fe-4467-9f90-33a223e56c3f",
             "CidCount 1"});
    }
    add("PACKET_STATISTICS Q", Kind(Q, kBasic, 20, Words({0})), {"mbim_dump_cid_empty"});
    add("NETWORK_IDLE_HINT S", Kind(S, kBasic, 21, Words({1})),
        {"NetworkIdleHintState MBIMNetworkIdleHintEnabled (1)"});
    add("NETWORK_IDLE_HINT R", Kind(R, kBasic, 21, Words({0})),
        {"NetworkIdleHintState MBIMNetworkIdleHintDisabled (0)"});
    add("EMERGENCY_MODE I", Kind(I, kBasic, 22, Words({1})), {"EmergencyMode 1"});
    {
        // The offsets 12 and 16 count from the start of this filter, not from the information
        // buffer: three words come first, then the address and the mask. The dumper prints them as
        // stored.
        Bytes filter = Words({4, 12, 16, 0xC0A80001u, 0xFFFFFFFFu});
        // Four words, so the single filter is found at offset 16 with a size of 20.
        Bytes info = Words({0, 1, 16, (ULONG)filter.size()});
        info.insert(info.end(), filter.begin(), filter.end());
        add("IP_PACKET_FILTERS S", Kind(S, kBasic, 23, info),
            {"SessionId 0", "PacketFiltersCount 1", "FilterSize 4", "PacketFilterOffset 12",
             "PacketMaskOffset 16"});
    }
    add("MULTICARRIER_PROVIDERS S", Kind(S, kBasic, 24, Words({0})), {"ElementCount 0"});
    add("MULTICARRIER_PROVIDERS I", Kind(I, kBasic, 24, Words({2})), {"ElementCount 2"});

    // Rows of the extensions that print their first words.
    struct WordsRow {
        const char* name;
        const char* service;
        ULONG cid;
        ULONG kind;
        // How many leading words the dumper is expected to print; 0 stands for a kind that the row
        // does not list.
        ULONG count;
    };
    const WordsRow wordRows[] = {
        {"MS_PROVISIONED_CONTEXT_V2 S", kBasicExt, 1, S, 1},
        {"MS_NETWORK_BLACKLIST S", kBasicExt, 2, S, 2},
        {"MS_LTE_ATTACH_CONFIG S", kBasicExt, 3, S, 2},
        {"MS_LTE_ATTACH_CONFIG R", kBasicExt, 3, R, 2},
        {"MS_LTE_ATTACH_STATUS I", kBasicExt, 4, I, 2},
        {"MS_SYS_CAPS R", kBasicExt, 5, R, 4},
        {"MS_DEVICE_CAPS_V2 R", kBasicExt, 6, R, 3},
        {"MS_DEVICE_SLOT_MAPPINGS R", kBasicExt, 7, R, 1},
        {"MS_SLOT_INFO_STATUS Q", kBasicExt, 8, Q, 1},
        {"MS_SLOT_INFO_STATUS I", kBasicExt, 8, I, 2},
        {"MS_PIN_EX Q", kBasicExt, 14, Q, 1},
        {"MS_PIN_EX S", kBasicExt, 14, S, 1},
        {"MS_PIN_EX R", kBasicExt, 14, R, 2},
        {"VOICEEXTENSIONS R", kVoice, 10, R, 6},
        {"MS_UICC_ATR R", kUicc, 1, R, 2},
        {"MS_UICC_OPEN_CHANNEL S", kUicc, 2, S, 4},
        {"MS_UICC_OPEN_CHANNEL R", kUicc, 2, R, 4},
        {"MS_UICC_CLOSE_CHANNEL S", kUicc, 3, S, 2},
        {"MS_UICC_CLOSE_CHANNEL R", kUicc, 3, R, 1},
        {"MS_UICC_APDU R", kUicc, 4, R, 3},
        {"MS_UICC_TERMINAL_CAPABILITY S", kUicc, 5, S, 1},
        {"MS_UICC_TERMINAL_CAPABILITY I", kUicc, 5, I, 1},
        {"MS_UICC_APP_LIST R", kUicc, 7, R, 5},
        {"MS_UICC_FILE_STATUS Q", kUicc, 8, Q, 5},
        {"MS_UICC_FILE_STATUS R", kUicc, 8, R, 8},
        {"MS_UICC_ACCESS_BINARY Q", kUicc, 9, Q, 1},
        {"MS_UICC_ACCESS_BINARY I", kUicc, 9, I, 1},
        {"SMS_CONFIGURATION R", kSms, 1, R, 3},
        {"SMS_CONFIGURATION I", kSms, 1, I, 6},
        {"SMS_READ Q", kSms, 2, Q, 3},
        {"SMS_READ R", kSms, 2, R, 2},
        {"SMS_MESSAGE_STORE_STATUS R", kSms, 5, R, 2},
        // Kinds a row does not list print nothing.
        {"MS_SYS_CAPS S", kBasicExt, 5, S, 0},
        {"MS_NETWORK_BLACKLIST R", kBasicExt, 2, R, 0},
        {"SMS_CONFIGURATION S", kSms, 1, S, 0},
    };
    for (const WordsRow& row : wordRows) {
        Bytes info;
        Lines expected;
        // The nine words are one more than the largest count in the table, so a dumper that prints
        // a word too many is caught. Each value is distinct, 0x100 + k, so a word read from the
        // wrong position shows too.
        for (ULONG k = 0; k < 9; k++) {
            Put32(info, 0x100 + k);
        }
        for (ULONG k = 0; k < row.count; k++) {
            char line[64];
            // Word 0, for example, reads "word 0: 256 (0x00000100)": the index, the decimal value
            // and eight hex digits.
            std::snprintf(line, sizeof(line), "word %u: %u (0x%08x)", k, 0x100 + k, 0x100 + k);
            expected.push_back(line);
        }
        add(row.name, Kind(row.kind, row.service, row.cid, info), expected);
    }

    // The device reset row writes a set line of text without any field, the same for a set and for
    // a response.
    add("MS_DEVICE_RESET S", Kind(S, kBasicExt, 10, Words({0})),
        {"mbim_dump_basic_IP_Connectivity_Extensions_Device_Reset"});
    add("MS_DEVICE_RESET R", Kind(R, kBasicExt, 10, Words({0})),
        {"mbim_dump_basic_IP_Connectivity_Extensions_Device_Reset"});
    add("BASE_STATIONS_INFO Q", Kind(Q, kBasicExt, 11, Words({0})),
        {"mbim_dump_basic_ip_Connectivity_Extensions_BASE_STATIONS_INFO"});
    // The versions are two 16-bit little-endian fields, so the bytes 00 01 00 02 read as 0x0100
    // and 0x0200.
    add("VERSION Q", Kind(Q, kBasicExt, 15, {0x00, 0x01, 0x00, 0x02}),
        {"bcdMbimVersion 0x0100", "bcdMbimExtendedVersion 0x0200"});
    add("VERSION R", Kind(R, kBasicExt, 15, {0x00, 0x01, 0x00, 0x03}),
        {"bcdMbimVersion 0x0100", "bcdMbimExtendedVersion 0x0300"});
    // A set has no Wi-Fi word, so ElementCount is its third word; in the response below it is the
    // fourth.
    add("MS_SAR_CONFIG S", Kind(S, kSar, 1, Words({1, 1, 0})),
        {"SARMode MBIMMsSARControlModeOS (1)", "SARBackOffStatus MBIMMsSARBackOffStatusEnabled (1)",
         "ElementCount 0"});
    // Mode 7 has no name and has to print as UNKNOWN with its value.
    add("MS_SAR_CONFIG R", Kind(R, kSar, 1, Words({7, 0, 1, 0})),
        {"SARMode UNKNOWN (7)", "SARBackOffStatus MBIMMsSARBackOffStatusDisabled (0)",
         "SARWifiIntegration MBIMMsSARWifiHardwareNotIntegrated (1)", "ElementCount 0"});
    // The second word, 30, is not printed, and neither is the third word of the indication below.
    add("MS_TRANSMISSION_STATUS S", Kind(S, kSar, 2, Words({1, 30})),
        {"ChannelNotification MBIMMsTransmissionNotificationEnabled (1)"});
    add("MS_TRANSMISSION_STATUS I", Kind(I, kSar, 2, Words({0, 1, 30})),
        {"ChannelNotification MBIMMsTransmissionNotificationDisabled (0)",
         "TransmissionStatus MBIMMsTransmissionStateActive (1)"});
    // Five words come before the command bytes, hence the offset 20. The size and offset are
    // printed but the command bytes themselves are not.
    add("MS_UICC_APDU S", Kind(S, kUicc, 4, Words({1, 1, 2, 4, 20, 0x00A40004})),
        {"Channel 1", "SecureMessaging MBIMMsUiccSecureMessagingNoHdrAuth (1)", "Type UNKNOWN (2)",
         "CommandSize 4", "CommandOffset 20"});
    add("MS_UICC_RESET S", Kind(S, kUicc, 6, Words({1})),
        {"PassThroughAction MBIMMsUiccPassThroughEnable (1)"});
    add("MS_UICC_RESET R", Kind(R, kUicc, 6, Words({0})),
        {"PassThroughStatus MBIMMsUiccPassThroughDisabled (0)"});
    add("MS_UICC_ACCESS_RECORD Q", Kind(Q, kUicc, 10, Words({0})), {"mbim_dump_UICC_ACCESS_RECORD"});
    add("MSHOSTSHUTDOWN S", Kind(S, kShutdown, 1, Words({0})), {"mbim_dump_MSHOSTSHUTDOWN"});
    add("MSHOSTPRESHUTDOWN S", Kind(S, kShutdown, 2, Words({0})), {"mbim_dump_MSHOSTPRESHUTDOWN"});

    // The rows of the empty dumper.
    const std::pair<const char*, ULONG> empty[] = {
        {kSms, 3},       {kSms, 4}, {kUssd, 1}, {kPhonebook, 1}, {kPhonebook, 2}, {kPhonebook, 3},
        {kPhonebook, 4}, {kStk, 1}, {kStk, 2},  {kStk, 3},       {kAuth, 1},      {kAuth, 2},
        {kAuth, 3},      {kDss, 1}, {kFwid, 1}, {kTarvell, 5},   {kTarvell, 4},
    };
    // Whatever the buffer holds, these rows print just the marker line. The three words supplied
    // must leave no trace in the information lines.
    for (const auto& [service, cid] : empty) {
        add("empty row", Kind(R, service, cid, Words({1, 2, 3})), {"mbim_dump_cid_empty"});
    }
    return cases;
}

// Compares the information lines alone, in full and in order; the header, body and hex lines have
// tests of their own.
TEST_F(MbimLog, EveryDumperRowPrintsItsFields) {
    for (const DumperCase& c : DumperCases()) {
        EXPECT_EQ(InfoLines(Log(c.message)), c.info) << c.name;
    }
}

// Checks the limits on printed texts and the narrowing of UTF-16, with buffers that are valid in
// themselves, so a shortened text comes from the dumper's own limits.
TEST_F(MbimLog, TextRules) {
    // A ProviderId of 300 characters prints its first 255; a ProviderName of 200 bytes its first 127 in hex.
    std::string id;
    // Digits that repeat every ten characters make a shifted or wrongly cut text visible in the
    // comparison.
    for (int i = 0; i < 300; i++) {
        id.push_back((char)('0' + i % 10));
    }
    Bytes name;
    for (int i = 0; i < 200; i++) {
        name.push_back((UCHAR)i);
    }
    Lines info =
        InfoLines(Log(Kind(MBIM_DUMP_RESPONSE, kBasic, 6, Layout({T(id), W(1), D(name), W(1), W(0), W(0)}))));
    // Stops the test if lines are missing, because fixed positions in the list are read next.
    ASSERT_EQ(info.size(), 10u);
    EXPECT_EQ(info[4], "ProviderId \"" + id.substr(0, 255) + "\"");
    std::string hex = "ProviderName ";
    // 127 bytes make 254 hex digits. Each byte equals its index, so the loop counter doubles as
    // the expected value.
    for (int i = 0; i < 127; i++) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02X", i);
        hex += two;
    }
    EXPECT_EQ(info[7], hex);
    // Only the low byte of each UTF-16 unit counts.
    Bytes wide = {'A', 0x04, 'B', 0x00};
    info = InfoLines(Log(Kind(MBIM_DUMP_RESPONSE, kBasic, 2, Layout({W(1), D(wide), T(""), W(0), W(0)}))));
    ASSERT_EQ(info.size(), 9u);
    EXPECT_EQ(info[7], "SubscriberId \"AB\"");
}

// Checks the hex dump on buffers that are not decoded: one that ends just past a full line, one
// longer than the dump's limit, and one too short to hold a header.
TEST_F(MbimLog, HexOfTheFirst32BytesInLinesOf16) {
    Bytes seventeen(17);
    for (size_t i = 0; i < seventeen.size(); i++) {
        // The last value, 0xF0 + 16, wraps to 00. Bytes 4 to 7 are f4 f5 f6 f7, which read in
        // little-endian order give the MessageLength 4160157172 in the expected line.
        seventeen[i] = (UCHAR)(0xF0 + i);
    }
    EXPECT_EQ(Log(seventeen), (Lines{"mbim_dump: MessageLength 4160157172, buffer length 17: not decoded",
                                     " f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff", " 00"}));
    // An NCM transfer block: its first words are no MBIM header.
    Bytes ntb = {'N', 'C', 'M', 'H', 12, 0, 0, 0, 0x40, 0, 0, 0};
    // 64 bytes in all, of which two hex lines show the first 32. The word at offset 4 is 12 and
    // does not match the buffer length, so the block is reported as not decoded.
    ntb.resize(64, 0xAA);
    Lines lines = Log(ntb);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "mbim_dump: MessageLength 12, buffer length 64: not decoded");
    EXPECT_EQ(lines[1], " 4e 43 4d 48 0c 00 00 00 40 00 00 00 aa aa aa aa");
    EXPECT_EQ(lines[2], " aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa");
    // Under 12 bytes: no decode.
    EXPECT_EQ(Log(Bytes{3, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}), (Lines{" 03 00 00 00 0b 00 00 00 01 00 00"}));
}

// Calls LogPacket directly with a zero length, a negative length and a null pointer. Each gives
// one error line with its own text, and no hex line may follow.
TEST_F(MbimLog, ABufferWithoutBytesIsOneErrorLine) {
    // A real address for the first two calls, so the length alone is what LogPacket rejects there.
    const UCHAR byte = 0;
    plat::trace::Clear();
    LogPacket(&byte, 0);
    LogPacket(&byte, -5);
    LogPacket(nullptr, 12);
    // Takes the sink's records instead of Recorded, which keeps the text alone, because the level
    // and flags are checked too.
    const auto lines = plat::trace::Snapshot();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "LogPacket: empty buffer");
    EXPECT_EQ(lines[1].text, "LogPacket: negative length -5");
    EXPECT_EQ(lines[2].text, "LogPacket: no buffer for 12 bytes");
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, TRACE_LEVEL_ERROR);
        // The sink stores flags as a mask, so the bit number has to be shifted before the
        // comparison.
        EXPECT_EQ(line.flags, 1u << WPP_BIT_TRACE_UDE);
    }
}

// Separates the two filters: the level affects just the hex lines, while the flag decides whether
// the driver writes anything.
TEST_F(MbimLog, LevelsOfTheLines) {
    // Decode lines are written at any level; hex lines are information-level.
    km::test::SetTraceProvider(kControl, TRACE_LEVEL_ERROR, 1u << WPP_BIT_TRACE_UDE);
    Lines lines = Log(Command(kBasic, 1, 0));
    // The ten lines of this query less its two hex lines.
    EXPECT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.back(), "S   InformationBufferLength 0");
    // Without the driver's flag nothing is written.
    km::test::SetTraceProvider(kControl, TRACE_LEVEL_VERBOSE, ~(1u << WPP_BIT_TRACE_UDE));
    EXPECT_TRUE(Log(Command(kBasic, 1, 0)).empty());
}

// Messages whose lengths lie, or whose offsets point outside: each decodes as far as its bytes go.
TEST_F(MbimLog, MalformedLengthsDecodeOnlyTheBytesThere) {
    // The expected lines are a selection and other lines may stand between them; the absent texts
    // are looked for anywhere within a line.
    struct Case {
        const char* name;
        Bytes message;
        Lines expected;  // lines that must be there (in order)
        Lines absent;    // substrings that must not appear
    };
    std::vector<Case> cases;
    {
        // InformationBufferLength beyond the message: the dumper sees the 8 bytes there.
        Bytes m = Done(kBasic, 3, 0, Words({1, 0}));
        // Offset 44 is the information length of a message with a status word. The value 400
        // claims far more than the 8 bytes that follow, and the header's MessageLength stays
        // correct so that the decode gets this far.
        const ULONG lie = 400;
        std::memcpy(&m[44], &lie, 4);
        cases.push_back({"information buffer past the message",
                         m,
                         {"R   InformationBufferLength 400",
                          "R   InformationBufferLength runs past the message: 8 bytes decoded",
                          "R     HwRadioState 1", "R     SwRadioState 0"},
                         {}});
    }
    {
        // MessageLength beyond the buffer: the mismatch line only.
        Bytes m = Done(kBasic, 3, 0, Words({1, 0}));
        const ULONG lie = 4096;
        std::memcpy(&m[4], &lie, 4);
        cases.push_back({"message length past the buffer",
                         m,
                         {"mbim_dump: MessageLength 4096, buffer length 56: not decoded"},
                         {"MessageType", "HwRadioState"}});
    }
    {
        // A command that ends inside its fixed part.
        Bytes m = Command(kBasic, 3, 1, Words({1}));
        // 40 bytes end exactly after the CID, so the CommandType and the information length are
        // gone.
        m.resize(40);
        // MessageLength is brought into line with the cut. Otherwise the decode would stop at the
        // mismatch and never reach the missing fields.
        const ULONG length = 40;
        std::memcpy(&m[4], &length, 4);
        // The forbidden text "RadioState" does not collide with MBIM_CID_RADIO_STATE, since the
        // search is case-sensitive.
        cases.push_back({"command cut after the CID",
                         m,
                         {"S   CID MBIM_CID_RADIO_STATE (3)", "S   CommandType (absent)",
                          "S   InformationBufferLength (absent)"},
                         {"RadioState"}});
    }
    {
        Bytes m = Indicate(kBasic, 3, {});
        // The UUID occupies bytes 20 to 35, so 10 of its 16 bytes are left. A partial UUID counts
        // as absent, and so does everything after it.
        m.resize(30);
        const ULONG length = 30;
        std::memcpy(&m[4], &length, 4);
        cases.push_back(
            {"indication cut inside the UUID",
             m,
             {"I   DeviceServiceId (absent)", "I   CID (absent)", "I   InformationBufferLength (absent)"},
             {"HwRadioState"}});
    }
    {
        // MessageLength already states the size after the resize. The two bytes added are half of
        // the four that MaxControlTransfer needs.
        Bytes m = Words({1, 14, 9});
        m.resize(14);
        cases.push_back({"open cut inside MaxControlTransfer", m, {"S   MaxControlTransfer (absent)"}, {}});
    }
    {
        // DEVICE_CAPS whose DeviceId offset points past the information buffer: the sixteen words and the
        // other texts, no DeviceId.
        Bytes info =
            Layout({W(1), W(1), W(1), W(2), W(0x3f), W(3), W(1), W(8), T(""), T("359"), T("FW"), T("HW")});
        // Eight words and the pair of the custom data class come first, which puts DeviceIdOffset
        // at byte 40. The size stays as it was, so the offset alone is out of range.
        const ULONG past = 500;
        std::memcpy(&info[40], &past, 4);
        cases.push_back({"DeviceId past the buffer",
                         Done(kBasic, 1, 0, info),
                         {"R     DeviceIdOffset 500", "R     HardwareInfoSize 4", "R     DeviceId (absent)",
                          "R     FirmwareInfo \"FW\"", "R     HardwareInfo \"HW\""},
                         {"DeviceId \""}});
    }
    {
        // A text whose offset plus size wraps around 32 bits.
        Bytes info = Layout({W(1), T("ab"), T("cd"), W(0), W(0)});
        // Added in 32 bits, 0xFFFFFFF0 + 0x20 gives 0x10, which looks as if it lay inside the
        // 36-byte buffer. The range check has to hold without that sum wrapping.
        const ULONG wrapOffset = 0xFFFFFFF0u, wrapSize = 0x20;
        std::memcpy(&info[4], &wrapOffset, 4);
        std::memcpy(&info[8], &wrapSize, 4);
        cases.push_back({"text range wrapping",
                         Indicate(kBasic, 2, info),
                         {"I     SubscriberId (absent)", "I     SimIccId \"cd\""},
                         {}});
    }
    {
        // DEVICE_CAPS cut after six words: those six, the rest absent, every text absent.
        cases.push_back({"fixed fields past the buffer",
                         Done(kBasic, 1, 0, Words({1, 1, 1, 2, 0x3f, 3})),
                         {"R     SmsCaps 3", "R     ControlCaps (absent)", "R     HardwareInfoSize (absent)",
                          "R     CustomDataClass (absent)", "R     HardwareInfo (absent)"},
                         {}});
    }
    {
        // A UUID field that runs past the buffer.
        cases.push_back({"context type past the buffer",
                         Done(kBasic, 12, 0, Words({0, 1, 0, 1, 0x7e5e2a7e})),
                         {"R     IPType 1", "R     ContextType (absent)", "R     NwError (absent)"},
                         {}});
    }
    {
        // A reference list whose count is far beyond its pairs, and references past the buffer: the walk
        // follows what lies inside and ends with the buffer.
        Bytes element = Layout({U(kSms), W(0), W(0), W(1), W(5)});
        // The pairs start at offset 8 and the buffer is 24 + 32 = 56 bytes long, so there is room
        // for six, numbered 0 to 5. Pairs 2 to 5 are really the element's own bytes read as
        // references, and the walk must stop at number 6 in spite of the huge count.
        Bytes info = Words({0xFFFFFFFFu, 4, 24, (ULONG)element.size(), 1000, 40});
        info.insert(info.end(), element.begin(), element.end());
        cases.push_back({"device services beyond their list",
                         Done(kBasic, 16, 0, info),
                         {"R     DeviceServicesCount 4294967295",
                          "R     DeviceServiceId UUID_SMS 533fbeeb-14fe-4467-9f90-33a223e56c3f",
                          "R     CidCount 1", "R     DeviceService 1 (absent)",
                          "R     DeviceService 6 of 4294967295: reference list ends with the buffer"},
                         {}});
    }
    {
        // An element shorter than its CidCount.
        Bytes element = UuidBytes(kSms);
        // The element is the 16-byte UUID alone, at offset 12 after the count and one reference.
        // The service can be named but its CidCount has no bytes.
        Bytes info = Words({1, 12, (ULONG)element.size()});
        info.insert(info.end(), element.begin(), element.end());
        cases.push_back({"subscribe element without CidCount",
                         Command(kBasic, 19, 1, info),
                         {"S     DeviceServiceId UUID_SMS 533fbeeb-14fe-4467-9f90-33a223e56c3f",
                          "S     CidCount (absent)"},
                         {}});
    }
    {
        // IPv4 elements outside the buffer, and a DNS offset at the top of the 32-bit range.
        Bytes info = Words({0, 0xF, 0, 1, 200, 0, 0, 0xFFFFFFFEu, 0, 2, 0xFFFFFFFFu, 0, 0});
        // In this 52-byte buffer the address offset 200 is plainly outside, whereas 0xFFFFFFFE
        // plus 4 would wrap to 2. The thirteen words also end before the MTU, so that is absent as
        // well.
        cases.push_back(
            {"IPv4 elements outside",
             Done(kBasic, 15, 0, info),
             {"R     IPv4Address (absent)", "R     IPv4Gateway (absent)", "R     IPv4DnsServer (absent)",
              "R     IPv4DnsServer (absent)", "R     IPv4Mtu (absent)"},
             {"IPv4Address 0", "IPv4Gateway 0"}});
    }
    {
        // A HOME_PROVIDER name whose size runs one byte past the buffer.
        Bytes info = Layout({T("1"), W(1), T("AB"), W(1), W(0), W(0)});
        // The name starts at 36: 32 bytes of fixed part and the id padded to 4. The buffer is 40
        // bytes long, so the size becomes 40 - 36 + 1 = 5 where 4 would fit. It is written over
        // the name's size at offset 16.
        const ULONG size = (ULONG)info.size() - 36 + 1;
        std::memcpy(&info[16], &size, 4);
        cases.push_back({"provider name past the buffer",
                         Done(kBasic, 6, 0, info),
                         {"R     ProviderName (absent)", "R     Rssi 0"},
                         {"ProviderName 4"}});
    }
    {
        // VERSION with a single byte.
        cases.push_back({"version of one byte",
                         Indicate(kBasicExt, 15, Bytes{1}),
                         {"I     bcdMbimVersion (absent)", "I     bcdMbimExtendedVersion (absent)"},
                         {}});
    }

    for (const Case& c : cases) {
        const Lines lines = Log(c.message);
        size_t at = 0;
        // The search moves forward through the output and never back, so the expected lines must
        // appear in their listed order. Once a line is missing the position is at the end, and the
        // lines expected after it are reported too.
        for (const std::string& want : c.expected) {
            while (at < lines.size() && lines[at] != want) {
                at++;
            }
            EXPECT_LT(at, lines.size()) << c.name << ": missing or out of order: " << want;
        }
        for (const std::string& never : c.absent) {
            for (const std::string& l : lines) {
                EXPECT_EQ(l.find(never), std::string::npos) << c.name << ": " << l;
            }
        }
    }
}

// Every prefix of every dumper case, with MessageLength set to the cut length, and every cut of the
// information buffer under its own length: nothing is read past the bytes (the sanitizers check each
// exact-size allocation).
TEST_F(MbimLog, EveryTruncationOfEveryCaseStaysInsideTheBuffer) {
    // No lines are compared here. What counts is that the run ends without a sanitizer report and
    // that Log finds the buffer unchanged.
    for (const DumperCase& c : DumperCases()) {
        for (size_t cut = 0; cut <= c.message.size(); cut++) {
            Bytes m(c.message.begin(), c.message.begin() + cut);
            // Shorter cuts do not hold the whole MessageLength field, so there is nothing to set.
            // For the others the matching length lets the decode go on to the cut instead of
            // stopping at the mismatch.
            if (cut >= 8) {
                const ULONG length = (ULONG)cut;
                std::memcpy(&m[4], &length, 4);
            }
            (void)Log(m);
        }
    }
}

// The transfer paths may log at DISPATCH_LEVEL, so a plain command is logged there and its lines
// must come out as they do at a lower level.
TEST_F(MbimLog, RunsAtDispatchLevel) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    plat::trace::Clear();
    const Bytes m = Command(kBasic, 3, 1, Words({1}));
    LogPacket(m.data(), (LONG)m.size());
    // Lowered before any check, because a failing ASSERT leaves the test at once and would leave
    // the raised level to the tests that follow.
    KeLowerIrql(old);
    const Lines lines = Recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(InfoLines(lines), (Lines{"RadioState 1"}));
}

// The entry point of the four transfer paths: everything with LogPackets 1, nothing (not even a read
// of the buffer) otherwise.
TEST_F(MbimLog, TheTransferPathsLogOnlyWithLogPacketsOne) {
    auto context = std::make_unique<WDFDEVICE_CONTEXT>();
    // Starts from a context of zeros, in which LogPackets is the one member the test then sets.
    RtlZeroMemory(context.get(), sizeof(WDFDEVICE_CONTEXT));
    const Bytes m = Command(kBasic, 1, 0);
    // Logging is on for the value 1 exactly. The values 2 and 0xFFFFFFFF show that a nonzero
    // setting is not enough.
    for (ULONG value : {0u, 2u, 0xFFFFFFFFu}) {
        context->LogPackets = value;
        plat::trace::Clear();
        UdeLogPacket(context.get(), m.data(), (ULONG)m.size());
        // A buffer that cannot be read: with the log off it is not touched.
        UdeLogPacket(context.get(), reinterpret_cast<const VOID*>(uintptr_t{16}), 4096);
        EXPECT_TRUE(Recorded().empty()) << value;
    }
    context->LogPackets = 1;
    plat::trace::Clear();
    UdeLogPacket(context.get(), m.data(), (ULONG)m.size());
    // The same ten lines that this query gives through LogPacket: eight of decode and two of hex.
    EXPECT_EQ(Recorded().size(), 10u);
    plat::trace::Clear();
    // Without a context there is no setting to consult, so the call must return without logging.
    UdeLogPacket(nullptr, m.data(), (ULONG)m.size());
    EXPECT_TRUE(Recorded().empty());
}

}  // namespace
