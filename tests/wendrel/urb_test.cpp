// Wendrel's USB device plugged into the class extension's controller, driven with URBs as the host's
// USB stack submits them, over a scripted MHI side on the fake parent that keeps every lent buffer
// until the test completes it: encapsulated commands to channel 12 and replies from channel 13 through
// the control endpoint and the interrupt-IN pump, cancels of parked commands (also racing the worker),
// hosts that submit the next URB from inside a completion, bulk-IN and bulk-OUT transfers of a table of
// sizes, a function wake for data waiting, and buffers lent and taken back with completions, flushes
// and pipe restarts interleaved.
#include <gtest/gtest.h>
#include <km/test.h>
#include <km/usb.h>
#include <plat/trace.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "fake_bus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using km::usb::TransferType;

const ULONG kMude = km::test::Tag("MUDE");
const ULONG kBulk = km::test::Tag("BULK");
constexpr unsigned kPort = 2;
constexpr auto kWait = std::chrono::seconds(20);

constexpr ULONG kControlOut = 12;
constexpr ULONG kControlIn = 13;
constexpr ULONG kDataOut = 100;
constexpr ULONG kDataIn = 101;

const Bytes kResponseAvailable = {0xA1, 0x01, 0, 0, 0, 0, 0, 0};

Bytes Pattern(size_t length, uint32_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    }
    if (length >= 4) {
        std::memcpy(bytes.data(), &seed, 4);
    }
    return bytes;
}

uint32_t SeedOf(const Bytes& bytes) {
    uint32_t seed = 0;
    std::memcpy(&seed, bytes.data(), 4);
    return seed;
}

//
// The module side: every buffer Wendrel lends is kept, per channel in lending order, until the test
// completes it as the bus driver would, or the channel closes (a flush has taken it back by then).
//
struct ScriptedMhi {
    std::mutex lock;
    std::condition_variable changed;
    std::map<ULONG, std::deque<PMHI_TRANSFER_DESCRIPTOR>> lent;
    std::map<ULONG, std::vector<Bytes>> sent;  // what each transmit descriptor carried
    bool refuse = false;

    size_t Lent(ULONG channel) {
        std::lock_guard<std::mutex> guard(lock);
        return lent[channel].size();
    }
    bool WaitLent(ULONG channel, size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kWait, [&] { return lent[channel].size() >= count; });
    }
    std::vector<Bytes> Sent(ULONG channel) {
        std::lock_guard<std::mutex> guard(lock);
        return sent[channel];
    }
    // Completes the oldest lent buffer of a channel with `data` (cut to the buffer) and a byte count of
    // `bytes` (the data's length unless given), on the calling thread.
    bool Complete(ULONG channel, const Bytes& data, std::optional<ULONG> bytes = std::nullopt) {
        PMHI_TRANSFER_DESCRIPTOR descriptor = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (lent[channel].empty()) {
                return false;
            }
            descriptor = lent[channel].front();
            lent[channel].pop_front();
        }
        PPIPE_TRANSFER_CONTEXT transfer = (PPIPE_TRANSFER_CONTEXT)descriptor->Cookie;
        const size_t copied = std::min<size_t>(data.size(), descriptor->Length);
        if (copied != 0) {
            std::memcpy(transfer->Element->Data, data.data(), copied);
        }
        descriptor->BytesTransferred = bytes.value_or(ULONG(data.size()));
        MHI_COMPLETION_RECORD record{};
        record.Cookie = descriptor->Cookie;
        record.BufferAddress = descriptor->BufferAddress;
        record.BytesTransferred = descriptor->BytesTransferred;
        record.Kind = MHI_COMPLETION_DATA;
        fakebus::CompletionOf(channel)(&record);
        return true;
    }
};
ScriptedMhi g_mhi;

MHI_STATUS ScriptedQueue(ULONG channel, PMHI_TRANSFER_DESCRIPTOR descriptor) {
    std::lock_guard<std::mutex> guard(g_mhi.lock);
    if (g_mhi.refuse) {
        return MHI_STATUS_ERROR;
    }
    if (channel == kControlOut || channel == kDataOut) {
        PPIPE_TRANSFER_CONTEXT transfer = (PPIPE_TRANSFER_CONTEXT)descriptor->Cookie;
        g_mhi.sent[channel].emplace_back(transfer->Element->Data,
                                         transfer->Element->Data + descriptor->Length);
    }
    g_mhi.lent[channel].push_back(descriptor);
    g_mhi.changed.notify_all();
    return MHI_STATUS_SUCCESS;
}

void ChannelClosed(ULONG channel) {
    std::lock_guard<std::mutex> guard(g_mhi.lock);
    g_mhi.lent[channel].clear();
}

