// The module's NCM data function behind the MBIM function's data channels (100 out, 101 in) in
// mission mode: each outbound data unit is one NCM transfer block in the 16-bit format (NTB16) that
// the host built; the function checks the whole block (NTH16, the chain of NDP16s, every datagram
// pointer) against the block's own length before it reads a datagram, counts and drops a block that
// is wrong in any way, and hands the IP datagrams of a good block to its network side. Datagrams
// that the network side returns or produces go back to the host as NTB16 blocks on the inbound
// channel, each at most the NTB input size that the host set (SET_NTB_INPUT_SIZE), laid out with the
// device's IN divisor, payload remainder and NDP alignment (GET_NTB_PARAMETERS).
//
// MBIM flavour: datagrams are raw IP packets, listed by NDP16s whose signature is "IPS" followed by
// the session number; NDP16s of another signature (device-service streams, Ethernet NCM) are skipped
// and counted.
//
// Network sides: NcmEcho (each datagram back with its addresses swapped), NcmGenerator (a steady
// stream of datagrams of one size, for downlink measurements) and NcmChecker (sequence numbers and
// checksums of the host's datagrams, for uplink measurements). Their test datagrams are IPv4/UDP
// packets whose payload starts with a 32-bit sequence number in network order, followed by the byte
// pattern (sequence + i) & 0xFF at payload offset i.
//
// Threads: the ChannelFunction calls come from the module's worker (channel_function.h); the network
// side's Uplink and NextDownlink are called there too. SetNtbInputSize, ResetFunction, Stats and the
// network sides' own controls may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/module/channel_function.h"

namespace sim {

namespace ncm {

constexpr uint32_t kNth16Signature = 0x484D434E;  // "NCMH"
constexpr uint16_t kNth16Size = 12;
constexpr uint16_t kNdp16HeaderSize = 8;        // signature, wLength, wNextNdpIndex
constexpr uint16_t kNdp16MinSize = 16;          // header, one datagram pointer, the terminating null pointer
constexpr uint32_t kIpsSignature = 0x00535049;  // "IPS" + session number in the high byte
constexpr uint32_t kNtb16MaxSize = 0xFFFF;

// The test datagram's fixed layout: IPv4 header (20 bytes), UDP header (8), sequence number (4).
constexpr size_t kTestHeaderSize = 32;
constexpr uint16_t kTestPort = 5001;
constexpr uint8_t kNetworkAddress[4] = {198, 51, 100, 1};  // the module's network
constexpr uint8_t kHostAddress[4] = {192, 0, 2, 1};        // the PC's WWAN adapter

}  // namespace ncm

struct NcmParams {
    // The device's NTB parameters (what GET_NTB_PARAMETERS reports for it). IN: blocks to the host.
    uint32_t ntbInMaxSize = 0x4000;  // largest IN block; also the input size until the host sets one
    uint16_t ndpInDivisor = 4;       // IN datagrams start where offset % divisor == remainder
    uint16_t ndpInPayloadRemainder = 0;
    uint16_t ndpInAlignment = 4;       // IN NDP16s start at a multiple of this
    uint32_t ntbOutMaxSize = 0x4000;   // a larger OUT block is bad
    uint16_t ntbOutMaxDatagrams = 16;  // an OUT block with more datagrams is bad; 0: no limit
    // Datagrams waiting for the host (replies and produced ones); beyond, the newest is dropped.
    size_t maxQueuedDatagrams = 4096;
};

struct NcmStats {
    uint64_t uplinkBlocks = 0;     // good blocks from the host
    uint64_t uplinkDatagrams = 0;  // datagrams handed to the network side
    uint64_t badBlocks = 0;        // blocks dropped whole
    uint64_t ignoredNdps = 0;      // NDP16s of another signature, skipped
    uint64_t downlinkBlocks = 0;   // blocks placed in host buffers
    uint64_t downlinkDatagrams = 0;
    uint64_t droppedDatagrams = 0;  // the downlink queue was full, or a datagram fits in no block
    std::string lastError;          // why the last bad block was dropped
};

struct NcmDatagram {
    uint8_t session = 0;
    std::vector<uint8_t> bytes;
};

// What stands behind the module's radio: it receives the host's datagrams and sends datagrams back.
class NcmNetworkSide {
  public:
    virtual ~NcmNetworkSide() = default;
    // Called when the side is given to a function: `wake` asks the function to pull NextDownlink
    // soon (any thread). Called again with an empty function when the function goes away.
    void Attach(std::function<void()> wake);
    // One datagram from the host of `session`; datagrams to send back in answer are appended to
    // `replies`. The bytes are valid only during the call.
    virtual void Uplink(uint8_t session, const uint8_t* data, size_t length,
                        std::vector<NcmDatagram>* replies) = 0;
    // The next datagram the network sends of its own accord; false when none is due now.
    virtual bool NextDownlink(NcmDatagram* out) {
        (void)out;
        return false;
    }

