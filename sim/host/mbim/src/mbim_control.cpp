// Fragmentation and reassembly of MBIM control messages (see mbim_control.h).
#include "sim/host/mbim_control.h"

#include <algorithm>
#include <cstring>

namespace sim::host::mbimctl {

namespace {

// Where InformationBufferLength sits in a fragmentable message; 0 for a type that is never fragmented.
size_t InfoLengthOffset(uint32_t type) {
    // The offset is that of the length field itself, so offset + 4 is the size of the fixed part:
    // 48 bytes for a command or its answer, 44 for an indication. Fragment, FragmentResponse and
    // Take all rely on that sum.
    switch (type) {
        case kCommandMsg:
        case kCommandDone:
            return 44;
        case kIndicateStatusMsg:
            return 40;
        default:
            // Take reads 0 as "hand the transfer on as it is", so a new fragmentable type needs
            // its own case above.
            return 0;
    }
}

}  // namespace

// Put together byte by byte, so `p` needs no alignment and the host's byte order does not matter:
// 78 56 34 12 gives 0x12345678. The caller makes sure that four bytes are there.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

namespace {

// Cuts `message` (checked by the caller: MessageLength is its length, longer than maxTransfer, of a
// fragmentable type) into fragments of at most maxTransfer bytes; the fixed part stays in the first.
bool CutIntoFragments(const uint8_t* message, size_t length, size_t maxTransfer,
                      std::vector<std::vector<uint8_t>>* out, std::string* why) {
    // Without this the subtraction below would wrap or the division would be by zero. Fragment
    // already rules such a limit out in its mayCut, so the refusal serves FragmentResponse.
    if (maxTransfer <= kFragmentedHeaderSize) {
        *why = "a transfer size of " + std::to_string(maxTransfer) + " bytes leaves no room for fragments";
        return false;
    }
    // A whole message carries a fragment count of 1 and an index of 0, which is also what Take
    // writes into a message it has put together.
    if (Le32(message + 12) != 1 || Le32(message + 16) != 0) {
        *why = "the message is already a fragment";
        return false;
    }
    // Each fragment repeats the fragment header, so only the rest of a transfer carries payload.
    // With the 20-byte header, 148 bytes cut for transfers of 64 give a chunk of 44 and a payload
    // of 128, hence (128 + 43) / 44 = 3 fragments of 64, 64 and 60 bytes.
    const size_t chunk = maxTransfer - kFragmentedHeaderSize;
    const size_t payload = length - kFragmentedHeaderSize;
    const uint32_t total = static_cast<uint32_t>((payload + chunk - 1) / chunk);
    for (uint32_t i = 0; i < total; ++i) {
        const size_t at = kFragmentedHeaderSize + size_t(i) * chunk;
        // The last fragment takes what is left: in the example it starts at 20 + 2 * 44 = 108 and
        // carries 40 bytes.
        const size_t piece = std::min(chunk, length - at);
        std::vector<uint8_t> f(kFragmentedHeaderSize + piece);
        std::memcpy(f.data(), message, kHeaderSize);
        // The copied header brings the type and the transaction id, which all fragments share;
        // MessageLength must become the fragment's own size, as Take compares it with the
        // transfer.
        PutLe32(&f[4], static_cast<uint32_t>(f.size()));
        PutLe32(&f[12], total);
        PutLe32(&f[16], i);
        std::memcpy(&f[kFragmentedHeaderSize], message + at, piece);
        out->push_back(std::move(f));
    }
    return true;
}

// Splits a whole message (MessageLength is its length) for transfers of at most maxTransfer bytes: as
// it is when it fits one, otherwise cut into fragments when `mayCut` allows it for the message's type;
// the refusal names the limit and the kind of message that may be cut.
template <typename MayCut>
bool FragmentWhole(const uint8_t* message, size_t length, size_t maxTransfer,
                   std::vector<std::vector<uint8_t>>* out, std::string* why, MayCut mayCut, const char* limit,
                   const char* kind) {
    // Cleared before any check, so a refusal leaves `out` empty.
    out->clear();
    if (length < kHeaderSize || Le32(message + 4) != length) {
        *why = "message shorter than its header or MessageLength not its length";
        return false;
    }
    // What fits is passed on whatever its type, even if it is itself a fragment; the type and the
    // fragment fields matter only to a message that has to be cut.
    if (length <= maxTransfer) {
        out->emplace_back(message, message + length);
        return true;
    }
    if (!mayCut(Le32(message))) {
        *why = "a message of " + std::to_string(length) + " bytes exceeds " + limit + " " +
               std::to_string(maxTransfer) + " and is not " + kind + " that may be fragmented";
        return false;
    }
    return CutIntoFragments(message, length, maxTransfer, out, why);
}

}  // namespace

bool Fragment(const uint8_t* message, size_t length, size_t maxTransfer,
              std::vector<std::vector<uint8_t>>* out, std::string* why) {
    // 48 is the fixed part of a command, up to and including InformationBufferLength.
    auto mayCut = [&](uint32_t type) {
        return type == kCommandMsg && length >= 48 && maxTransfer > kFragmentedHeaderSize;
    };
    return FragmentWhole(message, length, maxTransfer, out, why, mayCut, "wMaxControlMessage", "a command");
}

bool FragmentResponse(const uint8_t* message, size_t length, size_t maxTransfer,
                      std::vector<std::vector<uint8_t>>* out, std::string* why) {
    auto mayCut = [&](uint32_t type) {
        // The type is tested first, so InfoLengthOffset is not asked here about a type for which
        // it returns 0.
        return (type == kCommandDone || type == kIndicateStatusMsg) && length >= InfoLengthOffset(type) + 4;
    };
    return FragmentWhole(message, length, maxTransfer, out, why, mayCut, "the transfer size", "an answer");
}

// Takes one transfer at a time. An empty result with `error` untouched means that more fragments
// are due. A message and an error can also come from the same call, so the caller has to look at
// both, and has to pass a fresh Error, since success does not clear it.
std::optional<std::vector<uint8_t>> Reassembler::Take(const uint8_t* data, size_t length, Error* error) {
    // Every refusal made through here also gives up the message being assembled; its remaining
    // fragments are then refused as out of sequence until a first fragment arrives.
    auto fail = [&](const std::string& why, uint32_t tid, uint32_t code) {
        *error = Error{why, tid, code};
        partial_.reset();
        return std::nullopt;
    };
    if (length < kHeaderSize) {
        return fail("transfer of " + std::to_string(length) + " bytes is shorter than a message header", 0,
                    kErrorLengthMismatch);
    }
    const uint32_t type = Le32(data);
    const uint32_t tid = Le32(data + 8);
    if (Le32(data + 4) != length) {
        return fail("MessageLength " + std::to_string(Le32(data + 4)) + " in a transfer of " +
                        std::to_string(length) + " bytes",
                    tid, kErrorLengthMismatch);
    }
    const size_t infoAt = InfoLengthOffset(type);
    // This return leaves partial_ alone, so an unfragmented type may arrive between two fragments
    // of another message.
    if (infoAt == 0) {
        return std::vector<uint8_t>(data, data + length);  // never fragmented
    }
    if (length < kFragmentedHeaderSize) {
        return fail("fragment shorter than its fragment header", tid, kErrorLengthMismatch);
    }
    const uint32_t total = Le32(data + 12);
    const uint32_t current = Le32(data + 16);
    if (total == 0 || current >= total) {
        return fail("fragment " + std::to_string(current) + " of " + std::to_string(total), tid,
                    kErrorFragmentOutOfSequence);
    }
    if (current == 0) {
        // The interrupted message is reported, but the new fragment is still processed; if it is
        // complete in itself, this call returns it along with the error.
        if (partial_) {
            *error = Error{"message " + std::to_string(partial_->tid) + " left incomplete by a new one",
                           partial_->tid, kErrorFragmentOutOfSequence};
            partial_.reset();
        }
        if (length < infoAt + 4) {
            return fail("first fragment shorter than the message's fixed part", tid, kErrorLengthMismatch);
        }
        // The size the whole message must reach: a command with an InformationBufferLength of 100
        // makes 44 + 4 + 100 = 148 bytes. Checking it against maxMessage_ here keeps the reserve
        // below within bounds.
        const size_t whole = infoAt + 4 + size_t(Le32(data + infoAt));
        if (whole > maxMessage_ || length > whole) {
            return fail("InformationBufferLength " + std::to_string(Le32(data + infoAt)) +
                            " with a fragment of " + std::to_string(length) + " bytes",
                        tid, kErrorLengthMismatch);
        }
        // The first fragment is kept with its headers, as the start of the finished message;
        // `next` is 1 because index 0 has been taken.
        partial_ = Partial{type, tid, total, 1, std::vector<uint8_t>(data, data + length)};
        partial_->message.reserve(whole);
    } else {
        // A repeated fragment fails here too, because `next` has already moved past its index.
        if (!partial_ || partial_->type != type || partial_->tid != tid || partial_->next != current ||
            partial_->total != total) {
            return fail("fragment " + std::to_string(current) + " of " + std::to_string(total) +
                            " of message " + std::to_string(tid) + " out of sequence",
                        tid, kErrorFragmentOutOfSequence);
        }
        // Only the first fragment holds InformationBufferLength, so it is read from the stored
        // bytes and not from `data`.
        const size_t whole = infoAt + 4 + size_t(Le32(partial_->message.data() + infoAt));
        if (partial_->message.size() + (length - kFragmentedHeaderSize) > whole) {
            return fail("fragments carry more than InformationBufferLength", tid, kErrorLengthMismatch);
        }
        partial_->message.insert(partial_->message.end(), data + kFragmentedHeaderSize, data + length);
        ++partial_->next;
    }
    if (partial_->next < partial_->total) {
        return std::nullopt;
    }
    // Moved out and reset before the last check, so the next message starts afresh whether this
    // one passes or not.
    std::vector<uint8_t> message = std::move(partial_->message);
    partial_.reset();
    if (message.size() != infoAt + 4 + size_t(Le32(message.data() + infoAt))) {
        *error = Error{"fragments carry less than InformationBufferLength", tid, kErrorLengthMismatch};
        return std::nullopt;
    }
    // The headers still describe the first fragment. They are rewritten to those of an
    // unfragmented message: in the example MessageLength goes from 64 to 148.
    PutLe32(&message[4], static_cast<uint32_t>(message.size()));
    PutLe32(&message[12], 1);
    PutLe32(&message[16], 0);
    return message;
}

}  // namespace sim::host::mbimctl