//
// The host side: raw URBs on the controller's port.
//
struct Transfer {
    km::usb::UrbPtr urb = std::make_shared<km::usb::Urb>();
    std::mutex lock;
    std::condition_variable done;
    int completions = 0;
    NTSTATUS submitted = STATUS_PENDING;
    // Runs inside the completion, on the thread that completed the URB.
    std::function<void(Transfer&)> then;

    bool Wait() {
        std::unique_lock<std::mutex> guard(lock);
        return done.wait_for(guard, kWait, [&] { return completions > 0; });
    }
    bool Completed() {
        std::lock_guard<std::mutex> guard(lock);
        return completions > 0;
    }
    int Completions() {
        std::lock_guard<std::mutex> guard(lock);
        return completions;
    }
    Bytes Received() const { return Bytes(urb->buffer.begin(), urb->buffer.begin() + urb->actualLength); }
};
using TransferPtr = std::shared_ptr<Transfer>;

km::usb::ControllerPtr g_controller;

TransferPtr Submit(uint8_t endpoint, TransferType type, km::usb::SetupPacket setup, Bytes data,
                   std::function<void(Transfer&)> then = {}) {
    auto transfer = std::make_shared<Transfer>();
    transfer->urb->endpoint = endpoint;
    transfer->urb->type = type;
    transfer->urb->setup = setup;
    transfer->urb->buffer = std::move(data);
    transfer->then = std::move(then);
    transfer->submitted = g_controller->Submit(kPort, transfer->urb, [transfer](const km::usb::UrbPtr&) {
        if (transfer->then) {
            transfer->then(*transfer);
        }
        std::lock_guard<std::mutex> guard(transfer->lock);
        transfer->completions++;
        transfer->done.notify_all();
    });
    return transfer;
}

TransferPtr SendCommand(const Bytes& command) {
    return Submit(0, TransferType::Control, {0x21, 0x00, 0, 0, uint16_t(command.size())}, command);
}
TransferPtr GetResponse(uint16_t length = 4096) {
    return Submit(0, TransferType::Control, {0xA1, 0x01, 0, 0, length}, Bytes(length));
}
TransferPtr BulkIn(size_t length, std::function<void(Transfer&)> then = {}) {
    return Submit(0x81, TransferType::Bulk, {}, Bytes(length), std::move(then));
}
TransferPtr BulkOut(Bytes data) {
    return Submit(0x01, TransferType::Bulk, {}, std::move(data));
}
TransferPtr InterruptIn(size_t length, std::function<void(Transfer&)> then = {}) {
    return Submit(0x82, TransferType::Interrupt, {}, Bytes(length), std::move(then));
}

struct WakeListener : km::usb::PortListener {
    std::atomic<int> wakes{0};
    std::atomic<unsigned> interfaceNumber{~0u};
    void PortConnected(unsigned, km::usb::Speed) override {}
    void PortDisconnected(unsigned) override {}
    void FunctionWake(unsigned, unsigned number) override {
        interfaceNumber = number;
        wakes++;
    }
};

class WendrelUrbs : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_mhi.lock);
            g_mhi.lent.clear();
            g_mhi.sent.clear();
            g_mhi.refuse = false;
        }
        machine_ = std::make_unique<fakebus::Machine>(fakebus::Child::kWendrel);
        fakebus::TheScript().queue = ScriptedQueue;
        fakebus::TheScript().onClose = ChannelClosed;
        ASSERT_TRUE(machine_->Start());
        context_ = (PWDFDEVICE_CONTEXT)fakebus::Snapshot().callbackContext;
        ASSERT_NE(context_, nullptr);
        pipe_ = &context_->Pipes[kControlOut];
        ASSERT_EQ(pipe_->Valid, 1u);
        for (const auto& controller : km::usb::Controllers()) {
            g_controller = controller;
        }
        ASSERT_NE(g_controller, nullptr);
        g_controller->SetListener(&listener_);
        // The workers lend every receive buffer once the composition is built.
        ASSERT_TRUE(g_mhi.WaitLent(kControlIn, pipe_->CtrlRxCount));
        ASSERT_TRUE(g_mhi.WaitLent(kDataIn, pipe_->DataRxCount));
        ASSERT_GT(pipe_->DataRxCount, 0u);
    }
    void TearDown() override {
        if (g_controller != nullptr) {
            g_controller->SetListener(nullptr);
        }
        g_controller.reset();
        machine_.reset();
        EXPECT_EQ(km::test::PoolInUse(kMude).blocks, 0u);
        EXPECT_EQ(km::test::PoolInUse(kBulk).blocks, 0u);
        EXPECT_EQ(km::usb::LiveObjects().urbsInFlight, 0u);
    }

    // Every control-transmit element lent to channel 12 and none completed.
    void LendEveryControlElement() {
        for (ULONG i = 0; i < pipe_->CtrlTxCount; i++) {
            TransferPtr command = SendCommand(Pattern(64, i));
            ASSERT_TRUE(command->Wait());
            ASSERT_EQ(command->urb->status, STATUS_SUCCESS);
        }
        ASSERT_EQ(g_mhi.Lent(kControlOut), pipe_->CtrlTxCount);
    }

    // Pauses the data workers and waits until none runs, so that the pools can be read.
    void Quiesce() {
        for (ULONG role : {UdeWorkerDataRxPost, UdeWorkerBulkIn, UdeWorkerDataOut}) {
            (void)PausePipeWorker(pipe_, role);
            UdeWaitWorkerIdle(pipe_, role);
        }
    }
    void Resume() {
        for (ULONG role : {UdeWorkerDataRxPost, UdeWorkerBulkIn, UdeWorkerDataOut}) {
            (void)ResumePipeWorker(pipe_, role);
            (void)SignalPipeWorker(pipe_, role);
        }
    }
    static ULONG Count(PLIST_ENTRY list) {
        ULONG n = 0;
        for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
            n++;
        }
        return n;
    }

    std::unique_ptr<fakebus::Machine> machine_;
    PWDFDEVICE_CONTEXT context_ = nullptr;
    PPIPE_CONTEXT pipe_ = nullptr;
    WakeListener listener_;
};

