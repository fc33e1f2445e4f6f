// The module's NTB16 reader and writer (NCM 1.0, 16-bit transfer blocks, MBIM IP sessions). Plain
// functions over byte buffers; nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::ncm {

struct BlockDatagram {
    uint8_t session;
    const uint8_t* data;  // inside the block
    uint16_t length;
};

struct OutLimits {
    uint32_t maxSize;       // dwNtbOutMaxSize
    uint16_t maxDatagrams;  // wNtbOutMaxDatagrams; 0: no limit
};

// Checks the whole block and lists its IP datagrams. False with `why` set when anything in it is
// wrong; then `out` holds nothing. `ignoredNdps` counts the NDP16s of another signature.
bool ParseBlock(const uint8_t* block, size_t length, const OutLimits& limits, std::vector<BlockDatagram>* out,
                uint64_t* ignoredNdps, std::string* why);

struct InLayout {
    uint32_t maxSize;  // the host's input size
    uint16_t maxDatagrams;
    uint16_t divisor;
    uint16_t remainder;
    uint16_t ndpAlignment;
};

// Lays out one IN block: the NTH16, the datagrams each at its payload alignment, then one NDP16 of
// session `session` at the NDP alignment.
class BlockWriter {
  public:
    BlockWriter(const InLayout& layout, uint8_t session);
    // Whether a datagram of `length` bytes still fits (it may not fit even an empty block).
    bool Fits(size_t length) const;
    bool Empty() const { return entries_.empty(); }
    uint8_t Session() const { return session_; }
    void Add(const uint8_t* data, size_t length);
    std::vector<uint8_t> Finish(uint16_t sequence);

  private:
    size_t SizeWith(size_t extraEntries, size_t payloadEnd) const;
    size_t PayloadStart(size_t offset) const;

    InLayout layout_;
    uint8_t session_;
    std::vector<uint8_t> bytes_;  // NTH16 room and the datagrams laid out so far
    std::vector<std::pair<uint16_t, uint16_t>> entries_;
};

}  // namespace sim::ncm
