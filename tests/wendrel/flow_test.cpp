// Wendrel's buffers lent to the bus driver and taken back, on the fake parent whose QueueTransfer the
// test scripts: submission order on the pending lists, completions (also one that arrives while
// QueueTransfer is still running), flushes between completions, a refused transfer, byte counts larger
// than the buffer, the control-receive flow into the response and notification queues with their
// bounds, and the SERIAL_STATE notification of a control-signal record.
#include <gtest/gtest.h>
#include <km/test.h>
#include <plat/trace.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

#include "fake_bus.h"

namespace {

const ULONG kMude = km::test::Tag("MUDE");

// The scripted QueueTransfer: refuses, accepts and records, or completes at once on the caller's
// thread (as a completion on another processor may arrive before QueueTransfer returns).
enum class QueueMode { kAccept, kRefuse, kCompleteAtOnce };

struct Lender {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<PMHI_TRANSFER_DESCRIPTOR> lent;
    QueueMode mode = QueueMode::kAccept;
    ULONG atOnceBytes = 0;
    MHI_COMPLETION_CALLBACK atOnce = nullptr;
};
Lender g_lender;

MHI_STATUS ScriptedQueue(PMHI_TRANSFER_DESCRIPTOR descriptor) {
    QueueMode mode;
    {
        std::lock_guard<std::mutex> guard(g_lender.lock);
        mode = g_lender.mode;
        if (mode == QueueMode::kAccept) {
            g_lender.lent.push_back(descriptor);
            g_lender.changed.notify_all();
        }
    }
    if (mode == QueueMode::kRefuse) {
        return MHI_STATUS_ERROR;
    }
    if (mode == QueueMode::kCompleteAtOnce) {
        descriptor->BytesTransferred = g_lender.atOnceBytes;
        MHI_COMPLETION_RECORD record{};
        record.Cookie = descriptor->Cookie;
        record.BufferAddress = descriptor->BufferAddress;
        record.BytesTransferred = descriptor->BytesTransferred;
        record.Kind = MHI_COMPLETION_DATA;
        g_lender.atOnce(&record);
    }
    return MHI_STATUS_SUCCESS;
}

// Completes a lent descriptor with `bytes` of `fill` written into its element, as the bus driver does.
void Complete(PMHI_TRANSFER_DESCRIPTOR descriptor, ULONG bytes, UCHAR fill,
              MHI_COMPLETION_CALLBACK callback) {
    PPIPE_TRANSFER_CONTEXT transfer = (PPIPE_TRANSFER_CONTEXT)descriptor->Cookie;
    RtlFillMemory(transfer->Element->Data, bytes < descriptor->Length ? bytes : descriptor->Length, fill);
    descriptor->BytesTransferred = bytes;
    MHI_COMPLETION_RECORD record{};
    record.Cookie = descriptor->Cookie;
    record.BufferAddress = descriptor->BufferAddress;
    record.BytesTransferred = bytes;
    record.Kind = MHI_COMPLETION_DATA;
    callback(&record);
}

ULONG Count(PLIST_ENTRY list) {
    ULONG n = 0;
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
        n++;
    }
    return n;
}

