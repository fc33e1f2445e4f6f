// The MBIM class driver's engine (see mbim_class_driver.h). One mutex guards the state; the control
// pipe and bulk OUT are fed by pumps that submit with the mutex released and never nest (a completion
// that comes inside a submit only marks the pump to go round again). Every completion carries the
// binding's epoch: one from before an Unbind finds a newer epoch and only lets its buffer go.
#include "sim/host/mbim_class_driver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "plat/clock.h"
#include "plat/trace.h"
#include "sim/host/mbim_control.h"

namespace sim::host {

namespace {

constexpr const char* kTrace = "mbimclass";
constexpr uint8_t kRequestToInterface = 0x21;    // host to device, class, interface
constexpr uint8_t kRequestFromInterface = 0xA1;  // device to host, class, interface
constexpr uint8_t kSendEncapsulatedCommand = 0x00;
constexpr uint8_t kGetEncapsulatedResponse = 0x01;
constexpr uint8_t kResetFunction = 0x05;
constexpr uint8_t kGetNtbParameters = 0x80;
constexpr uint8_t kSetNtbFormat = 0x84;
constexpr uint8_t kSetNtbInputSize = 0x86;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kResponseAvailable = 0x01;
constexpr uint8_t kNetworkConnection = 0x00;
constexpr uint8_t kConnectionSpeedChange = 0x2A;
constexpr uint8_t kCapNtbInputSize8 = 0x20;  // bmNetworkCapabilities bit 5

using Buffer = std::shared_ptr<std::vector<uint8_t>>;

// These words end up in traces and in stats.lastError; kError and any value not listed read as
// "error".
const char* ResultName(UsbResult r) {
    switch (r) {
        case UsbResult::kSuccess:
            return "success";
        case UsbResult::kStall:
            return "stall";
        case UsbResult::kCancelled:
            return "cancelled";
        default:
            return "error";
    }
}

}  // namespace

// Held by shared_ptr because each submitted transfer captures one in its completion: a transfer
// that completes after the MbimClassDriver is gone still finds its mutex and epoch alive.
struct MbimClassDriver::Core : std::enable_shared_from_this<Core> {
    // One queued control transfer. `then` runs with the mutex released, with a byte count no
    // larger than wLength, and the buffer lives as long as the operation or a copy of it.
    struct ControlOp {
        ControlSetup setup;
        Buffer buffer;
        std::function<void(UsbResult, size_t, const Buffer&)> then;
    };

    explicit Core(MbimHostOptions o) : options(o), reassembler(o.maxMessage) {}

    // ---- state, all under mutex ----
    const MbimHostOptions options;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    State state = State::kUnbound;
    // Raised by Bind and again by Unbind, so no two bindings share a value: bind gives 1, unbind
    // 2, the next bind 3, and a completion that carries 1 matches neither of the later ones.
    uint64_t epoch = 0;
    // Null while unbound. Whoever submits copies the pointer under the mutex first, so an Unbind
    // during the submit cannot take the object away from under the call.
    std::shared_ptr<UsbFunctionPipes> pipes;
    MbimFunctionInfo info;
    ntb::Parameters params;
    uint32_t inputSize = 0;
    MbimHostStats stats;

    std::deque<ControlOp> controlQueue;
    // controlBusy means a transfer is in flight, and there is at most one; controlPumping means
    // some thread is inside PumpControl's loop. The two are apart because a transfer usually
    // outlasts the loop that submitted it.
    bool controlBusy = false, controlPumping = false, controlAgain = false;
    // fetching covers a whole run of GET_ENCAPSULATED_RESPONSE requests, not one transfer;
    // fetchAgain remembers a RESPONSE_AVAILABLE that came during the run.
    bool fetching = false, fetchAgain = false;
    mbimctl::Reassembler reassembler;

    std::deque<ntb::Packet> outQueue;
    unsigned outInFlight = 0;
    bool outPumping = false, outAgain = false;
    // Sequence number of the next bulk-OUT block; it wraps from 65535 to 0.
    uint16_t outSequence = 0;

