// The host's MBIM class driver: binds to an MBIM function (communication interface class 2, subclass
// 0x0E, and the NCM data interface that its union names) and drives it as the operating system's
// inbox MBIM class driver does.
//
// Start-up, in this order: the MBIM functional descriptor is read from the configuration descriptor
// (wMaxControlMessage, wMaxSegmentSize, bmNetworkCapabilities); GET_NTB_PARAMETERS; SET_NTB_INPUT_SIZE
// (the 8-byte form when bmNetworkCapabilities bit 5 says the function takes it); SET_NTB_FORMAT NTB16;
// RESET_FUNCTION; SET_INTERFACE alternate setting 1 of the data interface; one interrupt-IN transfer
// kept pending from then on and several bulk-IN transfers of the input size. Then the function is up.
//
// Control: each whole MBIM message from the upper edge goes out as SEND_ENCAPSULATED_COMMAND transfers
// of at most wMaxControlMessage bytes (a longer command in fragments); every RESPONSE_AVAILABLE on the
// interrupt endpoint starts GET_ENCAPSULATED_RESPONSE requests, repeated until the function has
// nothing more (an empty answer or a stall); the fragments are put back together and whole messages
// go to the upper edge. Control transfers run one at a time, in order.
//
// Data: bulk-IN blocks are checked whole (NTH16, the NDP16 chain, every datagram pointer; a bad block
// is counted and dropped) and their IP datagrams go to the packet sink; packets from the upper edge are
// packed into NTB16 blocks within dwNtbOutMaxSize and wNtbOutMaxDatagrams, at the function's OUT
// divisor, remainder and alignment.
//
// Below, the class driver sees only UsbFunctionPipes: the USB stack's transfers for the bound device.
// Threads: completions may come on any thread, also inside the submitting call; the driver holds
// none of its locks while it submits or calls the upper edge. Public calls may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/host/ntb16.h"

namespace sim::host {

enum class UsbResult { kSuccess, kStall, kCancelled, kError };

// A control transfer's setup packet (the USB stack's UsbSetup, kept apart so that this header needs
// none of the kernel-mode platform's).
struct ControlSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// The USB stack's side of one bound function, as the class driver uses it.
class UsbFunctionPipes {
  public:
    using Completion = std::function<void(UsbResult result, size_t bytes)>;
    virtual ~UsbFunctionPipes() = default;
    // A control transfer on the default pipe (SET_INTERFACE included); `data` holds setup.wLength bytes
    // and stays the caller's, untouched by it, until `done` has been called.
    virtual void Control(const ControlSetup& setup, uint8_t* data, Completion done) = 0;
    // A bulk or interrupt transfer of up to `length` bytes on `endpoint` (bit 7: IN).
    virtual void Transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) = 0;
};

// What the descriptors say about the function.
struct MbimFunctionInfo {
    uint8_t communicationInterface = 0;
    uint8_t dataInterface = 0;
    uint8_t interruptEndpoint = 0;
    uint16_t interruptPacketSize = 0;
    uint8_t bulkInEndpoint = 0;
    uint8_t bulkOutEndpoint = 0;
    uint16_t mbimVersion = 0;
    uint16_t maxControlMessage = 0;
    uint8_t numberFilters = 0;
    uint8_t maxFilterSize = 0;
    uint16_t maxSegmentSize = 0;
    uint8_t networkCapabilities = 0;
    uint16_t mtu = 0;  // from the extended functional descriptor; 0 when there is none
};

// Finds the MBIM function whose communication interface is `communicationInterface` in a whole
// configuration descriptor. False with `why` naming the descriptor and byte when it is missing or
// inconsistent.
bool ParseMbimFunction(const uint8_t* config, size_t length, uint8_t communicationInterface,
                       MbimFunctionInfo* out, std::string* why);

struct MbimHostOptions {
    uint32_t maxNtbInSize = 0x8000;  // the largest input size the driver asks for
    unsigned bulkInTransfers = 4;    // bulk-IN transfers kept pending
    unsigned bulkOutTransfers = 4;   // bulk-OUT transfers in flight at most
    size_t maxQueuedPackets = 4096;  // packets waiting for a bulk-OUT block; beyond, the newest is dropped
    size_t maxMessage = 64 * 1024;   // largest reassembled message
};

struct MbimHostStats {
    uint64_t commandsSent = 0;       // SEND_ENCAPSULATED_COMMAND transfers completed
    uint64_t responsesFetched = 0;   // GET_ENCAPSULATED_RESPONSE transfers that carried data
    uint64_t messagesDelivered = 0;  // whole messages to the upper edge
    uint64_t badMessages = 0;        // transfers the reassembly refused
    uint64_t notifications = 0;
    uint64_t badNotifications = 0;
    uint64_t blocksIn = 0;
    uint64_t badBlocks = 0;
    uint64_t skippedNdps = 0;
    uint64_t packetsIn = 0;
    uint64_t blocksOut = 0;
    uint64_t packetsOut = 0;
    uint64_t droppedPackets = 0;  // the queue was full, or a packet fits in no block
    std::string lastError;
};

class MbimClassDriver {
  public:
    enum class State { kUnbound, kStarting, kUp, kFailed };
    using MessageSink = std::function<void(const uint8_t* message, size_t length)>;
    using PacketSink = std::function<void(uint8_t session, const uint8_t* packet, size_t length)>;

    explicit MbimClassDriver(MbimHostOptions options = {});
    ~MbimClassDriver();
    MbimClassDriver(const MbimClassDriver&) = delete;
    MbimClassDriver& operator=(const MbimClassDriver&) = delete;

    // Binds to the function and starts it (asynchronously: see WaitUp). The pipes must stay valid
    // until Unbind returns. False with `why` when the descriptors do not describe an MBIM function.
    bool Bind(const uint8_t* config, size_t length, uint8_t communicationInterface,
              std::shared_ptr<UsbFunctionPipes> pipes, std::string* why);
    // The device is gone: nothing more is submitted, pending transfers are left to the USB stack to
    // cancel, queued messages and packets are discarded, and on return no upper-edge callback runs.
    void Unbind();
    State GetState() const;
    // Waits up to `timeoutMs` of platform time until the function is up (false: failed or time-out).
    bool WaitUp(uint32_t timeoutMs) const;
    MbimFunctionInfo Function() const;
    ntb::Parameters NtbParameters() const;
    uint32_t NtbInputSize() const;  // what SET_NTB_INPUT_SIZE asked for
    MbimHostStats Stats() const;

    // Upper edge: the message stream. Whole device-to-host messages go to the sink in order; the sink
    // is called without the driver's locks, one call at a time. Setting it returns once no call of
    // the previous sink runs (so not from inside a sink).
    void SetMessageSink(MessageSink sink);
    // One whole host-to-device message; false when the function is not up or the message is
    // malformed or too long to be sent.
    bool SendMessage(const uint8_t* message, size_t length);
    // Upper edge: the WWAN adapter's IP packets, the same way.
    void SetPacketSink(PacketSink sink);
    bool SendPacket(uint8_t session, const uint8_t* packet, size_t length);

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace sim::host