class WendrelFlows : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lender.lock);
            g_lender.lent.clear();
            g_lender.mode = QueueMode::kAccept;
        }
        machine_ = std::make_unique<fakebus::Machine>();
        ASSERT_TRUE(machine_->Start());
        context_ = fakebus::HarnessContext();
        ASSERT_NE(context_, nullptr);
        ASSERT_TRUE(machine_->Bind(context_));
        context_->Interface.QueueTransfer = ScriptedQueue;
        context_->CurrentEnvironment = MHI_EE_AMSS;
        mudeBefore_ = km::test::PoolInUse(kMude).blocks;
    }
    void TearDown() override {
        if (context_ != nullptr) {
            EXPECT_EQ(TearDownComposition(context_, FALSE), STATUS_SUCCESS);
            EXPECT_EQ(km::test::PoolInUse(kMude).blocks, mudeBefore_) << "every transfer and node freed";
        }
        machine_.reset();
    }

    // The MBIM function's control pipe on channels 12/13 with its interrupt endpoint's queues.
    PPIPE_CONTEXT ControlPipe() {
        context_->FunctionPipe[UdeFunctionMbim] = 12;
        EXPECT_EQ(
            SetUpPipe(context_->Device, context_->DeviceEntries, 12, 13, UDE_NO_CHANNEL, UDE_NO_CHANNEL),
            STATUS_SUCCESS);
        PPIPE_CONTEXT pipe = &context_->Pipes[12];
        WDFQUEUE queue = nullptr;
        EXPECT_EQ(CreateInterruptInQueue(context_->Device, 12, &queue), STATUS_SUCCESS);
        pipe->InterfaceNumber = 0;
        return pipe;
    }

    // Waits (bounded) until `n` descriptors are lent and takes them, oldest first.
    std::vector<PMHI_TRANSFER_DESCRIPTOR> TakeLent(size_t n) {
        std::unique_lock<std::mutex> guard(g_lender.lock);
        EXPECT_TRUE(g_lender.changed.wait_for(guard, std::chrono::seconds(10),
                                              [&] { return g_lender.lent.size() >= n; }));
        std::vector<PMHI_TRANSFER_DESCRIPTOR> taken;
        while (taken.size() < n && !g_lender.lent.empty()) {
            taken.push_back(g_lender.lent.front());
            g_lender.lent.pop_front();
        }
        return taken;
    }

    static std::vector<std::vector<UCHAR>> Nodes(PPIPE_CONTEXT pipe, PLIST_ENTRY list) {
        std::vector<std::vector<UCHAR>> nodes;
        WdfSpinLockAcquire(pipe->NotificationLock);
        for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
            PCONTROL_QUEUE_NODE node = CONTAINING_RECORD(e, CONTROL_QUEUE_NODE, Link);
            nodes.emplace_back(node->Data, node->Data + node->Length);
        }
        WdfSpinLockRelease(pipe->NotificationLock);
        return nodes;
    }

    std::unique_ptr<fakebus::Machine> machine_;
    PWDFDEVICE_CONTEXT context_ = nullptr;
    size_t mudeBefore_ = 0;
};

// Every free control-receive buffer is lent, in pool order; the pending list follows the posted list.
TEST_F(WendrelFlows, ControlReceiveBuffersAreLentInOrderAndRepliesBecomeResponses) {
    PPIPE_CONTEXT pipe = ControlPipe();
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlRx));
    ASSERT_TRUE(PostFreeCtrlRxBuffers(pipe));
    std::vector<PMHI_TRANSFER_DESCRIPTOR> lent = TakeLent(50);
    ASSERT_EQ(lent.size(), 50u);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 50);
    EXPECT_EQ(pipe->CtrlRxPool.OutCount, 50);
    EXPECT_EQ(Count(&pipe->CtrlRxPool.FreeList), 0u);
    // Same elements, same order, on both lists.
    PLIST_ENTRY posted = pipe->CtrlRxPool.PostedList.Flink;
    PLIST_ENTRY pending = pipe->PendingList[UdeKindControlIn].Flink;
    for (PMHI_TRANSFER_DESCRIPTOR d : lent) {
        PPIPE_TRANSFER_CONTEXT t = (PPIPE_TRANSFER_CONTEXT)d->Cookie;
        EXPECT_EQ(&t->Link, pending);
        EXPECT_EQ(&t->Element->Link, posted);
        EXPECT_EQ(d->Length, 16384u);
        EXPECT_EQ(d->Flags, MHI_TRANSFER_FLAG_NOTIFY);
        EXPECT_EQ(d->BufferAddress, (ULONG64)MmGetPhysicalAddress(t->Element->Data).QuadPart);
        posted = posted->Flink;
        pending = pending->Flink;
    }

    // Three replies, one empty one and one whose count is larger than the buffer.
    Complete(lent[0], 100, 0x11, CtrlRxTransferComplete);
    Complete(lent[1], 0, 0x22, CtrlRxTransferComplete);
    Complete(lent[2], 16384, 0x33, CtrlRxTransferComplete);
    Complete(lent[3], 0x7FFFFFFF, 0x44, CtrlRxTransferComplete);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 46);
    EXPECT_EQ(Count(&pipe->CtrlRxPool.CompletedList), 4u);
    EXPECT_TRUE(QueueCtrlResponses(pipe));
    EXPECT_EQ(Count(&pipe->CtrlRxPool.FreeList), 4u);
    EXPECT_EQ(pipe->CtrlRxPool.OutCount, 46);

    auto responses = Nodes(pipe, &pipe->ResponseList);
    ASSERT_EQ(responses.size(), 3u) << "the empty reply gives no response";
    EXPECT_EQ(responses[0], std::vector<UCHAR>(100, 0x11));
    EXPECT_EQ(responses[1], std::vector<UCHAR>(16384, 0x33));
    EXPECT_EQ(responses[2], std::vector<UCHAR>(16384, 0x44)) << "clamped to the element";
    auto notifications = Nodes(pipe, &pipe->NotificationList);
    ASSERT_EQ(notifications.size(), 3u);
    for (const auto& n : notifications) {
        EXPECT_EQ(n, (std::vector<UCHAR>{0xA1, 0x01, 0, 0, 0, 0, 0, 0}));
    }

    // The freed buffers are lent again behind the ones still out.
    ASSERT_TRUE(PostFreeCtrlRxBuffers(pipe));
    EXPECT_EQ(TakeLent(4).size(), 4u);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 50);
}

