// Wendrel's pipes on a fake parent: the channels a pipe opens and closes, its pools inside the data
// window, its workers, the flush through the bus with resets that complete at once or never (5 s,
// then the buffers kept until the late reset), a failing open that closes what it opened, a 64-bit
// window, and set-up and teardown repeated with the pool back to its count.
#include <gtest/gtest.h>
#include <km/pnp.h>
#include <km/test.h>
#include <plat/clock.h>

#include <thread>

#include "fake_bus.h"

namespace {

// Pool is counted separately under each of these two tags, so a leak shows which group of
// allocations it came from. The buffers kept for a late reset are seen under the second one.
const ULONG kMude = km::test::Tag("MUDE");
const ULONG kBulk = km::test::Tag("BULK");

// Each test runs on its own fixture object and so on its own fake machine. A test first changes
// the script if it needs to, then calls Start(), sets the context fields that SetUpPipe reads,
// builds pipes, tears them down and compares threads and pool with the counts Start() took.
class WendrelPipes : public ::testing::Test {
  protected:
    // The machine is only created here, not started, which leaves a test room to set refused
    // channels, the window or the reset mode before Start().
    void SetUp() override { machine_ = std::make_unique<fakebus::Machine>(); }
    void TearDown() override { machine_.reset(); }

    // Starts the fake PC and binds the harness as device add would.
    PWDFDEVICE_CONTEXT Start() {
        // The checks here are EXPECT because a gtest ASSERT returns without a value and does not
        // compile in a function that returns a pointer. After a failure the function still
        // returns, perhaps with null, so every caller asserts on the result before using it.
        EXPECT_TRUE(machine_->Start());
        PWDFDEVICE_CONTEXT context = fakebus::HarnessContext();
        EXPECT_NE(context, nullptr);
        if (context != nullptr) {
            EXPECT_TRUE(machine_->Bind(context));
        }
        // The counts are taken after the bind, so whatever the bind itself allocated or started
        // belongs to the baseline. Only what the pipes add later is measured.
        threadsBefore_ = km::test::RunningSystemThreads();
        mudeBefore_ = km::test::PoolInUse(kMude).blocks;
        bulkBefore_ = km::test::PoolInUse(kBulk).blocks;
        return context;
    }

    // The pool of everything the driver allocated is back to what it was.
    void ExpectPoolBack() {
        // Equality catches both a block left behind and one freed too many. It holds only once
        // teardown has finished and no buffers are retained for a late reset.
        EXPECT_EQ(km::test::PoolInUse(kMude).blocks, mudeBefore_);
        EXPECT_EQ(km::test::PoolInUse(kBulk).blocks, bulkBefore_);
    }

    // Only the first byte's physical address is looked up and the length is added to it, so the
    // block is taken to be physically contiguous. The end is exclusive, hence <=: in a window at
    // 0x100000 of 0x1000 bytes, 0x800 bytes at 0x100800 end at 0x101000 and still fit. A null
    // block counts as outside, so a pool that was not allocated fails the check.
    static bool InWindow(PWDFDEVICE_CONTEXT context, PVOID block, SIZE_T bytes) {
        if (block == nullptr) {
            return false;
        }
        const ULONG64 physical = (ULONG64)MmGetPhysicalAddress(block).QuadPart;
        return physical >= context->DataWindow.WindowBase &&
               physical + bytes <= context->DataWindow.WindowBase + context->DataWindow.WindowSize;
    }