    // ---- upper edges: each sink is called under its own mutex ----
    std::mutex messageSinkMutex, packetSinkMutex;
    // Lock order: a sink's mutex is taken before `mutex`, not the other way round. A sink runs
    // with only its own sink mutex held, so it may call SendMessage or SendPacket, but it must not
    // replace itself or call Unbind, which lock the mutex its caller holds.
    MessageSink messageSink;
    PacketSink packetSink;

    void Trace(int level, const std::string& text) { plat::trace::Emit(kTrace, level, 0, text); }
    // Records a failure the driver survives. Expects mutex held.
    void NoteLocked(const std::string& text) {
        // Only the latest failure is kept; earlier ones are left to the trace.
        stats.lastError = text;
        plat::trace::Emit(kTrace, 2, 0, text);
    }
    // Expects mutex held. The state stays kFailed until Unbind, since Bind accepts only kUnbound;
    // the notify lets WaitUp return false at once instead of running out its time.
    void FailLocked(const std::string& text) {
        NoteLocked("start-up failed: " + text);
        state = State::kFailed;
        cv.notify_all();
    }

    // ---- control pipe ----
    void QueueControlLocked(ControlSetup setup, Buffer buffer,
                            std::function<void(UsbResult, size_t, const Buffer&)> then) {
        // No buffer given: an IN request gets room for its answer, and a request without data gets
        // an empty vector.
        if (!buffer) {
            buffer = std::make_shared<std::vector<uint8_t>>(setup.wLength);
        }
        // Grows a short buffer with zeros to wLength, so that the transfer cannot run past its
        // end.
        buffer->resize(std::max<size_t>(buffer->size(), setup.wLength));
        controlQueue.push_back(ControlOp{setup, std::move(buffer), std::move(then)});
    }
    void QueueControl(ControlSetup setup, Buffer buffer,
                      std::function<void(UsbResult, size_t, const Buffer&)> then) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            QueueControlLocked(setup, std::move(buffer), std::move(then));
        }
        // Called after the lock is released, because PumpControl takes the same non-recursive
        // mutex.
        PumpControl();
    }
    // Submits queued operations in order, one in flight at a time. Expects the mutex not held. It
    // is called after queueing and after each completion of the current binding, and does nothing
    // when a transfer is in flight or the queue is empty.
    void PumpControl() {
        std::unique_lock<std::mutex> lock(mutex);
        if (controlPumping) {
            controlAgain = true;
            return;
        }
        controlPumping = true;
        for (;;) {
            controlAgain = false;
            if (!controlBusy && !controlQueue.empty() && pipes) {
                ControlOp op = std::move(controlQueue.front());
                controlQueue.pop_front();
                // Set before the submit: the completion may come inside Control and clears it, and
                // setting it afterwards would leave the pipe marked busy with nothing in flight.
                controlBusy = true;
                auto io = pipes;
                const uint64_t e = epoch;
                lock.unlock();
                // Keeps Core alive until the completion. The `then` callbacks hold a plain pointer
                // to Core and rely on this, as they run only from inside this completion.
                auto self = shared_from_this();
                // The completion's copy of `op` shares the same vector, so this address stays good
                // until the transfer is over.
                uint8_t* data = op.buffer->data();
                io->Control(op.setup, data, [self, e, op](UsbResult r, size_t bytes) {
                    {
                        std::lock_guard<std::mutex> l(self->mutex);
                        // A late completion must leave controlBusy alone: Bind has cleared it for
                        // the new binding, whose own transfer may have set it again.
                        if (self->epoch != e) {
                            return;
                        }
                        self->controlBusy = false;
                    }
                    // Runs unlocked because the callbacks take the mutex and may queue more. An
                    // Unbind can slip in just before this call, which is why each callback checks
                    // the epoch once more.
                    op.then(r, std::min(bytes, size_t(op.setup.wLength)), op.buffer);
                    // Also sends what the callback queued with QueueControlLocked, which does not
                    // pump by itself.
                    self->PumpControl();
                });
                lock.lock();
                continue;
            }
            if (!controlAgain) {
                break;
            }
        }
        controlPumping = false;
    }
    ControlSetup ClassOut(uint8_t request, uint16_t value, uint16_t length) const {
        return ControlSetup{kRequestToInterface, request, value, info.communicationInterface, length};
    }

    // ---- start-up ----
    bool Current(uint64_t e) {
        std::lock_guard<std::mutex> lock(mutex);
        return epoch == e && state == State::kStarting;
    }
    // One start-up step: fails the start when the transfer did not succeed.
    bool StepOk(uint64_t e, const char* step, UsbResult r) {
        // The gate of each start-up callback. A stale epoch or a start that is already over
        // returns false quietly; only a failed transfer is recorded, for example as "start-up
        // failed: SET_NTB_FORMAT: stall". No step is optional: a stall in any of them ends the
        // start.
        std::lock_guard<std::mutex> lock(mutex);
        if (epoch != e || state != State::kStarting) {
            return false;
        }
        if (r != UsbResult::kSuccess) {
            FailLocked(std::string(step) + ": " + ResultName(r));
            return false;
        }
        return true;
    }
    // Begins a chain in which each request is queued from the completion of the one before:
    // GET_NTB_PARAMETERS, SET_NTB_INPUT_SIZE, SET_NTB_FORMAT, RESET_FUNCTION, SET_INTERFACE. The
    // caller gets control back without waiting for the chain to end.
    void Start(uint64_t e) {
        Trace(4, "start-up: GET_NTB_PARAMETERS");
        QueueControl(
            ControlSetup{kRequestFromInterface, kGetNtbParameters, 0, info.communicationInterface, 28},
            nullptr,
            [this, e](UsbResult r, size_t bytes, const Buffer& b) { OnNtbParameters(e, r, bytes, b); });
    }
    void OnNtbParameters(uint64_t e, UsbResult r, size_t bytes, const Buffer& b) {
        if (!StepOk(e, "GET_NTB_PARAMETERS", r)) {
            return;
        }
        // Parsed into a local, so `params` changes only when the whole structure is usable.
        ntb::Parameters p;
        std::string why;
        std::unique_lock<std::mutex> lock(mutex);
        if (!ntb::ParseParameters(b->data(), bytes, &p, &why)) {
            FailLocked("GET_NTB_PARAMETERS: " + why);
            return;
        }
        params = p;
        // The smallest of what the function offers, what the options allow and what a 16-bit block
        // length can say: with 131072 offered and 65536 allowed the result is 65535. Each bulk-IN
        // buffer gets this size, and ParseBlock takes it as the largest block.
        inputSize = static_cast<uint32_t>(
            std::min<uint64_t>({p.inMaxSize, options.maxNtbInSize, uint64_t(ntb::kMaxBlock)}));
        // The 8-byte form carries wNtbInMaxDatagrams (0: no limit) and a reserved word.
        const uint16_t length = (info.networkCapabilities & kCapNtbInputSize8) ? 8 : 4;
        // Zero-filled, so the 8-byte form needs only its first four bytes written: datagram limit
        // and reserved word stay 0.
        auto data = std::make_shared<std::vector<uint8_t>>(length, 0);
        mbimctl::PutLe32(data->data(), inputSize);
        // The mutex is held here, so this only queues; the PumpControl that follows this callback
        // in the control completion sends it.
        QueueControlLocked(
            ClassOut(kSetNtbInputSize, 0, length), data, [this, e](UsbResult r, size_t, const Buffer&) {
                if (!StepOk(e, "SET_NTB_INPUT_SIZE", r)) {
                    return;
                }
                // Value 0 selects 16-bit blocks, the only format that the block code here reads
                // and writes.
                QueueControl(
                    ClassOut(kSetNtbFormat, 0, 0), nullptr, [this, e](UsbResult r, size_t, const Buffer&) {
                        if (!StepOk(e, "SET_NTB_FORMAT", r)) {
                            return;
                        }
                        QueueControl(
                            ClassOut(kResetFunction, 0, 0), nullptr,
                            [this, e](UsbResult r, size_t, const Buffer&) {
                                if (!StepOk(e, "RESET_FUNCTION", r)) {
                                    return;
                                }
                                // A standard request (0x01: host to device, interface), so
                                // ClassOut cannot build it. It comes last, so that block size and
                                // format are settled before alternate setting 1 opens the data
                                // path.
                                QueueControl(
                                    ControlSetup{0x01, kSetInterface, 1, info.dataInterface, 0}, nullptr,
                                    [this, e](UsbResult r, size_t, const Buffer&) { OnDataInterface(e, r); });
                            });
                    });
            });
    }
    void OnDataInterface(uint64_t e, UsbResult r) {
        if (!StepOk(e, "SET_INTERFACE alternate 1", r)) {
            return;
        }
        // The reads are posted before the state becomes kUp. SendMessage refuses until then, so a
        // notification read is already waiting when the first command goes out.
        PostInterrupt(e);
        unsigned bulkIn;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // At least one read, even when the option is 0.
            bulkIn = std::max(1u, options.bulkInTransfers);
        }
        for (unsigned i = 0; i < bulkIn; ++i) {
            PostBulkIn(e, nullptr);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Checked again because the mutex was released while the reads were posted: an Unbind in
        // that time must not be overwritten with kUp.
        if (epoch == e && state == State::kStarting) {
            state = State::kUp;
            plat::trace::Emitf(kTrace, 3, 0,
                               "function up: wMaxControlMessage %u, input size %u, dwNtbOutMaxSize %u, "
                               "wNtbOutMaxDatagrams %u",
                               info.maxControlMessage, inputSize, params.outMaxSize, params.outMaxDatagrams);
            cv.notify_all();
        }
    }

    // ---- notifications and responses ----
    void PostInterrupt(uint64_t e) {
        // Submits one interrupt read, with the values copied under the mutex and the mutex
        // released for the submit. After an Unbind the check below returns early, which ends the
        // chain of reads.
        std::shared_ptr<UsbFunctionPipes> io;
        uint8_t endpoint;
        size_t size;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e || !pipes) {
                return;
            }
            io = pipes;
            endpoint = info.interruptEndpoint;
            size = info.interruptPacketSize;
        }
        // A new buffer for each read, kept alive by the completion that captures it.
        auto buffer = std::make_shared<std::vector<uint8_t>>(size);
        auto self = shared_from_this();
        io->Transfer(endpoint, buffer->data(), size, [self, e, buffer](UsbResult r, size_t bytes) {
            self->OnInterrupt(e, r, std::min(bytes, buffer->size()), *buffer);
        });
    }
    void OnInterrupt(uint64_t e, UsbResult r, size_t bytes, const std::vector<uint8_t>& b) {
        bool fetch = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e) {
                return;
            }
            if (r != UsbResult::kSuccess) {
                // A cancelled transfer is no error worth recording, so lastError keeps what it
                // had.
                if (r != UsbResult::kCancelled) {
                    NoteLocked(std::string("interrupt-IN transfer ended: ") + ResultName(r));
                }
                return;  // no hot loop on a failing endpoint
            }
            // The length test comes first and guards the reads of b[0] to b[5]. Bytes 4 and 5 are
            // the interface number, low byte first: 02 00 is interface 2. A notification for
            // another interface counts as bad.
            if (bytes < 8 || b[0] != kRequestFromInterface ||
                (b[4] | b[5] << 8) != info.communicationInterface) {
                ++stats.badNotifications;
                NoteLocked("notification of " + std::to_string(bytes) + " bytes ignored");
            } else {
                ++stats.notifications;
                if (b[1] == kResponseAvailable) {
                    // One run of fetches at a time. However many notifications arrive during a
                    // run, they leave one mark, and OnResponse turns it into another fetch.
                    if (fetching) {
                        fetchAgain = true;
                    } else {
                        fetching = true;
                        fetch = true;
                    }
                } else if (b[1] != kNetworkConnection && b[1] != kConnectionSpeedChange) {
                    Trace(3, "notification " + std::to_string(b[1]) + " ignored");
                }
            }
        }
        PostInterrupt(e);  // kept pending at all times
        // Done after the next interrupt read is posted, so that a notification raised during the
        // fetch has a read to land in.
        if (fetch) {
            Fetch(e);
        }
    }
    // Asks for one response of up to wMaxControlMessage bytes. The caller must have set
    // `fetching`; on a stale epoch it is left as it is, since Bind clears it.
    void Fetch(uint64_t e) {
        uint16_t length;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e) {
                return;
            }
            length = info.maxControlMessage;
        }
        QueueControl(ControlSetup{kRequestFromInterface, kGetEncapsulatedResponse, 0,
                                  info.communicationInterface, length},
                     nullptr,
                     [this, e](UsbResult r, size_t bytes, const Buffer& b) { OnResponse(e, r, bytes, b); });
    }
    // A response is fetched after each RESPONSE_AVAILABLE and then again until the function has none.
    // A transfer that is no message ends the run as "none" does, unless another RESPONSE_AVAILABLE
    // came meanwhile: a function that answers every fetch with such bytes would else be asked again
    // and again, a HOST_ERROR each time, as long as it is plugged in.
    void OnResponse(uint64_t e, UsbResult r, size_t bytes, const Buffer& b) {
        // True when the transfer yielded neither a message nor a fragment worth continuing from;
        // the run then stops as it does on an empty answer.
        bool dropped = false;
        if (r == UsbResult::kSuccess && bytes > 0) {
            std::optional<std::vector<uint8_t>> message;
            mbimctl::Reassembler::Error error;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (epoch != e) {
                    return;
                }
                ++stats.responsesFetched;
                // No message and no error means a fragment was stored and more are to come, so the
                // code below fetches again.
                message = reassembler.Take(b->data(), bytes, &error);
                // A first fragment that cut off an earlier message is taken all the same.
                dropped = !message && !error.why.empty() && !reassembler.Assembling();
                if (!error.why.empty()) {
                    ++stats.badMessages;
                    NoteLocked("response dropped: " + error.why);
                    // Code 0 marks an error that is not reported to the function, only counted and
                    // noted.
                    if (error.code != 0) {
                        // The function learns of it as the standard says: MBIM_HOST_ERROR_MSG.
                        auto host = std::make_shared<std::vector<uint8_t>>(16, 0);
                        mbimctl::PutLe32(host->data(), mbimctl::kHostErrorMsg);
                        mbimctl::PutLe32(host->data() + 4, 16);
                        mbimctl::PutLe32(host->data() + 8, error.tid);
                        mbimctl::PutLe32(host->data() + 12, error.code);
                        // Queued ahead of the next fetch, so the function gets the error first.
                        // OnSent counts it in commandsSent like any command.
                        QueueControlLocked(ClassOut(kSendEncapsulatedCommand, 0, 16), host,
                                           [this, e](UsbResult r, size_t, const Buffer&) { OnSent(e, r); });
                    }
                }
            }
            // Delivered with the mutex released, as DeliverMessage takes the sink's mutex first
            // and `mutex` inside it.
            if (message) {
                DeliverMessage(e, *message);
            }
            if (!dropped) {
                Fetch(e);  // until the function has nothing more
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e) {
                return;
            }
            // A stall is not noted: it is an ordinary way for a function to say that it has no
            // response.
            if (r == UsbResult::kError) {
                NoteLocked("GET_ENCAPSULATED_RESPONSE failed");
            }
            // The run ends here unless a notification came meanwhile. In that case `fetching`
            // stays true across the next Fetch, so OnInterrupt cannot start a second run beside
            // it.
            if (!fetchAgain || r == UsbResult::kCancelled) {
                fetching = false;
                fetchAgain = false;
                return;
            }
            fetchAgain = false;
        }
        Fetch(e);
    }
    // Called once per transfer, so a command sent in three fragments adds 3 to commandsSent. A
    // failed one is noted and not repeated, and the fragments queued behind it still go out.
    void OnSent(uint64_t e, UsbResult r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (epoch != e) {
            return;
        }
        if (r == UsbResult::kSuccess) {
            ++stats.commandsSent;
        } else {
            NoteLocked(std::string("SEND_ENCAPSULATED_COMMAND: ") + ResultName(r));
        }
    }
    void DeliverMessage(uint64_t e, const std::vector<uint8_t>& message) {
        // Taken before the epoch check and held through the sink call. Unbind raises the epoch and
        // then waits for this mutex, so either the check below sees the new epoch or Unbind waits
        // until the sink has returned.
        std::lock_guard<std::mutex> sinkLock(messageSinkMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e) {
                return;
            }
            // Counted even when no sink is set and the message goes nowhere.
            ++stats.messagesDelivered;
        }
        if (messageSink) {
            messageSink(message.data(), message.size());
        }
    }

    // ---- data ----
    void PostBulkIn(uint64_t e, Buffer buffer) {
        std::shared_ptr<UsbFunctionPipes> io;
        uint8_t endpoint;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e || !pipes) {
                return;
            }
            io = pipes;
            endpoint = info.bulkInEndpoint;
            // Null only on the first post; after that OnBulkIn hands the same buffer back, so a
            // binding keeps one buffer per pending read.
            if (!buffer) {
                buffer = std::make_shared<std::vector<uint8_t>>(inputSize);
            }
        }
        auto self = shared_from_this();
        io->Transfer(endpoint, buffer->data(), buffer->size(),
                     [self, e, buffer](UsbResult r, size_t bytes) { self->OnBulkIn(e, r, bytes, buffer); });
    }
    void OnBulkIn(uint64_t e, UsbResult r, size_t bytes, const Buffer& buffer) {
        bytes = std::min(bytes, buffer->size());
        std::vector<ntb::Datagram> datagrams;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (epoch != e) {
                return;
            }
            // Returning here means this read is not posted again, so a failing endpoint is not
            // asked in a tight loop.
            if (r != UsbResult::kSuccess) {
                if (r != UsbResult::kCancelled) {
                    NoteLocked(std::string("bulk-IN transfer ended: ") + ResultName(r));
                }
                return;
            }
            std::string why;
            if (bytes == 0) {
                // an empty transfer carries no block
            } else if (!ntb::ParseBlock(buffer->data(), bytes, inputSize, &datagrams, &stats.skippedNdps,
                                        &why)) {
                // The block is dropped as a whole, since ParseBlock lists nothing when any part is
                // wrong; the buffer is still posted again.
                ++stats.badBlocks;
                NoteLocked("bulk-IN block dropped: " + why);
            } else {
                ++stats.blocksIn;
                stats.packetsIn += datagrams.size();
            }
        }
        // The sink's mutex is held for the whole block, so datagrams of two blocks that complete
        // on different threads do not mix. The epoch is read once: an Unbind in the middle waits
        // for the rest of the block.
        if (!datagrams.empty()) {
            std::lock_guard<std::mutex> sinkLock(packetSinkMutex);
            bool current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = epoch == e;
            }
            for (size_t i = 0; current && packetSink && i < datagrams.size(); ++i) {
                packetSink(datagrams[i].session, datagrams[i].data, datagrams[i].length);
            }
        }
        // Must come after the sink calls: the datagrams point into this buffer, and the next
        // transfer overwrites it.
        PostBulkIn(e, buffer);
    }
    // Fills up to bulkOutTransfers transfers with blocks built from the queue. While all are in
    // flight packets gather in the queue, and the next block takes as many as fit. Expects the
    // mutex not held.
    void PumpOut() {
        std::unique_lock<std::mutex> lock(mutex);
        if (outPumping) {
            outAgain = true;
            return;
        }
        outPumping = true;
        for (;;) {
            outAgain = false;
            while (state == State::kUp && pipes && !outQueue.empty() &&
                   outInFlight < std::max(1u, options.bulkOutTransfers)) {
                // A function that offers 131072 bytes still gets blocks of at most 65535, the
                // limit of the 16-bit format.
                const ntb::OutFormat format{std::min<size_t>(params.outMaxSize, ntb::kMaxBlock),
                                            params.outMaxDatagrams, params.outDivisor, params.outRemainder,
                                            params.outAlignment};
                auto block = std::make_shared<std::vector<uint8_t>>();
                // A block holds one session's packets only: with sessions 0, 0, 1 queued it takes
                // at most two, and the third starts the next block.
                const size_t taken = ntb::BuildBlock(format, outSequence, outQueue, block.get());
                // The front packet can never fit, so it is removed; left in place it would hold up
                // all packets behind it and keep this loop from ending.
                if (taken == 0) {
                    ++stats.droppedPackets;  // larger than any block the function takes
                    NoteLocked("packet of " + std::to_string(outQueue.front().bytes.size()) +
                               " bytes fits in no bulk-OUT block");
                    outQueue.pop_front();
                    continue;
                }
                ++outSequence;
                // Removed before the submit, so packets in flight no longer count against
                // maxQueuedPackets.
                outQueue.erase(outQueue.begin(), outQueue.begin() + static_cast<ptrdiff_t>(taken));
                // Counted before the submit, because a completion that comes inside Transfer
                // lowers it at once and the unsigned count would wrap below 0.
                ++outInFlight;
                auto io = pipes;
                const uint64_t e = epoch;
                const uint8_t endpoint = info.bulkOutEndpoint;
                lock.unlock();
                auto self = shared_from_this();
                io->Transfer(endpoint, block->data(), block->size(),
                             [self, e, block, taken](UsbResult r, size_t) {
                                 {
                                     std::lock_guard<std::mutex> l(self->mutex);
                                     // Bind has set outInFlight to 0 for a new binding; lowering
                                     // it for an old transfer would wrap it and stop the pump.
                                     if (self->epoch != e) {
                                         return;
                                     }
                                     --self->outInFlight;
                                     if (r == UsbResult::kSuccess) {
                                         ++self->stats.blocksOut;
                                         self->stats.packetsOut += taken;
                                     } else {
                                         // The packets of a failed block are lost, not queued
                                         // again.
                                         self->stats.droppedPackets += taken;
                                         self->NoteLocked(std::string("bulk-OUT transfer: ") + ResultName(r));
                                     }
                                 }
                                 self->PumpOut();
                             });
                lock.lock();
            }
            if (!outAgain) {
                break;
            }
        }
        outPumping = false;
    }
};

