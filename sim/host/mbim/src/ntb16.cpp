// NTB16 blocks and NTB parameters on the host side (see ntb16.h).
#include "sim/host/ntb16.h"

#include <cstdio>
#include <cstring>

namespace sim::host::ntb {

namespace {

// NTB fields are little-endian: the bytes 0x1C 0x00 read as 28. The caller must have checked that
// both bytes are there.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return Get16(p) | uint32_t(Get16(p + 2)) << 16;
}
// Stores the low 16 bits and drops the rest, so a size or offset passed here has to fit in 16
// bits.
void Set16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Set32(uint8_t* p, uint32_t v) {
    Set16(p, v & 0xFFFF);
    Set16(p + 2, v >> 16);
}
// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero needs its own
// test, since it would pass the second one.
bool PowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
// Rounds up with a mask, which works only for a power of two: Align(13, 4) is 16 & ~3, so 16.
size_t Align(size_t offset, size_t alignment) {
    return (offset + alignment - 1) & ~(alignment - 1);
}
// Gives the first position at or after offset that leaves remainder when divided by divisor. For
// offset 33, divisor 4 and remainder 2 it adds (2 + 4 - 1) % 4 = 1, giving 34. The divisor must
// not be zero.
size_t AlignPayload(size_t offset, size_t divisor, size_t remainder) {
    return offset + (remainder + divisor - offset % divisor) % divisor;
}
// Returns false so that a parser can report and fail in one statement. The arguments are size_t,
// so formats must use %zu or %zx; text beyond 159 characters is cut, and why must not be null.
bool Bad(std::string* why, const char* format, size_t a = 0, size_t b = 0, size_t c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    *why = text;
    return false;
}

}  // namespace

// Fills a local copy and stores it at the end, so *out keeps its old value on failure. The
// divisor, remainder and alignment for input are recorded unchecked; ParseBlock takes each
// datagram's position from its pointer and does not need them.
bool ParseParameters(const uint8_t* d, size_t length, Parameters* out, std::string* why) {
    if (length < 28 || Get16(d) != 28) {
        return Bad(why, "NTB parameters of %zu bytes, wLength %zu (28 expected)", length,
                   length >= 2 ? Get16(d) : 0);
    }
    Parameters p;
    p.formats = Get16(d + 2);
    p.inMaxSize = Get32(d + 4);
    p.inDivisor = Get16(d + 8);
    p.inRemainder = Get16(d + 10);
    p.inAlignment = Get16(d + 12);
    p.outMaxSize = Get32(d + 16);
    p.outDivisor = Get16(d + 20);
    p.outRemainder = Get16(d + 22);
    p.outAlignment = Get16(d + 24);
    p.outMaxDatagrams = Get16(d + 26);
    if (!(p.formats & 1)) {
        return Bad(why, "bmNtbFormatsSupported 0x%zx lacks NTB16", p.formats);
    }
    if (p.inMaxSize < kNthSize + kNdpMinSize) {
        return Bad(why, "dwNtbInMaxSize %zu", p.inMaxSize);
    }
    // The last 4 bytes leave room for payload: an NDP16 with one datagram pointer and the null one
    // already takes 8 + 2 * 4 = 16 bytes.
    if (p.outMaxSize < kNthSize + kNdpMinSize + 4) {
        return Bad(why, "dwNtbOutMaxSize %zu", p.outMaxSize);
    }
    // Zero fails PowerOfTwo, which keeps it out of later modulo steps. The remainder must be below
    // the divisor, as no offset leaves 4 when divided by 4.
    if (!PowerOfTwo(p.outDivisor) || p.outRemainder >= p.outDivisor) {
        return Bad(why, "wNdpOutDivisor %zu with wNdpOutPayloadRemainder %zu", p.outDivisor, p.outRemainder);
    }
    if (!PowerOfTwo(p.outAlignment) || p.outAlignment < 4) {
        return Bad(why, "wNdpOutAlignment %zu", p.outAlignment);
    }
    *out = p;
    return true;
}

