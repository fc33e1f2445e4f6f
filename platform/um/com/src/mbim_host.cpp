// Host-side MBIM messages (see mbim_host.h).
#include "mbim_host.h"

#include <algorithm>
#include <cstdio>

namespace plat::mbn::mbim {

namespace {

// Three 32-bit fields: message type, message length and transaction id.
constexpr size_t kHeader = 12;
constexpr size_t kFragmentHeader = 20;  // header plus TotalFragments and CurrentFragment
// 48 is the 20-byte fragment header, a 16-byte service id, then the command id, the command type
// and the information length.
constexpr size_t kCommandFixed = 48;
// Same size as a command, with the status in place of the command type.
constexpr size_t kCommandDoneFixed = 48;
// An indication has no status field, so it is 4 bytes shorter than a command's answer.
constexpr size_t kIndicateFixed = 44;

// Appends the value low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Reads byte by byte, so the pointer need not be aligned. Callers must have checked that four
// bytes are there. The casts keep a high top byte out of the sign bit of int.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Uuid GetUuid(const uint8_t* p) {
    Uuid u;
    std::copy(p, p + 16, u.begin());
    return u;
}

bool HexValue(char16_t c, uint8_t* v) {
    if (c >= u'0' && c <= u'9') {
        *v = static_cast<uint8_t>(c - u'0');
    } else if (c >= u'a' && c <= u'f') {
        *v = static_cast<uint8_t>(c - u'a' + 10);
    } else if (c >= u'A' && c <= u'F') {
        *v = static_cast<uint8_t>(c - u'A' + 10);
    } else {
        return false;
    }
    return true;
}

}  // namespace

Bytes BuildOpen(uint32_t tid, uint32_t max_control_transfer) {
    Bytes b;
    Put32(b, kOpenMsg);
    Put32(b, 16);
    Put32(b, tid);
    Put32(b, max_control_transfer);
    return b;
}

Bytes BuildClose(uint32_t tid) {
    Bytes b;
    Put32(b, kCloseMsg);
    Put32(b, 12);
    Put32(b, tid);
    return b;
}

Bytes BuildHostError(uint32_t tid, uint32_t error) {
    Bytes b;
    Put32(b, kHostErrorMsg);
    Put32(b, 16);
    Put32(b, tid);
    Put32(b, error);
    return b;
}

// Splits the information into fragments no longer than the limit, all with the same transaction id
// and total. With max_transfer 64 the first has room for 16 bytes and later ones for 44, so 100
// bytes go out as 16, 44 and 40.
std::vector<Bytes> BuildCommand(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t type,
                                const Bytes& info, uint32_t max_transfer) {
    // The floor of 64 keeps both rooms above zero. A smaller limit, such as 0, would make the
    // unsigned subtractions below wrap.
    const size_t limit = std::max<size_t>(max_transfer, 64);
    const size_t first_room = limit - kCommandFixed;
    const size_t later_room = limit - kFragmentHeader;
    size_t total = 1;
    if (info.size() > first_room) {
        // Rounds up: in the example above 84 bytes remain after the first fragment, and (84 + 43)
        // / 44 gives 2 more. Empty information still makes one fragment.
        total += (info.size() - first_room + later_room - 1) / later_room;
    }
    std::vector<Bytes> out;
    size_t pos = 0;
    for (size_t n = 0; n < total; ++n) {
        const size_t room = n == 0 ? first_room : later_room;
        const size_t take = std::min(room, info.size() - pos);
        Bytes b;
        Put32(b, kCommandMsg);
        // The length covers this fragment alone, headers included, while the information length
        // written further down covers the whole command.
        Put32(b, static_cast<uint32_t>((n == 0 ? kCommandFixed : kFragmentHeader) + take));
        Put32(b, tid);
        Put32(b, static_cast<uint32_t>(total));
        Put32(b, static_cast<uint32_t>(n));
        if (n == 0) {
            b.insert(b.end(), service.begin(), service.end());
            Put32(b, cid);
            Put32(b, type);
            Put32(b, static_cast<uint32_t>(info.size()));
        }
        b.insert(b.end(), info.begin() + static_cast<long>(pos),
                 info.begin() + static_cast<long>(pos + take));
        pos += take;
        out.push_back(std::move(b));
    }
    return out;
}