//
// The command pass.
//
struct CommandCase {
    size_t length;
    NTSTATUS status;
    bool sent;
};

TEST_F(WendrelUrbs, EncapsulatedCommandsReachChannelTwelveWholeOrAreRefused) {
    const CommandCase cases[] = {
        {1, STATUS_SUCCESS, true},
        {64, STATUS_SUCCESS, true},
        {4096, STATUS_SUCCESS, true},
        {16384, STATUS_SUCCESS, true},
        {16385, STATUS_INVALID_BUFFER_SIZE, false},  // longer than the transmit element
        {65535, STATUS_INVALID_BUFFER_SIZE, false},
    };
    uint32_t seed = 0;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes command = Pattern(c.length, ++seed);
        const size_t before = g_mhi.Sent(kControlOut).size();
        TransferPtr t = SendCommand(command);
        ASSERT_TRUE(t->Wait());
        EXPECT_EQ(t->urb->status, c.status);
        EXPECT_EQ(t->urb->actualLength, c.sent ? c.length : 0u);
        const std::vector<Bytes> sent = g_mhi.Sent(kControlOut);
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(sent.back(), command);
            // The module takes it: the element goes back to the free list.
            ASSERT_TRUE(g_mhi.Complete(kControlOut, {}, ULONG(c.length)));
        }
    }
    EXPECT_EQ(g_mhi.Lent(kControlOut), 0u);
}

// Replies on channel 13 become RESPONSE_AVAILABLE notifications for the pending interrupt-IN
// transfers, one whole notification per transfer, and responses for GET_ENCAPSULATED_RESPONSE.
TEST_F(WendrelUrbs, TheInterruptPumpHandsOneNotificationToEachTransfer) {
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(g_mhi.Complete(kControlIn, Pattern(48 * i, i)));
    }
    std::vector<TransferPtr> interrupts;
    for (int i = 0; i < 4; i++) {
        interrupts.push_back(InterruptIn(16));
    }
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(interrupts[i]->Wait());
        EXPECT_EQ(interrupts[i]->urb->status, STATUS_SUCCESS);
        EXPECT_EQ(interrupts[i]->Received(), kResponseAvailable);
    }
    EXPECT_FALSE(interrupts[3]->Completed()) << "no fourth notification";
    for (uint32_t i = 1; i <= 3; i++) {
        TransferPtr response = GetResponse();
        ASSERT_TRUE(response->Wait());
        EXPECT_EQ(response->urb->status, STATUS_SUCCESS);
        EXPECT_EQ(response->Received(), Pattern(48 * i, i));
    }
    // The next reply goes to the transfer that waited.
    ASSERT_TRUE(g_mhi.Complete(kControlIn, Pattern(20, 9)));
    ASSERT_TRUE(interrupts[3]->Wait());
    EXPECT_EQ(interrupts[3]->Received(), kResponseAvailable);

    // A transfer too short for the notification fails, and the notification waits for the next one.
    TransferPtr shortOne = InterruptIn(4);
    ASSERT_TRUE(g_mhi.Complete(kControlIn, Pattern(20, 10)));
    ASSERT_TRUE(shortOne->Wait());
    EXPECT_EQ(shortOne->urb->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(shortOne->urb->actualLength, 0u);
    TransferPtr next = InterruptIn(8);
    ASSERT_TRUE(next->Wait());
    EXPECT_EQ(next->Received(), kResponseAvailable);
    // A transfer without a buffer carries nothing and completes at once.
    ASSERT_TRUE(g_mhi.Complete(kControlIn, Pattern(20, 11)));
    TransferPtr empty = InterruptIn(0);
    ASSERT_TRUE(empty->Wait());
    EXPECT_EQ(empty->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(empty->urb->actualLength, 0u);
    TransferPtr last = InterruptIn(16);
    ASSERT_TRUE(last->Wait());
    EXPECT_EQ(last->Received(), kResponseAvailable);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(GetResponse()->Wait());
    }
}