  protected:
    void WakeFunction();

  private:
    std::mutex wakeMutex_;
    std::function<void()> wake_;
};

class NcmDataFunction : public ChannelFunction {
  public:
    // Throws std::invalid_argument naming the field when a parameter is out of range.
    NcmDataFunction(std::shared_ptr<NcmNetworkSide> network, NcmParams params = {});
    ~NcmDataFunction() override;

    void Bind(ChannelPort* port) override;
    void OnOutbound(const uint8_t* data, size_t length) override;
    void Pump() override;
    void OnReset(unsigned channel) override;

    // The host's SET_NTB_INPUT_SIZE: IN blocks from now on are at most `size` bytes and carry at most
    // `maxDatagrams` datagrams (0: no limit). False (nothing changes) for a size below 64 or above
    // the device's ntbInMaxSize.
    bool SetNtbInputSize(uint32_t size, uint16_t maxDatagrams = 0);
    // The host's RESET_FUNCTION: sequence numbers from 0, queued datagrams and a block waiting for a
    // host buffer discarded. The input size stays (the host sets it before it resets the function).
    void ResetFunction();
    // Asks the module to call Pump soon (any thread).
    void Wake();

    NcmStats Stats() const;
    const NcmParams& Params() const { return params_; }

  private:
    // Builds the next IN block from the queue and the network side; empty when there is nothing.
    std::vector<uint8_t> BuildBlockLocked();

    const NcmParams params_;
    const std::shared_ptr<NcmNetworkSide> network_;
    mutable std::mutex mutex_;
    uint32_t inputSize_;
    uint16_t inputMaxDatagrams_ = 0;
    uint16_t sequence_ = 0;
    std::deque<NcmDatagram> queue_;
    std::optional<std::vector<uint8_t>> held_;  // a built block that found no host buffer yet
    uint64_t heldDatagrams_ = 0;
    uint64_t generation_ = 0;  // raised by every reset, so a block built before one is not kept
    NcmStats stats_;
};

// Each IP datagram back to its sender with source and destination addresses swapped (IPv4 and IPv6);
// anything else is counted and dropped.
class NcmEcho : public NcmNetworkSide {
  public:
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<NcmDatagram>* replies) override;
    uint64_t Echoed() const;
    uint64_t NotIp() const;

  private:
    mutable std::mutex mutex_;
    uint64_t echoed_ = 0;
    uint64_t notIp_ = 0;
};

// A steady stream of test datagrams of one size, as fast as the host takes them.
class NcmGenerator : public NcmNetworkSide {
  public:
    // Starts (or restarts) the stream: `count` datagrams of `size` bytes (0: until Stop), sequence
    // numbers from 0. False for a size below the test datagram's headers (32) or above 65535.
    bool Start(size_t size, uint64_t count = 0, uint8_t session = 0);
    void Stop();
    uint64_t Produced() const;
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<NcmDatagram>* replies) override;
    bool NextDownlink(NcmDatagram* out) override;

  private:
    mutable std::mutex mutex_;
    bool running_ = false;
    size_t size_ = 0;
    uint64_t count_ = 0;
    uint64_t produced_ = 0;
    uint8_t session_ = 0;
};

struct NcmCheckerStats {
    uint64_t received = 0;  // good test datagrams
    uint64_t bytes = 0;     // their IP bytes
    uint64_t badChecksum = 0;
    uint64_t malformed = 0;   // not an IPv4/UDP test datagram of consistent lengths
    uint64_t lost = 0;        // sequence numbers skipped
    uint64_t outOfOrder = 0;  // a sequence number below the next one expected
    uint64_t nextSequence = 0;
};

// Checks the host's test datagrams: IPv4 header checksum, UDP checksum, lengths, sequence numbers.
class NcmChecker : public NcmNetworkSide {
  public:
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<NcmDatagram>* replies) override;
    NcmCheckerStats Stats() const;
    void Reset();
    // Waits up to `timeoutMs` of platform time until `count` good datagrams have arrived.
    bool WaitForReceived(uint64_t count, uint32_t timeoutMs) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    NcmCheckerStats stats_;
};

// The module's test datagram with sequence number `sequence`, `size` bytes long (at least 32), from
// the network to the host.
std::vector<uint8_t> NcmTestDatagram(uint64_t sequence, size_t size);

}  // namespace sim