// Takes one transfer and returns a message once it is complete. An empty result with no problem
// set means that more fragments are expected. *error is reset on entry but *problem is not, so the
// caller has to clear it beforehand. Some failures carry code 0, so *error alone does not reveal
// them.
std::optional<Message> Reassembler::Take(const uint8_t* data, size_t length, std::string* problem,
                                         uint32_t* error, uint32_t* error_tid) {
    auto fail = [&](const char* what, uint32_t code, uint32_t tid) -> std::optional<Message> {
        *problem = what;
        *error = code;
        *error_tid = tid;
        return std::nullopt;
    };
    *error = 0;
    if (data == nullptr || length < kHeader) {
        return fail("transfer shorter than a message header", 0, 0);
    }
    Message m;
    m.type = Get32(data);
    const uint32_t message_length = Get32(data + 4);
    m.tid = Get32(data + 8);
    // Up to the fragment number check, a refused transfer or a status message leaves a half-built
    // message in place, and its next fragment can still complete it.
    if (message_length != length) {
        return fail("MessageLength differs from the transfer's length", kErrorLengthMismatch, m.tid);
    }
    switch (m.type) {
        case kOpenDone:
        case kCloseDone:
        case kFunctionErrorMsg:
            if (length != 16) {
                return fail("status message is not 16 bytes", kErrorLengthMismatch, m.tid);
            }
            m.status = Get32(data + 12);
            return m;
        case kCommandDone:
        case kIndicateStatusMsg:
            break;
        default:
            return fail("unknown message type", 0, m.tid);
    }

    if (length < kFragmentHeader) {
        return fail("fragment shorter than its header", kErrorLengthMismatch, m.tid);
    }
    const uint32_t total = Get32(data + 12);
    const uint32_t current = Get32(data + 16);
    // Fragments are numbered from 0, so with a total of 3 the valid numbers are 0, 1 and 2.
    if (total == 0 || current >= total) {
        partial_.reset();
        return fail("fragment numbers out of range", kErrorFragmentOutOfSequence, m.tid);
    }
    if (current == 0) {
        // The first fragment alone carries the service, command id and information length; later
        // ones have information right after the 20-byte header.
        const size_t fixed = m.type == kCommandDone ? kCommandDoneFixed : kIndicateFixed;
        if (length < fixed) {
            partial_.reset();
            return fail("first fragment shorter than its fixed part", kErrorLengthMismatch, m.tid);
        }
        m.service = GetUuid(data + 20);
        m.cid = Get32(data + 36);
        uint32_t info_length = 0;
        if (m.type == kCommandDone) {
            m.status = Get32(data + 40);
            info_length = Get32(data + 44);
        } else {
            info_length = Get32(data + 40);
        }
        const size_t here = length - fixed;
        // A single fragment must carry exactly the announced length, while the first of several
        // may carry less. The kMaxMessage limit bounds how much a partial message can collect.
        if (info_length > kMaxMessage || here > info_length || (total == 1 && here != info_length)) {
            partial_.reset();
            return fail("InformationBufferLength does not fit the message", kErrorLengthMismatch, m.tid);
        }
        m.info.assign(data + fixed, data + length);
        // The older message is dropped and mentioned in *problem, but the new one is still
        // accepted and *error stays 0.
        if (partial_) {
            *problem = "a new message began before the last one was complete";
            partial_.reset();
        }
        if (total == 1) {
            return m;
        }
        // Braced initializers are evaluated left to right, so the type and id are read before m is
        // moved away. The 1 is the next fragment number expected.
        partial_ = Partial{m.type, m.tid, total, 1, info_length, std::move(m)};
        return std::nullopt;
    }

    // One mismatch discards the collected part as well, so the message has to start again from
    // fragment 0.
    if (!partial_ || partial_->type != m.type || partial_->tid != m.tid || partial_->next != current ||
        partial_->total != total) {
        partial_.reset();
        return fail("fragment out of sequence", kErrorFragmentOutOfSequence, m.tid);
    }
    Message& whole = partial_->message;
    const size_t here = length - kFragmentHeader;
    // With 100 bytes announced and 60 collected, a fragment of 50 is refused before anything is
    // appended.
    if (whole.info.size() + here > partial_->info_length) {
        partial_.reset();
        return fail("fragments carry more than InformationBufferLength", kErrorLengthMismatch, m.tid);
    }
    whole.info.insert(whole.info.end(), data + kFragmentHeader, data + length);
    if (++partial_->next < total) {
        return std::nullopt;
    }
    if (whole.info.size() != partial_->info_length) {
        partial_.reset();
        return fail("fragments carry less than InformationBufferLength", kErrorLengthMismatch, m.tid);
    }
    // whole refers into partial_, so the message must be moved out before the reset destroys it.
    Message done = std::move(whole);
    partial_.reset();
    return done;
}

// Prints the bytes in stored order, without swapping the first groups. The text is 38 characters
// with the braces, and the buffer also has room for the terminating zero.
std::u16string UuidText(const Uuid& u) {
    char text[40];
    std::snprintf(text, sizeof(text),
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return std::u16string(text, text + 38);
}

// Accepts digits of either case, with both braces or with none, so what UuidText prints reads back
// to the same bytes.
std::optional<Uuid> ParseUuid(std::u16string_view text) {
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid u{};
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place) {
            if (text[i] != u'-') {
                return std::nullopt;
            }
            continue;
        }
        uint8_t v = 0;
        if (!HexValue(text[i], &v)) {
            return std::nullopt;
        }
        // n counts digits, two to a byte, high half first: A then 3 gives 0x0A and then 0xA3. Of
        // the 36 characters 4 are dashes, so 32 digits fill the 16 bytes exactly.
        u[n / 2] = static_cast<uint8_t>(u[n / 2] << 4 | v);
        ++n;
    }
    return u;
}

