// Test side of the MBIM function's suites: host messages built byte by byte, device messages read
// back field by field, and a fixture with one opened function. Written apart from the function's own
// codec so that the two do not share a mistake.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/mbim/mbim_function.h"

namespace mbimtest {

using Bytes = std::vector<uint8_t>;

// Service IDs are kept in wire order and are copied and compared byte by byte, without swapping.
constexpr uint8_t kBasicConnect[16] = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                       0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};
constexpr uint8_t kVendor[16] = {0x84, 0x60, 0x49, 0x60, 0x80, 0x59, 0x16, 0x05,
                                 0x65, 0xdc, 0xad, 0xef, 0xab, 0xaa, 0xed, 0x27};
// An ID the function does not serve, for the unknown-service refusal.
constexpr uint8_t kOtherService[16] = {0x53, 0x3f, 0xbe, 0xeb, 0x14, 0xfe, 0x44, 0x67,
                                       0x9f, 0x90, 0x33, 0xa2, 0x23, 0xe5, 0x6c, 0x3f};

// Appends low byte first whatever the byte order of the test machine: 0x55667788 becomes 88 77 66
// 55.
inline void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void Raw(Bytes& b, const uint8_t* p, size_t n) {
    b.insert(b.end(), p, p + n);
}
// at() throws when the message is too short, so a truncated transfer fails the test instead of
// reading past the end. The top byte is widened before the shift because a promoted int would
// reach its sign bit with types such as 0x80000003.
inline uint32_t At32(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
inline uint64_t At64(const Bytes& b, size_t at) {
    return At32(b, at) | static_cast<uint64_t>(At32(b, at + 4)) << 32;
}

// The 16 bytes end with the largest transfer the host accepts, which also sets where the function
// splits its answers.
inline Bytes Open(uint32_t tid, uint32_t max_control_transfer) {
    Bytes b;
    Le32(b, 1);
    Le32(b, 16);
    Le32(b, tid);
    Le32(b, max_control_transfer);
    return b;
}
inline Bytes Close(uint32_t tid) {
    Bytes b;
    Le32(b, 2);
    Le32(b, 12);
    Le32(b, tid);
    return b;
}
// Has the same layout as the function's error message, but with the host's type 4. The vendor
// suite sends code 7 to cancel a held answer.
inline Bytes HostError(uint32_t tid, uint32_t code) {
    Bytes b;
    Le32(b, 4);
    Le32(b, 16);
    Le32(b, tid);
    Le32(b, code);
    return b;
}
// The fixed fields take 48 bytes: a 12-byte header, two fragment words, the 16-byte service ID,
// then CID, type and information length. Type 0 queries and type 1 sets.
inline Bytes Command(uint32_t tid, const uint8_t* service, uint32_t cid, uint32_t type,
                     const Bytes& info = {}) {
    Bytes b;
    Le32(b, 3);
    Le32(b, static_cast<uint32_t>(48 + info.size()));
    Le32(b, tid);
    // Total 1 and current 0 mark a message that is complete in one fragment.
    Le32(b, 1);
    Le32(b, 0);
    Raw(b, service, 16);
    Le32(b, cid);
    Le32(b, type);
    Le32(b, static_cast<uint32_t>(info.size()));
    b.insert(b.end(), info.begin(), info.end());
    return b;
}
// A command cut into fragments: the first carries the fixed fields and `first` information bytes,
// each later one `piece` bytes.
inline std::vector<Bytes> Fragments(const Bytes& whole, size_t first, size_t piece) {
    // Expects a whole message from Command and a `first` no larger than its information. A larger
    // value would make the unsigned subtraction below wrap around.
    const size_t info = whole.size() - 48;
    // One fragment for the fixed fields plus the remaining bytes divided by `piece`, rounded up.
    // Four bytes in pieces of 4 give 1 + 7 / 4 = 2, in pieces of 1 they give 1 + 4 = 5. `piece`
    // must not be 0.
    const uint32_t total = static_cast<uint32_t>(1 + (info - first + piece - 1) / piece);
    std::vector<Bytes> out;
    size_t pos = 48 + first;
    Bytes f0(whole.begin(), whole.begin() + static_cast<long>(pos));
    out.push_back(f0);
    while (pos < whole.size()) {
        size_t n = std::min(piece, whole.size() - pos);
        Bytes f;
        Le32(f, 3);
        Le32(f, static_cast<uint32_t>(20 + n));
        Le32(f, At32(whole, 8));
        Le32(f, 0);
        // The first fragment is already in `out`, so its size is the index of the one being built.
        Le32(f, static_cast<uint32_t>(out.size()));
        f.insert(f.end(), whole.begin() + static_cast<long>(pos), whole.begin() + static_cast<long>(pos + n));
        out.push_back(f);
        pos += n;
    }
    for (Bytes& f : out) {
        // The first fragment still has the length and count of the whole message, and the later
        // ones have a total of 0. The low bytes set here are enough for fragments below 65536
        // bytes and totals below 256.
        f[4] = static_cast<uint8_t>(f.size());
        f[5] = static_cast<uint8_t>(f.size() >> 8);
        f[12] = static_cast<uint8_t>(total);
    }
    return out;
}
inline Bytes U32Info(uint32_t v) {
    Bytes b;
    Le32(b, v);
    return b;
}
// UTF-16LE text referenced by the offset/size pair at `at` of a structure starting at `base`.
inline std::string Text(const Bytes& b, size_t base, size_t at) {
    // The stored offset counts from the start of the structure, so `base` is added for both the
    // pair and the text.
    uint32_t off = At32(b, base + at);
    uint32_t size = At32(b, base + at + 4);
    std::string s;
    for (uint32_t i = 0; i < size; i += 2) {
        // Keeps the low byte of each two-byte unit, so it suits ASCII text only. A size of 10
        // gives five characters.
        s.push_back(static_cast<char>(b.at(base + off + i)));
    }
    return s;
}
inline bool SameService(const Bytes& m, size_t at, const uint8_t* service) {
    // The size is checked first, so a message that is too short counts as no match and is not read
    // past its end.
    return m.size() >= at + 16 && std::equal(service, service + 16, m.begin() + static_cast<long>(at));
}

// A device-to-host COMMAND_DONE or indication, read back.
struct Done {
    uint32_t type = 0;
    uint32_t tid = 0;
    uint32_t cid = 0;
    // Holds the command status, the open or close status, or the error code, depending on the
    // type. It stays 0 for an indication, which has none.
    uint32_t status = 0;
    Bytes service;
    Bytes info;
};
// Reads whole messages only. The information length is checked against the message size, so a
// fragment of a longer answer has to be joined first.
inline Done Parse(const Bytes& m) {
    Done d;
    d.type = At32(m, 0);
    EXPECT_EQ(At32(m, 4), m.size()) << "MessageLength";
    d.tid = At32(m, 8);
    if (d.type == 0x80000003u) {
        d.service.assign(m.begin() + 20, m.begin() + 36);
        d.cid = At32(m, 36);
        d.status = At32(m, 40);
        EXPECT_EQ(At32(m, 44), m.size() - 48) << "InformationBufferLength";
        d.info.assign(m.begin() + 48, m.end());
    } else if (d.type == 0x80000007u) {
        d.service.assign(m.begin() + 20, m.begin() + 36);
        d.cid = At32(m, 36);
        // An indication has no status word, so its information length and the information itself
        // sit four bytes earlier than in a command answer.
        EXPECT_EQ(At32(m, 40), m.size() - 44) << "InformationBufferLength";
        d.info.assign(m.begin() + 44, m.end());
    } else {
        d.status = m.size() >= 16 ? At32(m, 12) : 0;
    }
    return d;
}

class MbimFixture : public ::testing::Test {
  protected:
    // Replaces any earlier function together with its session and faults. The new one starts
    // closed.
    void Make(sim::MbimParams params = {}) { fn_ = std::make_unique<sim::MbimFunction>(params); }

    // Opens with `max` and drops OPEN_DONE and the open-done event.
    void OpenFunction(uint32_t max = 4096) {
        // Builds a default function only when there is none, so parameters passed to Make before
        // are kept. A second call opens the same function anew.
        if (!fn_) {
            Make();
        }
        fn_->Receive(Open(100, max));
        Drain();
    }
    std::vector<Bytes> Drain() {
        std::vector<Bytes> out;
        while (auto t = fn_->Poll()) {
            out.push_back(*t);
        }
        return out;
    }
    // Sends one message and returns the one transfer it produced.
    Bytes Ask(const Bytes& message) {
        // Drains everything but returns only the first transfer, so indications after the answer
        // are lost. Transfers still queued from before would be taken for the answer, so a test
        // drains those first.
        fn_->Receive(message);
        auto out = Drain();
        EXPECT_FALSE(out.empty()) << "no answer";
        return out.empty() ? Bytes{} : out.front();
    }
    Done Query(const uint8_t* service, uint32_t cid, const Bytes& info = {}) {
        return Parse(Ask(Command(++tid_, service, cid, 0, info)));
    }
    Done Set(const uint8_t* service, uint32_t cid, const Bytes& info) {
        return Parse(Ask(Command(++tid_, service, cid, 1, info)));
    }

    std::unique_ptr<sim::MbimFunction> fn_;
    // Raised before each Query or Set, so every command gets a new ID and a test can compare an
    // answer with the current value.
    uint32_t tid_ = 1000;
};

}  // namespace mbimtest