// A completion naming a later transfer takes back the older ones too; one that names a transfer not
// on the list empties it; a flush between completions takes the rest back empty, and a submission
// while it runs is refused.
TEST_F(WendrelFlows, CompletionsAndFlushesInterleavedLoseNoBufferAndHandNoneBackTwice) {
    PPIPE_CONTEXT pipe = ControlPipe();
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlRx));
    ASSERT_TRUE(PostFreeCtrlRxBuffers(pipe));
    std::vector<PMHI_TRANSFER_DESCRIPTOR> lent = TakeLent(50);
    ASSERT_EQ(lent.size(), 50u);

    Complete(lent[2], 8, 0x55, CtrlRxTransferComplete);  // takes 0 and 1 (with what they hold) as well
    EXPECT_EQ(Count(&pipe->CtrlRxPool.CompletedList), 3u);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 47);

    UdeFlushChannelLocally(pipe, UdeKindControlIn, FALSE);
    EXPECT_TRUE(IsListEmpty(&pipe->PendingList[UdeKindControlIn]));
    EXPECT_TRUE(IsListEmpty(&pipe->CtrlRxPool.PostedList));
    EXPECT_EQ(Count(&pipe->CtrlRxPool.CompletedList), 50u);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 0);
    EXPECT_EQ(pipe->Resetting[UdeKindControlIn], 0u);
    ULONG withData = 0;
    for (PLIST_ENTRY e = pipe->CtrlRxPool.CompletedList.Flink; e != &pipe->CtrlRxPool.CompletedList;
         e = e->Flink) {
        withData += CONTAINING_RECORD(e, MHI_BUFFER_ELEMENT, Link)->ByteCount != 0 ? 1 : 0;
    }
    EXPECT_EQ(withData, 1u) << "only the completed transfer carries bytes";
    EXPECT_TRUE(QueueCtrlResponses(pipe));
    EXPECT_EQ(Count(&pipe->CtrlRxPool.FreeList), 50u);
    EXPECT_EQ(pipe->CtrlRxPool.OutCount, 0);
    EXPECT_EQ(Nodes(pipe, &pipe->ResponseList).size(), 1u);

    // Being flushed: refused, nothing lent.
    PMHI_BUFFER_ELEMENT element =
        CONTAINING_RECORD(pipe->CtrlRxPool.FreeList.Flink, MHI_BUFFER_ELEMENT, Link);
    pipe->Resetting[UdeKindControlIn] = 1;
    EXPECT_EQ(PostCtrlRxBuffer(pipe, element), STATUS_INVALID_PARAMETER);
    pipe->Resetting[UdeKindControlIn] = 0;
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 0);
    EXPECT_TRUE(IsListEmpty(&pipe->PendingList[UdeKindControlIn]));
}