    std::unique_ptr<fakebus::Machine> machine_;
    size_t mudeBefore_ = 0;
    size_t bulkBefore_ = 0;
    size_t threadsBefore_ = 0;
};

TEST_F(WendrelPipes, TheMbimPipeHasFourChannelsFivePoolsAndFiveWorkersInsideTheWindow) {
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // This has to be set before SetUpPipe, which picks the pool sizes by whether the pipe is the
    // MBIM function's.
    context->FunctionPipe[UdeFunctionMbim] = 12;
    context->NumberRxMhiBuffers = 1000;
    context->NumberTxMhiBuffers = 100;
    // The channels are passed as control out, control in, data out, data in. The pipe lands in the
    // slot numbered after the first channel that is present, here 12.
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, 12, 13, 100, 101), STATUS_SUCCESS);

    PPIPE_CONTEXT pipe = &context->Pipes[12];
    EXPECT_EQ(pipe->Valid, 1u);
    EXPECT_EQ(fakebus::Snapshot().opened, (std::vector<ULONG>{12, 13, 100, 101}));
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_ + 5);
    EXPECT_EQ(pipe->CtrlRxCount, 50u);
    EXPECT_EQ(pipe->CtrlTxCount, 50u);
    EXPECT_EQ(pipe->DataRxCount, 240u) << "NumberRxMHIBuffers is capped at 240";
    EXPECT_EQ(pipe->DataTxCount, 100u);
    EXPECT_EQ(pipe->DataTxElementSize, 0x4000u);
    EXPECT_EQ(pipe->CopyNodeCount, 2048u);
    // All nodes are still on the free list, as no transfer has taken one yet.
    EXPECT_EQ(pipe->CopyFreeCount, 2048);
    // Each element takes 24 bytes on top of its buffer, so this block spans 50 * 16408 = 820400
    // bytes. The whole block must lie in the window, not just its start.
    EXPECT_TRUE(InWindow(context, pipe->CtrlRxBlock, 50 * (16384 + 24)));
    EXPECT_TRUE(InWindow(context, pipe->DataRxBlock, 240 * (32768 + 24)));
    EXPECT_TRUE(InWindow(context, pipe->DataTxBlock, 100 * (16384 + 24)));
    EXPECT_TRUE(InWindow(context, pipe->CtrlTxBlock, 50 * (16384 + 24)));
    // The 128 GiB window keeps its size: a 32-bit copy would read 0 and leave no room for a buffer.
    EXPECT_EQ(context->DataWindowSize, 0x2000000000ULL);
    EXPECT_EQ(context->HighestAddress, 0x2000000000ULL);

    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    // One snapshot serves both order checks. The flush order and the close order differ, and each
    // is compared exactly, so swapping two channels in either fails the test.
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_EQ(record.resets, (std::vector<ULONG>{13, 12, 101, 100}))
        << "control in, control out, data in, data out";
    EXPECT_EQ(record.closed, (std::vector<ULONG>{101, 100, 13, 12}))
        << "data in, data out, control in, control out";
    EXPECT_TRUE(record.open.empty());
    EXPECT_EQ(pipe->Valid, 0u);
    EXPECT_EQ(pipe->ControlOutChannel, UDE_NO_CHANNEL);
    EXPECT_EQ(pipe->DataInChannel, UDE_NO_CHANNEL);
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_);
    ExpectPoolBack();
}

TEST_F(WendrelPipes, AnInboundOnlyPipeGetsItsReceivePoolsAndTwoWorkers) {
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL,
                        UDE_NO_CHANNEL, 102),
              STATUS_SUCCESS);
    // With the first three channels absent, the data in channel gives the slot number.
    PPIPE_CONTEXT pipe = &context->Pipes[102];
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_ + 2);
    EXPECT_EQ(pipe->DataRxCount, 50u);
    // There is one copy node for each receive buffer here, against 2048 nodes for 240 buffers on
    // the MBIM pipe.
    EXPECT_EQ(pipe->CopyNodeCount, 50u);
    EXPECT_EQ(pipe->CtrlRxBlock, nullptr);
    EXPECT_EQ(pipe->CtrlTxBlock, nullptr);
    EXPECT_EQ(pipe->DataTxBlock, nullptr);
    EXPECT_NE(pipe->Workers[UdeWorkerDataRxPost].ThreadObject, nullptr);
    EXPECT_NE(pipe->Workers[UdeWorkerBulkIn].ThreadObject, nullptr);
    EXPECT_EQ(pipe->Workers[UdeWorkerCtrlOut].ThreadObject, nullptr);
    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    ExpectPoolBack();
}

TEST_F(WendrelPipes, AFailingOpenClosesTheChannelsOpenedBeforeIt) {
    // Channel 100 is third in the open order, so 12 and 13 are already open when the refusal comes
    // and 101 is not opened after it.
    fakebus::TheScript().refusedChannels = {100};
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(SetUpPipe(context->Device, context->DeviceEntries, 12, 13, 100, 101), STATUS_UNSUCCESSFUL);
    PPIPE_CONTEXT pipe = &context->Pipes[12];
    // A failed set-up still leaves the slot marked valid, so teardown has to run afterwards. The
    // channel fields are already cleared by then, which is why that teardown sends no resets.
    EXPECT_EQ(pipe->Valid, 1u) << "left for the next teardown";
    EXPECT_EQ(pipe->ControlOutChannel, UDE_NO_CHANNEL);
    EXPECT_EQ(pipe->ControlInChannel, UDE_NO_CHANNEL);
    EXPECT_EQ(pipe->DataOutChannel, UDE_NO_CHANNEL);
    EXPECT_EQ(pipe->DataInChannel, UDE_NO_CHANNEL);
    fakebus::Record record = fakebus::Snapshot();
    EXPECT_EQ(record.opened, (std::vector<ULONG>{12, 13}));
    EXPECT_TRUE(record.open.empty()) << "channels 12 and 13 stayed open";
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_);
    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(fakebus::Snapshot().resets.size(), 0u) << "a pipe without channels flushes nothing";
    ExpectPoolBack();
}

