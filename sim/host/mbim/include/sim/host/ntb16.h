// The host's NCM 16-bit transfer blocks (NTB16) as the MBIM class driver reads them from bulk IN and
// writes them for bulk OUT, and the device's NTB parameters (GET_NTB_PARAMETERS). MBIM flavour: IP
// datagrams listed by NDP16s signed "IPS" plus the session number; NDP16s of other signatures are
// skipped. Plain functions over byte buffers; everything read from the device is checked against
// the block's own length before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sim::host::ntb {

constexpr uint32_t kNthSignature = 0x484D434E;  // "NCMH"
constexpr uint32_t kIpsSignature = 0x00535049;  // "IPS" + session number in the high byte
constexpr size_t kNthSize = 12;
constexpr size_t kNdpMinSize = 16;
constexpr size_t kMaxBlock = 0xFFFF;

// The NCM NTB parameter structure, 28 bytes.
struct Parameters {
    uint16_t formats = 0;  // bmNtbFormatsSupported: bit 0 NTB16, bit 1 NTB32
    uint32_t inMaxSize = 0;
    uint16_t inDivisor = 0, inRemainder = 0, inAlignment = 0;
    uint32_t outMaxSize = 0;
    uint16_t outDivisor = 0, outRemainder = 0, outAlignment = 0;
    uint16_t outMaxDatagrams = 0;  // 0: no limit
};
// Reads and checks the structure; false with `why` naming the field when it is unusable.
bool ParseParameters(const uint8_t* data, size_t length, Parameters* out, std::string* why);

struct Datagram {
    uint8_t session;
    const uint8_t* data;  // inside the block
    size_t length;
};

// Checks a whole block received from the device and lists its IP datagrams. False with `why` set
// (and nothing listed) when any part of it is wrong. `skippedNdps` counts NDP16s of other signatures.
bool ParseBlock(const uint8_t* block, size_t length, size_t maxSize, std::vector<Datagram>* out,
                uint64_t* skippedNdps, std::string* why);

struct Packet {
    uint8_t session = 0;
    std::vector<uint8_t> bytes;
};

struct OutFormat {
    size_t maxSize;         // dwNtbOutMaxSize, at most 65535
    uint16_t maxDatagrams;  // wNtbOutMaxDatagrams; 0: no limit
    uint16_t divisor, remainder, alignment;
};

// Builds one block from the packets at the front of `queue` (of the first one's session) as long as
// they fit: NTH16, the NDP16 at the NDP alignment right after it, then the datagrams at the payload
// alignment. Returns how many packets it took; 0 when the first alone does not fit (`block` empty).
size_t BuildBlock(const OutFormat& format, uint16_t sequence, const std::deque<Packet>& queue,
                  std::vector<uint8_t>* block);

}  // namespace sim::host::ntb