bool InfoReader::U32(size_t at, uint32_t* out) const {
    // Compares by subtraction, because at + 4 could wrap for a huge offset. The first test keeps
    // the subtraction itself from wrapping.
    if (at > length_ || length_ - at < 4) {
        return false;
    }
    *out = Get32(data_ + at);
    return true;
}

bool InfoReader::U64(size_t at, uint64_t* out) const {
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!U32(at, &lo) || !U32(at + 4, &hi)) {
        return false;
    }
    *out = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
}

// Reads an offset and a size and checks that they lie within the data; offsets count from the
// start of this reader's data. In 40 bytes, offset 32 with size 8 passes and with size 12 fails.
bool InfoReader::Pair(size_t at, size_t* offset, size_t* size) const {
    uint32_t off = 0;
    uint32_t len = 0;
    if (!U32(at, &off) || !U32(at + 4, &len)) {
        return false;
    }
    if (off > length_ || length_ - off < len) {
        return false;
    }
    *offset = off;
    *size = len;
    return true;
}

// The size is in bytes, so an odd one cannot be 16-bit text and is refused. Size 0 gives an empty
// string, and on failure *out is left as it was.
bool InfoReader::Text(size_t at, std::u16string* out) const {
    size_t off = 0;
    size_t len = 0;
    if (!Pair(at, &off, &len) || len % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < len; i += 2) {
        out->push_back(static_cast<char16_t>(data_[off + i] | data_[off + i + 1] << 8));
    }
    return true;
}

// Each text takes 8 bytes of offset and size here, hence the step from 4 to 12. On failure the
// fields read so far are already written, so *out counts only when the result is true.
bool ParseSubscriberReady(const Bytes& info, SubscriberReady* out) {
    const InfoReader r(info);
    return r.U32(0, &out->ready_state) && r.Text(4, &out->subscriber_id) && r.Text(12, &out->sim_icc_id);
}

// Works on a reader rather than a whole buffer, so the text offsets count from the start of the
// provider's own data.
bool ParseProvider(const InfoReader& r, Provider* out) {
    return r.Text(0, &out->id) && r.U32(8, &out->state) && r.Text(12, &out->name) &&
           r.U32(20, &out->cellular_class);
}

// The four bytes at 16 are not read. All three texts must be well formed, though they may be
// empty.
bool ParseRegistration(const Bytes& info, Registration* out) {
    const InfoReader r(info);
    return r.U32(0, &out->nw_error) && r.U32(4, &out->register_state) && r.U32(8, &out->register_mode) &&
           r.U32(12, &out->available_data_classes) && r.Text(20, &out->provider_id) &&
           r.Text(28, &out->provider_name) && r.Text(36, &out->roaming_text);
}

bool ParsePacketService(const Bytes& info, PacketService* out) {
    const InfoReader r(info);
    return r.U32(0, &out->nw_error) && r.U32(4, &out->state) && r.U32(8, &out->data_class);
}

bool ParseEmergencyMode(const Bytes& info, uint32_t* out) {
    return InfoReader(info).U32(0, out);
}

bool ParseDeviceServices(const Bytes& info, std::vector<ServiceElement>* out) {
    const InfoReader r(info);
    uint32_t count = 0;
    // The size test comes first so that the subtraction cannot wrap. Each entry takes 8 bytes
    // after the first 8, so 40 bytes allow a count of at most 4, which also bounds the loop.
    if (info.size() < 8 || !r.U32(0, &count) || count > (info.size() - 8) / 8) {
        return false;
    }
    out->clear();
    for (uint32_t i = 0; i < count; ++i) {
        size_t off = 0;
        size_t len = 0;
        // The entry's offset counts from the start of the whole buffer. 28 bytes are the fixed
        // part of an element, ending with its count of command ids at 24.
        if (!r.Pair(8 + 8 * i, &off, &len) || len < 28) {
            return false;
        }
        // From here on offsets are relative to the element, and reads cannot leave it.
        const InfoReader e = r.Sub(off, len);
        ServiceElement s;
        s.id = GetUuid(e.data());
        uint32_t cid_count = 0;
        // An element of 40 bytes has room for 3 ids. Dividing the space left, instead of
        // multiplying the count, avoids an overflow.
        if (!e.U32(16, &s.dss_payload) || !e.U32(24, &cid_count) || cid_count > (len - 28) / 4) {
            return false;
        }
        for (uint32_t c = 0; c < cid_count; ++c) {
            uint32_t cid = 0;
            (void)e.U32(28 + 4 * c, &cid);  // inside the element, checked above
            s.cids.push_back(cid);
        }
        out->push_back(std::move(s));
    }
    return true;
}

// Bytes 12 to 31 are skipped, and a buffer shorter than 36 bytes fails at the last read.
bool ParseConnect(const Bytes& info, Connect* out) {
    const InfoReader r(info);
    return r.U32(0, &out->session_id) && r.U32(4, &out->activation_state) &&
           r.U32(8, &out->voice_call_state) && r.U32(32, &out->nw_error);
}

}  // namespace plat::mbn::mbim