TEST_F(WendrelPipes, AWindowTooSmallForABufferLeavesThePoolsEmpty) {
    // The window holds 4096 bytes, less than a single 16384-byte control buffer.
    fakebus::TheScript().window = {0x100000, 0x1000};
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, 14, 15, UDE_NO_CHANNEL, UDE_NO_CHANNEL),
              STATUS_SUCCESS);
    PPIPE_CONTEXT pipe = &context->Pipes[14];
    EXPECT_EQ(pipe->CtrlRxBlock, nullptr);
    // The count must drop to zero along with the null block, or code walking the pool by its count
    // would run through a null pointer.
    EXPECT_EQ(pipe->CtrlRxCount, 0u);
    EXPECT_EQ(pipe->CtrlTxBlock, nullptr);
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_ + 2) << "the workers run without buffers";
    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    ExpectPoolBack();
}

TEST_F(WendrelPipes, OnlyTheMbimPipeTakesTheNtbOutSizeForItsTransmitBuffers) {
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    context->FunctionPipe[UdeFunctionMbim] = 12;
    // The first test leaves this field alone and gets 0x4000-byte transmit buffers.
    context->NtbParameters.dwNtbOutMaxSize = 0x8000;
    context->NumberRxMhiBuffers = 8;
    context->NumberTxMhiBuffers = 8;
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, 12, 13, 100, 101), STATUS_SUCCESS);
    // Both pipes exist at the same time, so the second set-up could disturb the first one's sizes
    // or the shared parameter. The checks below cover both: slot 0 keeps 16384-byte buffers and 50
    // receive buffers despite the 8 requested in the context.
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL, 0, 1),
              STATUS_SUCCESS);
    EXPECT_EQ(context->Pipes[12].DataTxElementSize, 0x8000u);
    EXPECT_EQ(context->Pipes[12].DataRxCount, 8u);
    EXPECT_EQ(context->Pipes[0].DataTxElementSize, 16384u);
    EXPECT_EQ(context->Pipes[0].DataRxCount, 50u);
    EXPECT_EQ(context->NtbParameters.dwNtbOutMaxSize, 0x8000u);
    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    ExpectPoolBack();
}

TEST_F(WendrelPipes, AResetThatNeverComesCostsFiveSecondsAndKeepsTheBuffersUntilItDoes) {
    fakebus::TheScript().reset = fakebus::ResetMode::kNever;
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL, 0, 1),
              STATUS_SUCCESS);
    PVOID rxBlock = context->Pipes[0].DataRxBlock;
    // Without a receive block there would be nothing to retain, and the checks below would prove
    // little.
    ASSERT_NE(rxBlock, nullptr);

    const int64_t start = plat::clock::Now();
    ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    const int64_t waited = plat::clock::Now() - start;
    // Two channels, 5 s each, flushed locally afterwards.
    EXPECT_GE(waited, 10 * plat::clock::kTicksPerSecond);
    EXPECT_EQ(context->Pipes[0].Valid, 0u);
    // Retention is counted per pipe, not per channel: two resets are outstanding but the count is
    // 1. The slot itself is already released, with Valid at 0.
    EXPECT_EQ(context->RetainedCount, 1u) << "the buffers wait for the late resets";
    EXPECT_GT(km::test::PoolInUse(kBulk).blocks, bulkBefore_);

    // A rebuilt pipe on the same channels works while the old buffers are still kept.
    fakebus::TheScript().reset = fakebus::ResetMode::kAtOnce;
    // The resets are completed one at a time to show that the first must not free the buffers.
    // Only the last outstanding one brings the count to 0 and returns the pool.
    ASSERT_TRUE(fakebus::CompleteReset(1));
    EXPECT_EQ(context->RetainedCount, 1u) << "channel 0's reset is still awaited";
    ASSERT_TRUE(fakebus::CompleteReset(0));
    EXPECT_EQ(context->RetainedCount, 0u);
    ExpectPoolBack();
    // A second late call on a torn-down pipe finds nothing to do.
    EXPECT_FALSE(fakebus::CompleteReset(0));
}

TEST_F(WendrelPipes, AHundredSetUpsAndTeardownsLeaveNothingBehind) {
    PWDFDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // Pipe 12 is not the MBIM function's here, so it takes the small pools of the other functions.
    for (int i = 0; i < 100; i++) {
        // Every round reuses the same two slots, so it depends on the teardown at the end of the
        // round before. One teardown call covers both pipes.
        ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, 12, 13, 100, 101), STATUS_SUCCESS);
        ASSERT_EQ(SetUpPipe(context->Device, context->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL, 2, 3),
                  STATUS_SUCCESS);
        ASSERT_EQ(TearDownComposition(context, TRUE), STATUS_SUCCESS);
    }
    // The totals are compared after the last round, so even a single thread or block lost per
    // round would show up as a difference of 100.
    EXPECT_EQ(km::test::RunningSystemThreads(), threadsBefore_);
    EXPECT_TRUE(fakebus::Snapshot().open.empty());
    ExpectPoolBack();
}

}  // namespace
