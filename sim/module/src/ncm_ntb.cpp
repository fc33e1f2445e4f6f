// NTB16 blocks as the module reads them from the host and writes them for the host. A block from the
// host is checked whole before any datagram of it is used: every offset and length is measured
// against wBlockLength, which itself lies within the bytes received.
#include "ncm_ntb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/module/ncm_function.h"

namespace sim::ncm {

namespace {

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

size_t AlignUp(size_t offset, size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

bool Fail(std::string* why, const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    *why = text;
    return false;
}

}  // namespace

bool ParseBlock(const uint8_t* block, size_t length, const OutLimits& limits, std::vector<BlockDatagram>* out,
                uint64_t* ignoredNdps, std::string* why) {
    out->clear();
    if (length < kNth16Size) {
        return Fail(why, "block of %u bytes is shorter than an NTH16", unsigned(length));
    }
    if (length > limits.maxSize) {
        return Fail(why, "transfer of %u bytes exceeds dwNtbOutMaxSize %u", unsigned(length), limits.maxSize);
    }
    const uint32_t signature = Le32(block);
    const uint16_t headerLength = Le16(block + 4);
    const uint16_t blockLength = Le16(block + 8);
    uint16_t ndp = Le16(block + 10);
    if (signature != kNth16Signature) {
        return Fail(why, "NTH16 signature 0x%08x", signature);
    }
    if (headerLength != kNth16Size) {
        return Fail(why, "NTH16 wHeaderLength %u", headerLength);
    }
    if (blockLength < kNth16Size + kNdp16MinSize || blockLength > length) {
        return Fail(why, "wBlockLength %u with %u bytes received", blockLength, unsigned(length));
    }
    // Each NDP16 takes at least 16 bytes of its own, so a longer chain can only be a loop.
    const unsigned maxNdps = (blockLength - kNth16Size) / kNdp16MinSize;
    unsigned ndps = 0;
    uint64_t ignored = 0;
    std::vector<BlockDatagram> found;
    do {
        if (++ndps > maxNdps) {
            return Fail(why, "NDP16 chain longer than the block can hold (a loop)");
        }
        if (ndp < kNth16Size || ndp % 4 != 0 || ndp + kNdp16HeaderSize > blockLength) {
            return Fail(why, "NDP16 index %u in a block of %u bytes", ndp, blockLength);
        }
        const uint8_t* p = block + ndp;
        const uint32_t ndpSignature = Le32(p);
        const uint16_t ndpLength = Le16(p + 4);
        const uint16_t next = Le16(p + 6);
        if (ndpLength < kNdp16MinSize || ndpLength % 4 != 0 || ndp + ndpLength > blockLength) {
            return Fail(why, "NDP16 at %u has wLength %u in a block of %u bytes", ndp, ndpLength,
                        blockLength);
        }
        if ((ndpSignature & 0x00FFFFFF) != kIpsSignature) {
            ++ignored;
        } else {
            bool terminated = false;
            for (unsigned at = kNdp16HeaderSize; at + 4 <= ndpLength; at += 4) {
                const uint16_t index = Le16(p + at);
                const uint16_t size = Le16(p + at + 2);
                if (index == 0 && size == 0) {
                    terminated = true;
                    break;
                }
                if (index < kNth16Size || size == 0 || uint32_t(index) + size > blockLength) {
                    return Fail(why, "datagram pointer at %u: index %u length %u", ndp + at, index, size);
                }
                if (limits.maxDatagrams != 0 && found.size() >= limits.maxDatagrams) {
                    return Fail(why, "more than wNtbOutMaxDatagrams %u datagrams", limits.maxDatagrams);
                }
                found.push_back(BlockDatagram{static_cast<uint8_t>(ndpSignature >> 24), block + index, size});
            }
            if (!terminated) {
                return Fail(why, "NDP16 at %u has no null datagram pointer", ndp);
            }
        }
        ndp = next;
    } while (ndp != 0);
    *out = std::move(found);
    *ignoredNdps += ignored;
    return true;
}

BlockWriter::BlockWriter(const InLayout& layout, uint8_t session)
    : layout_(layout), session_(session), bytes_(kNth16Size, 0) {
    layout_.maxSize = std::min<uint32_t>(layout_.maxSize, kNtb16MaxSize);
}

size_t BlockWriter::PayloadStart(size_t offset) const {
    const size_t rest = offset % layout_.divisor;
    return offset + (layout_.remainder + layout_.divisor - rest) % layout_.divisor;
}

size_t BlockWriter::SizeWith(size_t extraEntries, size_t payloadEnd) const {
    return AlignUp(payloadEnd, layout_.ndpAlignment) + kNdp16HeaderSize +
           4 * (entries_.size() + extraEntries + 1);
}

bool BlockWriter::Fits(size_t length) const {
    if (layout_.maxDatagrams != 0 && entries_.size() >= layout_.maxDatagrams) {
        return false;
    }
    return length > 0 && SizeWith(1, PayloadStart(bytes_.size()) + length) <= layout_.maxSize;
}

void BlockWriter::Add(const uint8_t* data, size_t length) {
    const size_t at = PayloadStart(bytes_.size());
    bytes_.resize(at, 0);
    bytes_.insert(bytes_.end(), data, data + length);
    entries_.emplace_back(static_cast<uint16_t>(at), static_cast<uint16_t>(length));
}

std::vector<uint8_t> BlockWriter::Finish(uint16_t sequence) {
    const size_t ndp = AlignUp(bytes_.size(), layout_.ndpAlignment);
    const size_t ndpLength = kNdp16HeaderSize + 4 * (entries_.size() + 1);
    std::vector<uint8_t> block = std::move(bytes_);
    block.resize(ndp + ndpLength, 0);
    uint8_t* p = block.data() + ndp;
    PutLe32(p, kIpsSignature | uint32_t(session_) << 24);
    PutLe16(p + 4, static_cast<uint16_t>(ndpLength));
    PutLe16(p + 6, 0);
    for (size_t i = 0; i < entries_.size(); ++i) {
        PutLe16(p + 8 + 4 * i, entries_[i].first);
        PutLe16(p + 10 + 4 * i, entries_[i].second);
    }
    PutLe32(block.data(), kNth16Signature);
    PutLe16(block.data() + 4, kNth16Size);
    PutLe16(block.data() + 6, sequence);
    PutLe16(block.data() + 8, static_cast<uint16_t>(block.size()));
    PutLe16(block.data() + 10, static_cast<uint16_t>(ndp));
    entries_.clear();
    bytes_.assign(kNth16Size, 0);
    return block;
}

}  // namespace sim::ncm