// A refused QueueTransfer leaves nothing lent; a completion that arrives before QueueTransfer returns
// finds its transfer listed.
TEST_F(WendrelFlows, ARefusedTransferLeavesNothingAndAnEarlyCompletionFindsItsTransfer) {
    PPIPE_CONTEXT pipe = ControlPipe();
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlRx));
    PMHI_BUFFER_ELEMENT element =
        CONTAINING_RECORD(RemoveHeadList(&pipe->CtrlRxPool.FreeList), MHI_BUFFER_ELEMENT, Link);
    InsertTailList(&pipe->CtrlRxPool.PostedList, &element->Link);

    g_lender.mode = QueueMode::kRefuse;
    const size_t before = km::test::PoolInUse(kMude).blocks;
    EXPECT_EQ(PostCtrlRxBuffer(pipe, element), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 0);
    EXPECT_TRUE(IsListEmpty(&pipe->PendingList[UdeKindControlIn]));
    EXPECT_EQ(km::test::PoolInUse(kMude).blocks, before) << "no transfer context left";
    EXPECT_EQ(pipe->CtrlRxPool.PostedList.Flink, &element->Link) << "the element is still the caller's";

    g_lender.mode = QueueMode::kCompleteAtOnce;
    g_lender.atOnce = CtrlRxTransferComplete;
    g_lender.atOnceBytes = 12;
    EXPECT_EQ(PostCtrlRxBuffer(pipe, element), STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&pipe->PendingList[UdeKindControlIn])) << "no stale transfer left listed";
    EXPECT_EQ(pipe->InFlight[UdeKindControlIn], 0);
    EXPECT_EQ(pipe->CtrlRxPool.CompletedList.Flink, &element->Link);
    EXPECT_EQ(element->ByteCount, 12u);
    EXPECT_EQ(km::test::PoolInUse(kMude).blocks, before);
}

// A host that never fetches: the queues stop at their bounds, the oldest entries dropped, through the
// control-receive worker lending and relending its 50 buffers.
TEST_F(WendrelFlows, AHostThatNeverFetchesMeetsBoundedQueues) {
    PPIPE_CONTEXT pipe = ControlPipe();
    constexpr ULONG kReplies = 200;
    ASSERT_TRUE(SignalPipeWorker(pipe, UdeWorkerCtrlRx));
    for (ULONG i = 0; i < kReplies; i++) {
        std::vector<PMHI_TRANSFER_DESCRIPTOR> one = TakeLent(1);
        ASSERT_EQ(one.size(), 1u) << "reply " << i;
        Complete(one[0], 4 + i % 7, (UCHAR)i, CtrlRxTransferComplete);
    }
    // The worker queues the last replies on its own thread; wait (bounded) until all are counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        WdfSpinLockAcquire(pipe->NotificationLock);
        PLIST_ENTRY tail = pipe->ResponseList.Blink;
        const bool last = tail != &pipe->ResponseList &&
                          CONTAINING_RECORD(tail, CONTROL_QUEUE_NODE, Link)->Data[0] == (UCHAR)(kReplies - 1);
        WdfSpinLockRelease(pipe->NotificationLock);
        if (last) {
            break;
        }
        std::this_thread::yield();
    }
    auto responses = Nodes(pipe, &pipe->ResponseList);
    ASSERT_EQ(responses.size(), (size_t)UDE_MAX_RESPONSES);
    for (ULONG i = 0; i < UDE_MAX_RESPONSES; i++) {
        const ULONG reply = kReplies - UDE_MAX_RESPONSES + i;
        EXPECT_EQ(responses[i], std::vector<UCHAR>(4 + reply % 7, (UCHAR)reply)) << i;
    }
    EXPECT_EQ(pipe->ResponseCount, (ULONG)UDE_MAX_RESPONSES);
    EXPECT_EQ(Nodes(pipe, &pipe->NotificationList).size(), (size_t)UDE_MAX_NOTIFICATIONS);
    EXPECT_EQ(pipe->NotificationCount, (ULONG)UDE_MAX_NOTIFICATIONS);
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlRx));
    UdeWaitWorkerIdle(pipe, UdeWorkerCtrlRx);
}