// ---------------- the handle ----------------

MbimClassDriver::MbimClassDriver(MbimHostOptions options) : core_(std::make_shared<Core>(options)) {}

// Core may live on in completions still to come; after Unbind these find a newer epoch and do
// nothing.
MbimClassDriver::~MbimClassDriver() {
    Unbind();
}

// Returns true once the start-up has begun, not once the function is up; WaitUp tells how it
// ended. `why` must not be null, as each refusal writes to it.
bool MbimClassDriver::Bind(const uint8_t* config, size_t length, uint8_t communicationInterface,
                           std::shared_ptr<UsbFunctionPipes> pipes, std::string* why) {
    MbimFunctionInfo info;
    if (!pipes) {
        *why = "no pipes";
        return false;
    }
    if (!ParseMbimFunction(config, length, communicationInterface, &info, why)) {
        plat::trace::Emit(kTrace, 2, 0, "not bound: " + *why);
        return false;
    }
    uint64_t e;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // Also refuses after a failed start: Unbind has to come first.
        if (core_->state != State::kUnbound) {
            *why = "already bound";
            return false;
        }
        e = ++core_->epoch;
        core_->state = State::kStarting;
        core_->info = info;
        core_->pipes = std::move(pipes);
        core_->params = {};
        core_->inputSize = 0;
        core_->stats = {};
        // The pumping and again flags are left out on purpose: they belong to a thread that may
        // still be inside a pump loop from the last binding, and that thread clears them itself.
        core_->controlBusy = core_->fetching = core_->fetchAgain = false;
        core_->controlQueue.clear();
        core_->outQueue.clear();
        core_->outInFlight = 0;
        core_->outSequence = 0;
        // Drops a half-assembled message of the last binding, whose fragments must not join with
        // new ones.
        core_->reassembler.Reset();
    }
    plat::trace::Emitf(
        kTrace, 3, 0, "bound to interfaces %u and %u: wMaxControlMessage %u, wMaxSegmentSize %u",
        info.communicationInterface, info.dataInterface, info.maxControlMessage, info.maxSegmentSize);
    core_->Start(e);
    return true;
}

