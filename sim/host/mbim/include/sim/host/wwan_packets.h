// Test traffic of the WWAN adapter, for the runner and the benchmarks: IPv4/UDP packets from the PC
// (192.0.2.1) to the module's network (198.51.100.1), port 5001 both ways, whose payload starts with a
// 32-bit sequence number in network order followed by the bytes (sequence + i) & 0xFF at payload
// offset i; the IPv4 header checksum and the UDP checksum are set. The sink checks the same shape of
// packet coming the other way (from the module's generator).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim::host {

constexpr size_t kWwanTestHeader = 32;  // IPv4 20, UDP 8, sequence number 4

// One packet of `size` bytes (at least 32) with sequence number `sequence`.
std::vector<uint8_t> WwanTestPacket(uint32_t sequence, size_t size);

struct WwanSinkStats {
    uint64_t received = 0;
    uint64_t bytes = 0;
    uint64_t badChecksum = 0;
    uint64_t malformed = 0;
    uint64_t lost = 0;        // sequence numbers skipped
    uint64_t outOfOrder = 0;  // below the next one expected
    uint64_t nextSequence = 0;
};

// Checks the packets that the adapter receives. Take may be called from any thread.
class WwanPacketSink {
  public:
    void Take(uint8_t session, const uint8_t* packet, size_t length);
    WwanSinkStats Stats() const;
    void Reset();
    // Waits up to `timeoutMs` of platform time until `count` good packets have arrived.
    bool WaitForReceived(uint64_t count, uint32_t timeoutMs) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    WwanSinkStats stats_;
};

}  // namespace sim::host