// The module's device state on the serial function's data-IN channel: one SERIAL_STATE of the low 16
// bits for interface 9, a wake only while armed; a pipe without an interrupt endpoint ignores it.
TEST_F(WendrelFlows, AControlSignalRecordBecomesOneSerialStateNotification) {
    ASSERT_EQ(SetUpPipe(context_->Device, context_->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL, 32, 33),
              STATUS_SUCCESS);
    PPIPE_CONTEXT pipe = &context_->Pipes[32];
    MHI_COMPLETION_RECORD record{};
    record.Cookie = pipe;
    record.Kind = MHI_COMPLETION_CONTROL_SIGNAL;
    record.SignalValue = 0x12345;
    DataRxTransferComplete(&record);  // no interrupt endpoint yet: ignored

    WDFQUEUE queue = nullptr;
    ASSERT_EQ(CreateInterruptInQueue(context_->Device, 32, &queue), STATUS_SUCCESS);
    pipe->InterfaceNumber = 9;
    pipe->WakeArmed = 1;
    DataRxTransferComplete(&record);
    EXPECT_EQ(pipe->WakeArmed, 0) << "the wake is used up";
    record.SignalValue = 0x0003;
    DataRxTransferComplete(&record);
    EXPECT_EQ(pipe->WakeArmed, 0);
    auto notifications = Nodes(pipe, &pipe->NotificationList);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0], (std::vector<UCHAR>{0xA1, 0x20, 0, 0, 0x09, 0, 0x02, 0, 0x45, 0x23}));
    EXPECT_EQ(notifications[1], (std::vector<UCHAR>{0xA1, 0x20, 0, 0, 0x09, 0, 0x02, 0, 0x03, 0x00}));

    // A control-signal record on a control channel is no transfer and is ignored.
    CtrlRxTransferComplete(&record);
}

// A command longer than the control-transmit element is refused before anything is copied; one that
// fits exactly is copied and lent.
TEST_F(WendrelFlows, ACommandLongerThanTheElementIsRefusedAndNeverCopied) {
    PPIPE_CONTEXT pipe = ControlPipe();
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlOut));
    // The first two elements of the pool, back to back: the second one's header follows the first one's
    // 16,384 data bytes.
    PMHI_BUFFER_ELEMENT element =
        CONTAINING_RECORD(RemoveHeadList(&pipe->CtrlTxPool.FreeList), MHI_BUFFER_ELEMENT, Link);
    InsertTailList(&pipe->CtrlTxPool.PostedList, &element->Link);
    pipe->CtrlTxPool.OutCount++;
    PMHI_BUFFER_ELEMENT next = (PMHI_BUFFER_ELEMENT)((PUCHAR)element + 16384 + UDE_ELEMENT_HEADER);
    const MHI_BUFFER_ELEMENT nextBefore = *next;
    std::vector<UCHAR> command(16385, 0x5A);
    RtlFillMemory(element->Data, 16384, 0);
    const size_t before = km::test::PoolInUse(kMude).blocks;
    EXPECT_EQ(SendCtrlOut(pipe, nullptr, command.data(), 16385, element), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(element->Data[0], 0) << "nothing copied";
    EXPECT_EQ(memcmp(next, &nextBefore, sizeof(nextBefore)), 0) << "the next element is untouched";
    EXPECT_EQ(pipe->InFlight[UdeKindControlOut], 0);
    EXPECT_TRUE(IsListEmpty(&pipe->PendingList[UdeKindControlOut]));
    EXPECT_EQ(km::test::PoolInUse(kMude).blocks, before);

    context_->LogPackets = 1;  // the command is logged from the element, which holds all of it
    EXPECT_EQ(SendCtrlOut(pipe, nullptr, command.data(), 16384, element), STATUS_SUCCESS);
    std::vector<PMHI_TRANSFER_DESCRIPTOR> lent = TakeLent(1);
    ASSERT_EQ(lent.size(), 1u);
    EXPECT_EQ(lent[0]->Length, 16384u);
    EXPECT_EQ(element->Data[16383], 0x5A);
    EXPECT_EQ(memcmp(next, &nextBefore, sizeof(nextBefore)), 0);
    Complete(lent[0], 16384, 0x5A, CtrlOutTransferComplete);
    EXPECT_EQ(pipe->CtrlTxPool.CompletedList.Flink, &element->Link);
    EXPECT_TRUE(RecycleCtrlTxBuffers(pipe));
}