// Ends the binding without cancelling transfers itself; their completions find the newer epoch. A
// second call returns at once.
void MbimClassDriver::Unbind() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->state == State::kUnbound) {
            return;
        }
        ++core_->epoch;
        core_->state = State::kUnbound;
        core_->pipes.reset();
        core_->controlQueue.clear();
        core_->outQueue.clear();
        // Wakes a WaitUp that is still waiting on the start-up; it returns false.
        core_->cv.notify_all();
    }
    // A sink call that began before the epoch moved ends before this returns; later ones see the new epoch.
    { std::lock_guard<std::mutex> wait(core_->messageSinkMutex); }
    { std::lock_guard<std::mutex> wait(core_->packetSinkMutex); }
    plat::trace::Emit(kTrace, 3, 0, "unbound");
}

MbimClassDriver::State MbimClassDriver::GetState() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->state;
}

// Waits only while the start-up runs: an unbound or failed driver gives false without waiting. The
// timeout is widened to 64 bits before the multiplication, so a large one does not overflow.
bool MbimClassDriver::WaitUp(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(core_->mutex);
    const int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    plat::clock::WaitUntil(core_->cv, lock, deadline, [&] { return core_->state != State::kStarting; });
    return core_->state == State::kUp;
}

// Keeps the last binding's values after Unbind; the next Bind replaces them. The same goes for the
// parameters, input size and statistics below.
MbimFunctionInfo MbimClassDriver::Function() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->info;
}

