// The WWAN adapter's test packets (see wwan_packets.h).
#include "sim/host/wwan_packets.h"

#include <algorithm>

#include "plat/clock.h"

namespace sim::host {

namespace {

// Both addresses come from ranges reserved for documentation, so they belong to no real host.
constexpr uint8_t kPc[4] = {192, 0, 2, 1};
constexpr uint8_t kNetwork[4] = {198, 51, 100, 1};
constexpr uint16_t kPort = 5001;

// RFC 1071: the ones' complement of the ones' complement sum of 16-bit words.
uint16_t Checksum(uint32_t start, const uint8_t* data, size_t length) {
    uint64_t sum = start;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        sum += (uint32_t(data[i]) << 8) + data[i + 1];
    }
    if (i < length) {
        // An odd last byte counts as the high half of a word padded with zero.
        sum += uint32_t(data[i]) << 8;
    }
    // One fold may not be enough: 0x1FFFF becomes 0x10000, and only the second pass gives 1.
    while (sum > 0xFFFF) {
        sum = (sum >> 16) + (sum & 0xFFFF);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// Adds the two IP addresses, the protocol number 17 and the UDP length. The sum is left unfolded,
// to be passed to Checksum as its start.
uint32_t PseudoHeader(const uint8_t* ip, size_t udpLength) {
    uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2) {
        sum += (uint32_t(ip[i]) << 8) + ip[i + 1];
    }
    return sum + 17 + static_cast<uint32_t>(udpLength);
}

void Put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

size_t Get16(const uint8_t* p) {
    return size_t(p[0]) << 8 | p[1];
}

}  // namespace

// The size is clamped to what the headers need and what the 16-bit length field can hold. The new
// vector is all zeros, which both checksum fields must be while they are computed.
std::vector<uint8_t> WwanTestPacket(uint32_t sequence, size_t size) {
    size = std::clamp<size_t>(size, kWwanTestHeader, 0xFFFF);
    std::vector<uint8_t> p(size);
    uint8_t* ip = p.data();
    ip[0] = 0x45;
    Put16(ip + 2, size);
    Put16(ip + 4, sequence & 0xFFFF);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 17;
    std::copy(kPc, kPc + 4, ip + 12);
    std::copy(kNetwork, kNetwork + 4, ip + 16);
    // Has to follow every other IP header field, since a later change would make the sum wrong.
    Put16(ip + 10, Checksum(0, ip, 20));
    uint8_t* udp = ip + 20;
    Put16(udp, kPort);
    Put16(udp + 2, kPort);
    Put16(udp + 4, size - 20);
    for (int i = 0; i < 4; ++i) {
        udp[8 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
    }
    // The filler depends on sequence and position: for sequence 7 the byte at i = 4 is 11.
    for (size_t i = 4; 28 + i < size; ++i) {
        udp[8 + i] = static_cast<uint8_t>(sequence + i);
    }
    uint16_t sum = Checksum(PseudoHeader(ip, size - 20), udp, size - 20);
    // In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as 0xFFFF, which
    // counts the same in ones' complement.
    Put16(udp + 6, sum == 0 ? 0xFFFF : sum);
    return p;
}

void WwanPacketSink::Take(uint8_t, const uint8_t* p, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length is tested first, so that the reads after it stay inside the packet.
    if (length < kWwanTestHeader || p[0] != 0x45 || Get16(p + 2) != length || p[9] != 17 ||
        Get16(p + 24) != length - 20) {
        ++stats_.malformed;
        return;
    }
    // Data summed together with its own correct checksum gives 0. A UDP field of zero is refused,
    // as WwanTestPacket never sends one.
    if (Checksum(0, p, 20) != 0 || Get16(p + 26) == 0 ||
        Checksum(PseudoHeader(p, length - 20), p + 20, length - 20) != 0) {
        ++stats_.badChecksum;
        return;
    }
    const uint64_t seq = uint64_t(p[28]) << 24 | uint64_t(p[29]) << 16 | uint64_t(p[30]) << 8 | p[31];
    // With nextSequence 5, packet 8 adds 3 to lost and makes it 9. If 6 comes later it counts as
    // out of order and received, but lost stays 3; a duplicate is treated the same way.
    if (seq < stats_.nextSequence) {
        ++stats_.outOfOrder;
    } else {
        stats_.lost += seq - stats_.nextSequence;
        stats_.nextSequence = seq + 1;
    }
    ++stats_.received;
    stats_.bytes += length;
    cv_.notify_all();
}

WwanSinkStats WwanPacketSink::Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void WwanPacketSink::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = {};
}

bool WwanPacketSink::WaitForReceived(uint64_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is fixed once, so wakeups for other packets do not extend the wait.
    const int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    return plat::clock::WaitUntil(cv_, lock, deadline, [&] { return stats_.received >= count; });
}

}  // namespace sim::host