// The control paths with the driver key's LogPackets: a command lent to the control-OUT channel and a
// response handed to the host go to the MBIM message log, decoded from the bytes that move, when it is
// 1; with 0 (or any other value) nothing of them is traced. The log changes neither buffer.
TEST_F(WendrelFlows, TheControlPathsGoToTheMessageLogOnlyWithLogPacketsOne) {
    plat::trace::Enable(true);
    WPP_INIT_TRACING(nullptr, nullptr);
    auto logged = [] {
        std::vector<std::string> lines;
        for (const plat::trace::Line& line : plat::trace::Snapshot()) {
            if (line.component == "wendrel" && line.text.find("bytes lent") == std::string::npos) {
                lines.push_back(line.text);
            }
        }
        return lines;
    };
    // MBIM_OPEN_MSG (transaction 7, MaxControlTransfer 4096) and its MBIM_OPEN_DONE.
    const std::vector<UCHAR> open = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x10, 0, 0};
    const std::vector<UCHAR> done = {1, 0, 0, 0x80, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    PPIPE_CONTEXT pipe = ControlPipe();
    ASSERT_TRUE(PausePipeWorker(pipe, UdeWorkerCtrlOut));
    for (ULONG logPackets : {0u, 2u, 1u}) {
        context_->LogPackets = logPackets;
        plat::trace::Clear();
        PMHI_BUFFER_ELEMENT element =
            CONTAINING_RECORD(RemoveHeadList(&pipe->CtrlTxPool.FreeList), MHI_BUFFER_ELEMENT, Link);
        InsertTailList(&pipe->CtrlTxPool.PostedList, &element->Link);
        pipe->CtrlTxPool.OutCount++;
        ASSERT_EQ(SendCtrlOut(pipe, nullptr, open.data(), (ULONG)open.size(), element), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(element->Data, element->Data + open.size()), open);
        std::vector<PMHI_TRANSFER_DESCRIPTOR> lent = TakeLent(1);
        ASSERT_EQ(lent.size(), 1u);
        Complete(lent[0], (ULONG)open.size(), 0, CtrlOutTransferComplete);
        EXPECT_TRUE(RecycleCtrlTxBuffers(pipe));

        WdfSpinLockAcquire(pipe->NotificationLock);
        ASSERT_EQ(QueueControlNode(pipe, &pipe->ResponseList, done.data(), (ULONG)done.size(), nullptr),
                  STATUS_SUCCESS);
        WdfSpinLockRelease(pipe->NotificationLock);
        std::vector<UCHAR> buffer(4096, 0xEE);
        ULONG bytes = 0;
        ASSERT_EQ(GetEncapsulatedResponse(pipe, 0, buffer.data(), (ULONG)buffer.size(), &bytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(bytes, done.size());
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + bytes), done);

        std::vector<std::string> expected;
        if (logPackets == 1) {
            expected = {"S MessageLength 16",
                        "S MessageType MBIM_OPEN_MSG (0x00000001)",
                        "S TransactionId 7",
                        "S",
                        "S   MaxControlTransfer 4096",
                        " 01 00 00 00 10 00 00 00 07 00 00 00 00 10 00 00",
                        "R MessageLength 16",
                        "R MessageType MBIM_OPEN_DONE (0x80000001)",
                        "R TransactionId 7",
                        "R",
                        "R   Status MBIM_STATUS_SUCCESS (0)",
                        " 01 00 00 80 10 00 00 00 07 00 00 00 00 00 00 00"};
        }
        EXPECT_EQ(logged(), expected) << "LogPackets " << logPackets;
    }
    WPP_CLEANUP(nullptr);
    plat::trace::Enable(false);
}

}  // namespace