ntb::Parameters MbimClassDriver::NtbParameters() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->params;
}

uint32_t MbimClassDriver::NtbInputSize() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->inputSize;
}

MbimHostStats MbimClassDriver::Stats() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->stats;
}

// Waits for a sink call in progress, so once this returns the old sink is not called again.
void MbimClassDriver::SetMessageSink(MessageSink sink) {
    std::lock_guard<std::mutex> sinkLock(core_->messageSinkMutex);
    core_->messageSink = std::move(sink);
}

void MbimClassDriver::SetPacketSink(PacketSink sink) {
    std::lock_guard<std::mutex> sinkLock(core_->packetSinkMutex);
    core_->packetSink = std::move(sink);
}

// True means queued, not received: a later transfer failure shows only in the statistics and the
// trace. The message is copied, so the caller may reuse its buffer and OPEN can be changed below.
bool MbimClassDriver::SendMessage(const uint8_t* message, size_t length) {
    std::vector<uint8_t> copy(message, message + length);
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->state != State::kUp) {
            return false;
        }
        // OPEN names the largest transfer the host takes; the control pipe's is wMaxControlMessage.
        if (length >= 16 && mbimctl::Le32(copy.data()) == mbimctl::kOpenMsg &&
            mbimctl::Le32(copy.data() + 12) > core_->info.maxControlMessage) {
            // With a wMaxControlMessage of 512, an OPEN that names 4096 goes out with 512; one
            // that names 256 is left as it is. The length test ensures that bytes 12 to 15 exist.
            mbimctl::PutLe32(copy.data() + 12, core_->info.maxControlMessage);
        }
        std::vector<std::vector<uint8_t>> fragments;
        std::string why;
        if (!mbimctl::Fragment(copy.data(), copy.size(), core_->info.maxControlMessage, &fragments, &why)) {
            core_->NoteLocked("message not sent: " + why);
            return false;
        }
        const uint64_t e = core_->epoch;
        // A plain pointer, because a shared_ptr inside Core's own queue would keep Core alive in a
        // cycle; PumpControl's completion holds the owning reference.
        Core* core = core_.get();
        // All fragments are queued under one hold of the mutex, so those of a message sent from
        // another thread cannot come between them.
        for (auto& f : fragments) {
            const uint16_t size = static_cast<uint16_t>(f.size());
            core_->QueueControlLocked(core_->ClassOut(kSendEncapsulatedCommand, 0, size),
                                      std::make_shared<std::vector<uint8_t>>(std::move(f)),
                                      [core, e](UsbResult r, size_t, const Buffer&) { core->OnSent(e, r); });
        }
    }
    core_->PumpControl();
    return true;
}

// True means queued. A refusal for an empty packet or a function that is not up is not counted;
// one for a full queue adds to droppedPackets, and the new packet is the one lost.
bool MbimClassDriver::SendPacket(uint8_t session, const uint8_t* packet, size_t length) {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->state != State::kUp || length == 0) {
            return false;
        }
        if (core_->outQueue.size() >= core_->options.maxQueuedPackets) {
            ++core_->stats.droppedPackets;
            return false;
        }
        core_->outQueue.push_back(ntb::Packet{session, std::vector<uint8_t>(packet, packet + length)});
    }
    core_->PumpOut();
    return true;
}

}  // namespace sim::host