//
// Cancels.
//
TEST_F(WendrelUrbs, AParkedCommandThatIsCancelledIsNeverSentAndTheControlQueueGoesOn) {
    LendEveryControlElement();
    TransferPtr parked = SendCommand(Pattern(100, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(parked->Completed()) << "no free element: the command waits";
    g_controller->Cancel(parked->urb);
    ASSERT_TRUE(parked->Wait());
    EXPECT_EQ(parked->urb->status, STATUS_CANCELLED);
    // The sequential queue hands over the next command, which waits for an element and then goes out.
    TransferPtr next = SendCommand(Pattern(200, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(next->Completed());
    ASSERT_TRUE(g_mhi.Complete(kControlOut, {}, 64));
    ASSERT_TRUE(next->Wait());
    EXPECT_EQ(next->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(next->urb->actualLength, 200u);
    const std::vector<Bytes> sent = g_mhi.Sent(kControlOut);
    EXPECT_EQ(sent.back(), Pattern(200, 2000));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), Pattern(100, 1000)), 0) << "the cancelled one never went";
    EXPECT_EQ(parked->Completions(), 1);
}

// The host cancels a parked command just as a control-OUT completion frees the element the worker
// sends it with: every command completes exactly once, sent whole or cancelled and never sent.
TEST_F(WendrelUrbs, CancelsRacingTheWorkerCompleteEachCommandOnce) {
    LendEveryControlElement();
    int sentCount = 0;
    int cancelled = 0;
    for (uint32_t round = 0; round < 100; round++) {
        const Bytes command = Pattern(32 + round, 5000 + round);
        TransferPtr t = SendCommand(command);
        std::thread canceller([&] { g_controller->Cancel(t->urb); });
        ASSERT_TRUE(g_mhi.Complete(kControlOut, {}, 64));
        canceller.join();
        ASSERT_TRUE(t->Wait());
        const std::vector<Bytes> sent = g_mhi.Sent(kControlOut);
        if (t->urb->status == STATUS_SUCCESS) {
            sentCount++;
            EXPECT_EQ(sent.back(), command);
        } else {
            ASSERT_EQ(t->urb->status, STATUS_CANCELLED);
            cancelled++;
            EXPECT_NE(sent.back(), command);
            // The element the cancelled command did not take goes to the next one.
            TransferPtr filler = SendCommand(Pattern(16, round));
            ASSERT_TRUE(filler->Wait());
            ASSERT_EQ(filler->urb->status, STATUS_SUCCESS);
        }
        ASSERT_EQ(g_mhi.Lent(kControlOut), pipe_->CtrlTxCount);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sentCount + cancelled, 100);
}

//
// Hosts that submit the next URB from inside a completion.
//
TEST_F(WendrelUrbs, AHostThatResubmitsFromInsideItsCompletionsMeetsNoDeadlock) {
    // Bulk IN: the module fills every copy node and every receive buffer while the host reads
    // nothing; then one read whose completion submits the next, and so on, empties them all. Each
    // new read finds the receive pool with nothing posted, so its queue-ready callback moves data into
    // the node just freed, on the thread that completed the read.
    const ULONG blocks = pipe_->CopyNodeCount + pipe_->DataRxCount;
    for (ULONG i = 0; i < blocks; i++) {
        ASSERT_TRUE(g_mhi.WaitLent(kDataIn, 1));
        ASSERT_TRUE(g_mhi.Complete(kDataIn, Pattern(16, i)));
    }
    EXPECT_EQ(g_mhi.Lent(kDataIn), 0u) << "every receive buffer waits for a node";

    std::mutex lock;
    std::condition_variable allRead;
    std::vector<uint32_t> seeds;
    std::atomic<int> reading{0};  // completions still inside their resubmission
    std::function<void(Transfer&)> reread = [&](Transfer& done) {
        reading++;
        bool more;
        {
            std::lock_guard<std::mutex> guard(lock);
            seeds.push_back(done.urb->status == STATUS_SUCCESS && done.urb->actualLength == 16
                                ? SeedOf(done.Received())
                                : ~0u);
            more = seeds.size() < blocks;
            allRead.notify_all();
        }
        if (more) {
            (void)BulkIn(1024, reread);
        }
        reading--;
    };
    (void)BulkIn(1024, reread);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(allRead.wait_for(guard, kWait, [&] { return seeds.size() >= blocks; })) << seeds.size();
        for (ULONG i = 0; i < blocks; i++) {
            ASSERT_EQ(seeds[i], i) << "in the order the module filled them";
        }
    }
    while (reading != 0) {
        std::this_thread::yield();
    }
    // Every receive buffer is lent again.
    ASSERT_TRUE(g_mhi.WaitLent(kDataIn, pipe_->DataRxCount));

    // Interrupt IN and GET_ENCAPSULATED_RESPONSE: each notification's completion asks for the response
    // and the next notification from inside the completion.
    std::atomic<int> notified{0};
    std::atomic<int> fetched{0};
    std::atomic<int> running{0};  // completions still inside their resubmission
    std::function<void(Transfer&)> renotify = [&](Transfer& done) {
        running++;
        if (done.urb->status == STATUS_SUCCESS) {
            const int count = ++notified;
            (void)Submit(0, TransferType::Control, {0xA1, 0x01, 0, 0, 4096}, Bytes(4096),
                         [&](Transfer& response) {
                             if (response.urb->status == STATUS_SUCCESS && response.urb->actualLength == 48) {
                                 fetched++;
                             }
                         });
            if (count < 40) {
                (void)InterruptIn(16, renotify);
            }
        }
        running--;
    };
    (void)InterruptIn(16, renotify);
    for (uint32_t i = 0; i < 40; i++) {
        ASSERT_TRUE(g_mhi.WaitLent(kControlIn, 1));
        ASSERT_TRUE(g_mhi.Complete(kControlIn, Pattern(48, i)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((notified < 40 || fetched < 40 || running != 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(notified.load(), 40);
    EXPECT_EQ(fetched.load(), 40);
}

//
// Bulk IN and bulk OUT.
//
struct BulkInCase {
    const char* name;
    std::vector<ULONG> buffers;   // byte counts the module completes, in order
    size_t request;               // the host's bulk-IN length
    std::vector<ULONG> expected;  // the transfers the host receives, in order
};

TEST_F(WendrelUrbs, ReceiveBuffersBecomeBulkInTransfersOfATableOfSizes) {
    const BulkInCase cases[] = {
        {"a full buffer over half-size requests", {32768}, 16384, {16384, 16384}},
        {"a small buffer ends its transfer", {100, 200}, 16384, {100, 200}},
        {"an empty buffer is an empty transfer", {0, 64}, 16384, {0, 64}},
        {"a request larger than every buffer", {1500, 32768, 9000}, 65536, {1500, 32768, 9000}},
        {"a buffer split unevenly", {10000}, 4096, {4096, 4096, 1808}},
        {"NTB input size blocks", {16384, 16384, 8192}, 16384, {16384, 16384, 8192}},
        {"a count beyond the buffer is clamped", {0x7FFFFFFF}, 32768, {32768}},
        {"one-byte requests", {3}, 1, {1, 1, 1}},
    };
    uint32_t seed = 0;
    for (const BulkInCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        for (ULONG bytes : c.buffers) {
            const Bytes data = Pattern(std::min<ULONG>(bytes, 32768), ++seed);
            stream.insert(stream.end(), data.begin(), data.end());
            ASSERT_TRUE(g_mhi.WaitLent(kDataIn, 1));
            ASSERT_TRUE(g_mhi.Complete(kDataIn, data, bytes));
        }
        Bytes received;
        for (ULONG expected : c.expected) {
            TransferPtr t = BulkIn(c.request);
            ASSERT_TRUE(t->Wait());
            EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
            EXPECT_EQ(t->urb->actualLength, expected);
            const Bytes part = t->Received();
            received.insert(received.end(), part.begin(), part.end());
        }
        EXPECT_EQ(received, stream) << "every byte once, in order";
        TransferPtr extra = BulkIn(c.request);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(extra->Completed()) << "nothing more";
        g_controller->Cancel(extra->urb);
        ASSERT_TRUE(extra->Wait());
    }
    ASSERT_TRUE(g_mhi.WaitLent(kDataIn, pipe_->DataRxCount)) << "every buffer lent again";
}

struct BulkOutCase {
    const char* name;
    size_t length;  // SIZE_MAX: the element size; SIZE_MAX - 1: one byte more
    NTSTATUS status;
    bool sent;
};

TEST_F(WendrelUrbs, BulkOutTransfersOfATableOfSizes) {
    const size_t element = pipe_->DataTxElementSize;
    ASSERT_EQ(element, context_->NtbParameters.dwNtbOutMaxSize);
    const BulkOutCase cases[] = {
        {"one byte", 1, STATUS_SUCCESS, true},
        {"a 1500-byte datagram's block", 1540, STATUS_SUCCESS, true},
        {"exactly the element", SIZE_MAX, STATUS_SUCCESS, true},
        {"one byte more: dropped", SIZE_MAX - 1, STATUS_SUCCESS, false},
        {"no buffer", 0, STATUS_SUCCESS, false},
    };
    uint32_t seed = 0;
    for (const BulkOutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = c.length == SIZE_MAX       ? element
                              : c.length == SIZE_MAX - 1 ? element + 1
                                                         : c.length;
        const Bytes data = Pattern(length, ++seed);
        const size_t before = g_mhi.Sent(kDataOut).size();
        TransferPtr t = BulkOut(data);
        ASSERT_TRUE(t->Wait());
        EXPECT_EQ(t->urb->status, c.status);
        EXPECT_EQ(t->urb->actualLength, c.sent ? length : 0u);
        const std::vector<Bytes> sent = g_mhi.Sent(kDataOut);
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(sent.back(), data);
            ASSERT_TRUE(g_mhi.Complete(kDataOut, {}, ULONG(length)));
        }
    }
    // Every element lent and none completed: the next transfers wait, in order, for a completion.
    std::vector<TransferPtr> queued;
    for (ULONG i = 0; i < pipe_->DataTxCount + 3; i++) {
        queued.push_back(BulkOut(Pattern(100, 100 + i)));
    }
    ASSERT_TRUE(g_mhi.WaitLent(kDataOut, pipe_->DataTxCount));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_mhi.Lent(kDataOut), pipe_->DataTxCount);
    EXPECT_FALSE(queued.back()->Completed());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(g_mhi.Complete(kDataOut, {}, 100));
    }
    for (const TransferPtr& t : queued) {
        ASSERT_TRUE(t->Wait());
        EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
    }
    const std::vector<Bytes> sent = g_mhi.Sent(kDataOut);
    for (ULONG i = 0; i < pipe_->DataTxCount + 3; i++) {
        EXPECT_EQ(sent[sent.size() - (pipe_->DataTxCount + 3) + i], Pattern(100, 100 + i));
    }
    while (g_mhi.Complete(kDataOut, {}, 100)) {
    }
    Quiesce();
    (void)RecycleDataTxBuffers(pipe_);
    EXPECT_EQ(Count(&pipe_->DataTxPool.FreeList), pipe_->DataTxCount);
    EXPECT_EQ(pipe_->DataTxPool.OutCount, 0);
    EXPECT_EQ(pipe_->InFlight[UdeKindDataOut], 0);
    Resume();
}

// Data that waits with no bulk-IN read pending wakes an armed function once, from the bulk-IN worker
// with no lock held (the class extension's function wake is PASSIVE_LEVEL only).
TEST_F(WendrelUrbs, DataWaitingWithNoReadPendingWakesTheArmedFunctionOnce) {
    (void)InterlockedExchange(&pipe_->WakeArmed, 1);
    ASSERT_TRUE(g_mhi.Complete(kDataIn, Pattern(100, 1)));
    ASSERT_TRUE(g_mhi.Complete(kDataIn, Pattern(100, 2)));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (listener_.wakes == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(listener_.wakes.load(), 1);
    EXPECT_EQ(listener_.interfaceNumber.load(), 0u);
    EXPECT_EQ(InterlockedCompareExchange(&pipe_->WakeArmed, 0, 0), 0);
    for (uint32_t i = 1; i <= 2; i++) {
        TransferPtr t = BulkIn(1024);
        ASSERT_TRUE(t->Wait());
        EXPECT_EQ(t->Received(), Pattern(100, i));
    }
}

//
// Lending and taking back, with completions, flushes and pipe restarts interleaved.
//
TEST_F(WendrelUrbs, BuffersLentAndTakenBackWithFlushesAndRestartsInterleavedAreNeitherLostNorDoubled) {
    std::mt19937 random(20261231);
    uint32_t nextSeed = 0;
    uint32_t firstAfterReset = 0;
    std::vector<uint32_t> delivered;
    std::vector<TransferPtr> reads;
    std::vector<TransferPtr> writes;
    size_t outSent = 0;
    std::vector<Bytes> outQueued;

    auto collect = [&] {
        for (auto it = reads.begin(); it != reads.end();) {
            if (!(*it)->Completed()) {
                ++it;
                continue;
            }
            // Flushed buffers come as empty blocks.
            if ((*it)->urb->status == STATUS_SUCCESS && (*it)->urb->actualLength >= 4) {
                delivered.push_back(SeedOf((*it)->Received()));
            }
            it = reads.erase(it);
        }
    };
    for (int step = 0; step < 600; step++) {
        const int action = int(random() % 100);
        if (action < 40) {
            if (g_mhi.Lent(kDataIn) != 0) {
                ASSERT_TRUE(g_mhi.Complete(kDataIn, Pattern(8 + random() % 2000, nextSeed++)));
            }
        } else if (action < 65) {
            reads.push_back(BulkIn(32768));
        } else if (action < 80) {
            outQueued.push_back(Pattern(16 + random() % 3000, 100000 + step));
            writes.push_back(BulkOut(outQueued.back()));
        } else if (action < 92) {
            (void)g_mhi.Complete(kDataOut, {}, 16);
        } else if (action < 96) {
            // A local flush of the data channels, the workers paused: every lent buffer comes back
            // with no data.
            Quiesce();
            UdeFlushChannelLocally(pipe_, UdeKindDataIn, FALSE);
            UdeFlushChannelLocally(pipe_, UdeKindDataOut, FALSE);
            KeClearEvent(&pipe_->ResetDone[UdeKindDataIn]);
            KeClearEvent(&pipe_->ResetDone[UdeKindDataOut]);
            {
                std::lock_guard<std::mutex> guard(g_mhi.lock);
                g_mhi.lent[kDataIn].clear();
                g_mhi.lent[kDataOut].clear();
            }
            firstAfterReset = nextSeed;
            Resume();
        } else {
            // The pipes restart as after D3: every channel flushed, closed and opened again.
            ASSERT_EQ(RestartPipes(context_), STATUS_SUCCESS);
            firstAfterReset = nextSeed;
        }
        collect();
    }
    // Drain: the module completes everything, the host reads until nothing is left.
    while (g_mhi.Complete(kDataOut, {}, 16)) {
    }
    for (const TransferPtr& t : writes) {
        ASSERT_TRUE(t->Wait());
        EXPECT_EQ(t->Completions(), 1);
        EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
        if (t->urb->actualLength != 0) {
            outSent++;
        }
    }
    EXPECT_EQ(outSent, writes.size()) << "every bulk-OUT transfer was queued to MHI";
    while (g_mhi.Complete(kDataOut, {}, 16)) {
    }
    const uint32_t lastSeed = nextSeed;
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(g_mhi.WaitLent(kDataIn, 1));
        ASSERT_TRUE(g_mhi.Complete(kDataIn, Pattern(64, nextSeed++)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline &&
           (delivered.empty() || delivered.back() != lastSeed + 2)) {
        // Whatever waits (empty blocks of the flushes too) is read until the last block comes.
        while (reads.size() < 8) {
            reads.push_back(BulkIn(32768));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        collect();
    }
    for (const TransferPtr& t : reads) {
        g_controller->Cancel(t->urb);
        ASSERT_TRUE(t->Wait());
    }
    reads.clear();

    // Blocks come in the order the module filled them, none twice, and none after a reset is lost.
    ASSERT_FALSE(delivered.empty());
    for (size_t i = 1; i < delivered.size(); i++) {
        ASSERT_LT(delivered[i - 1], delivered[i]) << "at " << i;
    }
    for (uint32_t seed = firstAfterReset; seed < nextSeed; seed++) {
        EXPECT_NE(std::find(delivered.begin(), delivered.end(), seed), delivered.end()) << seed;
    }
    // Every element and node is back where it belongs.
    ASSERT_TRUE(g_mhi.WaitLent(kDataIn, pipe_->DataRxCount));
    Quiesce();
    (void)RecycleDataTxBuffers(pipe_);
    EXPECT_EQ(Count(&pipe_->DataRxPool.PostedList), pipe_->DataRxCount);
    EXPECT_EQ(Count(&pipe_->DataRxPool.FreeList), 0u);
    EXPECT_EQ(Count(&pipe_->DataRxPool.CompletedList), 0u);
    EXPECT_EQ(pipe_->DataRxPool.OutCount, LONG(pipe_->DataRxCount));
    EXPECT_EQ(pipe_->InFlight[UdeKindDataIn], LONG(pipe_->DataRxCount));
    EXPECT_EQ(Count(&pipe_->CopyFreeList), pipe_->CopyNodeCount);
    EXPECT_EQ(pipe_->CopyFreeCount, LONG(pipe_->CopyNodeCount));
    EXPECT_EQ(Count(&pipe_->DataTxPool.FreeList), pipe_->DataTxCount);
    EXPECT_EQ(pipe_->DataTxPool.OutCount, 0);
    EXPECT_EQ(pipe_->InFlight[UdeKindDataOut], 0);
    Resume();
}

// The four paths with the driver key's LogPackets: an encapsulated command, a response fetched by
// GET_ENCAPSULATED_RESPONSE, a bulk-OUT and a bulk-IN transfer each go to the MBIM message log when it
// is 1 (the two MBIM messages decoded, the two transfer blocks as their lengths, every buffer's first
// bytes in hex), and nothing of them is traced with 0.
TEST_F(WendrelUrbs, EveryPathGoesToTheMessageLogOnlyWithLogPacketsOne) {
    plat::trace::Enable(true);
    auto hex = [](const Bytes& bytes) {
        std::string line;
        char digits[4];
        for (size_t i = 0; i < 16 && i < bytes.size(); i++) {
            std::snprintf(digits, sizeof(digits), " %02x", bytes[i]);
            line += digits;
        }
        return line;
    };
    auto mismatch = [](const Bytes& block) {
        uint32_t messageLength = 0;
        std::memcpy(&messageLength, block.data() + 4, 4);
        return "mbim_dump: MessageLength " + std::to_string(messageLength) + ", buffer length " +
               std::to_string(block.size()) + ": not decoded";
    };
    const Bytes open = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x10, 0, 0};
    const Bytes done = {1, 0, 0, 0x80, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    // Transfer blocks lead with "NCMH": no MBIM message type.
    Bytes out = Pattern(64, 1);
    Bytes in = Pattern(80, 2);
    std::memcpy(out.data(), "NCMH", 4);
    std::memcpy(in.data(), "NCMH", 4);
    for (ULONG logPackets : {0u, 1u}) {
        SCOPED_TRACE(logPackets);
        context_->LogPackets = logPackets;
        plat::trace::Clear();
        TransferPtr command = SendCommand(open);
        ASSERT_TRUE(command->Wait());
        ASSERT_EQ(command->urb->status, STATUS_SUCCESS);
        ASSERT_TRUE(g_mhi.Complete(kControlOut, {}, ULONG(open.size())));
        ASSERT_TRUE(g_mhi.Complete(kControlIn, done));
        // The reply is a response once RESPONSE_AVAILABLE says so.
        TransferPtr available = InterruptIn(16);
        ASSERT_TRUE(available->Wait());
        ASSERT_EQ(available->Received(), kResponseAvailable);
        TransferPtr response = GetResponse();
        ASSERT_TRUE(response->Wait());
        ASSERT_EQ(response->Received(), done);
        TransferPtr sent = BulkOut(out);
        ASSERT_TRUE(sent->Wait());
        ASSERT_EQ(sent->urb->actualLength, out.size());
        ASSERT_TRUE(g_mhi.Complete(kDataOut, {}, ULONG(out.size())));
        ASSERT_TRUE(g_mhi.WaitLent(kDataIn, 1));
        ASSERT_TRUE(g_mhi.Complete(kDataIn, in));
        TransferPtr received = BulkIn(16384);
        ASSERT_TRUE(received->Wait());
        ASSERT_EQ(received->Received(), in);

        std::vector<std::string> lines;
        for (const plat::trace::Line& line : plat::trace::Snapshot()) {
            if (line.component == "wendrel") {
                lines.push_back(line.text);
            }
        }
        auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
        const long expected = logPackets == 1 ? 1 : 0;
        EXPECT_EQ(count("S MessageType MBIM_OPEN_MSG (0x00000001)"), expected);
        EXPECT_EQ(count("S   MaxControlTransfer 4096"), expected);
        EXPECT_EQ(count(hex(open)), expected);
        EXPECT_EQ(count("R MessageType MBIM_OPEN_DONE (0x80000001)"), expected);
        EXPECT_EQ(count("R   Status MBIM_STATUS_SUCCESS (0)"), expected);
        EXPECT_EQ(count(hex(done)), expected);
        EXPECT_EQ(count(mismatch(out)), expected);
        EXPECT_EQ(count(hex(out)), expected);
        EXPECT_EQ(count(hex(Bytes(out.begin() + 16, out.end()))), expected);
        EXPECT_EQ(count(mismatch(in)), expected);
        EXPECT_EQ(count(hex(in)), expected);
        EXPECT_EQ(count(hex(Bytes(in.begin() + 16, in.end()))), expected);
    }
    plat::trace::Enable(false);
}

}  // namespace