// Either the whole block is accepted or *out stays empty and *skippedNdps unchanged. The datagrams
// point into b and copy nothing, so the received buffer must outlive the list. *skippedNdps is
// added to, not set, so it can run over many blocks.
bool ParseBlock(const uint8_t* b, size_t length, size_t maxSize, std::vector<Datagram>* out,
                uint64_t* skippedNdps, std::string* why) {
    out->clear();
    if (length < kNthSize) {
        return Bad(why, "%zu bytes are no NTH16", length);
    }
    if (Get32(b) != kNthSignature || Get16(b + 4) != kNthSize) {
        return Bad(why, "NTH16 dwSignature 0x%08zx wHeaderLength %zu", Get32(b), Get16(b + 4));
    }
    // The block may be shorter than what was received; bytes after it are ignored. From here on
    // every bound is blockLength, not length.
    const size_t blockLength = Get16(b + 8);
    if (blockLength > length || blockLength > maxSize || blockLength < kNthSize + kNdpMinSize) {
        return Bad(why, "NTH16 wBlockLength %zu (received %zu, input size %zu)", blockLength, length,
                   maxSize);
    }
    std::vector<Datagram> list;
    uint64_t skipped = 0;
    size_t ndps = 0;
    // Distinct NDP16s take 16 bytes each at least: more of them than that means the chain loops.
    const size_t maxNdps = (blockLength - kNthSize) / kNdpMinSize;
    // Each NDP16 names the next by offset, forwards or backwards, and 0 ends the chain. With 48
    // bytes after the NTH16 at most 3 are followed.
    for (size_t ndp = Get16(b + 10); ndp != 0;) {
        if (++ndps > maxNdps) {
            return Bad(why, "NDP16 chain of more than %zu entries loops", maxNdps);
        }
        // This must pass before the fields at n are read. The values come from 16-bit fields, so
        // the sums cannot wrap in size_t.
        if (ndp % 4 != 0 || ndp < kNthSize || ndp + kNdpMinSize > blockLength) {
            return Bad(why, "NDP16 at %zu outside the block of %zu bytes or unaligned", ndp, blockLength);
        }
        const uint8_t* n = b + ndp;
        const size_t ndpLength = Get16(n + 4);
        if (ndpLength < kNdpMinSize || ndpLength % 4 != 0 || ndp + ndpLength > blockLength) {
            return Bad(why, "NDP16 at %zu with wLength %zu", ndp, ndpLength);
        }
        const uint32_t signature = Get32(n);
        // The low three bytes mark an IP stream and the top byte is the session, so 0x05 there
        // yields datagrams of session 5.
        if ((signature & 0x00FFFFFF) == kIpsSignature) {
            size_t at = 8;
            for (;; at += 4) {
                if (at + 4 > ndpLength) {
                    return Bad(why, "NDP16 at %zu ends without a null datagram pointer", ndp);
                }
                const size_t index = Get16(n + at);
                const size_t size = Get16(n + at + 2);
                // Both halves must be zero to end the list; a zero index with a size, or a size of
                // zero with an index, is refused below. Entries after the null pointer are not
                // read.
                if (index == 0 && size == 0) {
                    break;
                }
                if (index < kNthSize || size == 0 || index + size > blockLength) {
                    return Bad(why, "datagram pointer %zu:%zu of the NDP16 at %zu", index, size, ndp);
                }
                list.push_back(Datagram{static_cast<uint8_t>(signature >> 24), b + index, size});
            }
        } else {
            // An NDP16 of another kind is passed over, but its link to the next one is still
            // followed.
            ++skipped;
        }
        ndp = Get16(n + 6);
    }
    *out = std::move(list);
    *skippedNdps += skipped;
    return true;
}

// Packs packets from the front of the queue and returns how many, leaving the queue as it is: the
// caller must remove them. Zero means an empty queue or a first packet that cannot be sent in this
// format, and calling again with the same queue gives zero again.
size_t BuildBlock(const OutFormat& f, uint16_t sequence, const std::deque<Packet>& queue,
                  std::vector<uint8_t>* block) {
    block->clear();
    if (queue.empty()) {
        return 0;
    }
    const size_t maxSize = std::min(f.maxSize, kMaxBlock);
    const size_t ndp = Align(kNthSize, f.alignment);
    const uint8_t session = queue.front().session;
    // Size of a block of the first `count` packets (the NDP16 grows with each one).
    auto sizeOf = [&](size_t count) {
        size_t at = ndp + 8 + 4 * (count + 1);
        for (size_t i = 0; i < count; ++i) {
            at = AlignPayload(at, f.divisor, f.remainder) + queue[i].bytes.size();
        }
        return at;
    };
    size_t count = 0;
    // The size test comes first because the later ones index the queue. A packet of another
    // session ends the block, as one NDP16 carries one session; taking later packets past it would
    // reorder the queue. A maxDatagrams of 0 sets no limit.
    while (count < queue.size() && (f.maxDatagrams == 0 || count < f.maxDatagrams) &&
           queue[count].session == session && !queue[count].bytes.empty() &&
           queue[count].bytes.size() <= kMaxBlock && sizeOf(count + 1) <= maxSize) {
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    const size_t ndpLength = 8 + 4 * (count + 1);
    // The zero fill also supplies the padding and the null pointer after the last entry, neither
    // of which is written below.
    block->assign(sizeOf(count), 0);
    uint8_t* p = block->data();
    Set32(p, kNthSignature);
    Set16(p + 4, kNthSize);
    Set16(p + 6, sequence);
    Set16(p + 8, block->size());
    Set16(p + 10, ndp);
    Set32(p + ndp, kIpsSignature | uint32_t(session) << 24);
    Set16(p + ndp + 4, ndpLength);
    Set16(p + ndp + 6, 0);
    // These steps must match sizeOf exactly, since the block was sized by it and memcpy has no
    // check of its own.
    size_t at = ndp + ndpLength;
    for (size_t i = 0; i < count; ++i) {
        at = AlignPayload(at, f.divisor, f.remainder);
        Set16(p + ndp + 8 + 4 * i, at);
        Set16(p + ndp + 10 + 4 * i, queue[i].bytes.size());
        std::memcpy(p + at, queue[i].bytes.data(), queue[i].bytes.size());
        at += queue[i].bytes.size();
    }
    return count;
}

}  // namespace sim::host::ntb
