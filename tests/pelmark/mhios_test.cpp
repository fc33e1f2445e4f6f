// The operating-system layer's decisions (wait results, shared-area bounds and alignment, pool tag,
// child masks) and the event queues' capacity, on the real kernel.
#include <gtest/gtest.h>

#include <km/test.h>

#include <atomic>
#include <thread>

#include "mhi.h"
#include "plat/clock.h"

namespace {

// Integer division drops the part of a millisecond, so the result can be just under the real time.
int64_t ElapsedMs(int64_t start) {
    return (plat::clock::Now() - start) / plat::clock::kTicksPerMillisecond;
}

// Runs one event through the outcomes of a wait: error for a null object, timeout when it is not
// set, success when it is.
TEST(MhiOsWaitResults, EventsAndNull) {
    KEVENT event;
    MhiOsInitEvent(&event);
    EXPECT_EQ(MhiOsWait(nullptr, 10), MHI_STATUS_ERROR);
    // A zero timeout polls: it reports the present state without blocking.
    EXPECT_EQ(MhiOsWait(&event, 0), MHI_STATUS_TIMEOUT);
    MhiOsSetEvent(&event);
    EXPECT_EQ(MhiOsWait(&event, 0), MHI_STATUS_SUCCESS);
    // A synchronisation event resets itself on the satisfied wait.
    EXPECT_EQ(MhiOsWait(&event, 0), MHI_STATUS_TIMEOUT);

    int64_t start = plat::clock::Now();
    EXPECT_EQ(MhiOsWaitSilent(&event, 50), MHI_STATUS_TIMEOUT);
    // Leaves 5 ms of slack below the 50 ms asked for, while still catching a wait that returns at
    // once.
    EXPECT_GE(ElapsedMs(start), 45);

    // The delay gives the main thread time to block first. Either order passes, since a set event
    // stays signalled until a wait consumes it.
    std::thread setter([&] {
        plat::clock::SleepFor(20 * plat::clock::kTicksPerMillisecond);
        MhiOsSetEvent(&event);
    });
    EXPECT_EQ(MhiOsWait(&event, MHI_WAIT_INFINITE), MHI_STATUS_SUCCESS);
    // The thread uses the event on this stack frame, so it must end before the frame does.
    setter.join();
}

// The phase variable orders the two threads: 1 means the holder owns the mutex, 2 tells it to let
// go. A second thread is needed because a kernel mutex can be taken again by its owner, so a wait
// in the same thread would succeed.
TEST(MhiOsWaitResults, MutexHeldByAnotherThread) {
    KMUTEX mutex;
    MhiOsInitMutex(&mutex);
    std::atomic<int> phase{0};
    std::thread holder([&] {
        ASSERT_EQ(MhiOsWait(&mutex, MHI_WAIT_INFINITE), MHI_STATUS_SUCCESS);
        phase = 1;
        while (phase != 2) {
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
        // Holds on a little longer so that the main thread is probably already waiting when the
        // release comes.
        plat::clock::SleepFor(20 * plat::clock::kTicksPerMillisecond);
        MhiOsReleaseMutex(&mutex);
    });
    while (phase != 1) {
        std::this_thread::yield();
    }
    int64_t start = plat::clock::Now();
    EXPECT_EQ(MhiOsWait(&mutex, 50), MHI_STATUS_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 45);
    phase = 2;
    // Released within the wait: acquired.
    EXPECT_EQ(MhiOsWait(&mutex, 100000), MHI_STATUS_SUCCESS);
    // The successful wait made this thread the owner, so this thread has to release it.
    MhiOsReleaseMutex(&mutex);
    holder.join();
}

TEST(MhiOsSharedArea, AlignedInsideTheDataWindow) {
    auto* device = static_cast<PMHI_DEVICE>(MhiOsAllocatePool(sizeof(MHI_DEVICE)));
    ASSERT_NE(device, nullptr);
    RtlZeroMemory(device, sizeof(*device));
    device->DataWindowBase = 0;
    device->DataWindowSize = 0x2000000000ull;
    // The second argument is an alignment mask: 0xFFF asks for 4096-byte boundaries.
    MhiOsAllocateSharedArea(device, 0xFFF);
    // A copy, taken so that the checks work on the values as allocated.
    MHI_SHARED_AREA_DESCRIPTOR area = device->Controller.SharedArea;
    ASSERT_NE(area.Virtual, 0u);
    EXPECT_EQ(area.Size, 550620u);
    EXPECT_EQ(area.AlignedPhysical & 0xFFF, 0u);
    EXPECT_EQ(area.AlignedVirtual & 0xFFF, 0u);
    // Rounding up moves an address by at most the mask. A start of 0x12345 would become 0x13000,
    // 3259 bytes further on.
    EXPECT_LE(area.AlignedPhysical - area.Physical, 4095u);
    EXPECT_LE(area.AlignedVirtual - area.Virtual, 4095u);
    EXPECT_LT(area.AlignedPhysical + 550620, 0x2000000000ull);
    MhiOsFreeSharedArea(&device->Controller.SharedArea);
    // Freeing clears the address but leaves the size in the descriptor.
    EXPECT_EQ(device->Controller.SharedArea.Virtual, 0u);
    EXPECT_EQ(device->Controller.SharedArea.Size, 550620u);
    MhiOsFreePool(device);
}

TEST(MhiOsPool, BlocksCarryTheDriverTag) {
    const ULONG tag = km::test::Tag("JMHI");
    EXPECT_EQ(MHI_POOL_TAG, tag);
    // Compares against a starting count, so blocks already held under the tag do not disturb the
    // result.
    size_t before = km::test::PoolInUse(tag).blocks;
    PVOID block = MhiOsAllocatePool(64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(km::test::PoolInUse(tag).blocks, before + 1);
    MhiOsFreePool(block);
    EXPECT_EQ(km::test::PoolInUse(tag).blocks, before);
}

TEST(MhiOsChildren, SecondChildBitIsIgnored) {
    auto* device = static_cast<PMHI_DEVICE>(MhiOsAllocatePool(sizeof(MHI_DEVICE)));
    ASSERT_NE(device, nullptr);
    RtlZeroMemory(device, sizeof(*device));
    // The mask 2 has just bit 1 set. Both calls return 0, and the slots keep the zero they got
    // from RtlZeroMemory.
    EXPECT_EQ(MhiPlugChildren(&device->Controller, 2), 0u);
    EXPECT_EQ(MhiUnplugChildren(&device->Controller, 2), 0u);
    EXPECT_EQ(device->Controller.StatusSlots[0].ChildPresent, 0);
    EXPECT_EQ(device->Controller.StatusSlots[1].ChildPresent, 0);
    MhiOsFreePool(device);
}

TEST(MhiEventQueues, QueueZeroHolds127Elements) {
    auto* device = static_cast<PMHI_DEVICE>(MhiOsAllocatePool(sizeof(MHI_DEVICE)));
    ASSERT_NE(device, nullptr);
    RtlZeroMemory(device, sizeof(*device));
    PMHI_CONTROLLER controller = &device->Controller;
    ASSERT_EQ(MhiInitEventQueues(controller), 0u);
    MHI_RING_ELEMENT element = {};
    for (ULONG i = 0; i < 127; i++) {
        // Numbers the elements, so the first one taken out shows the order: 0 means oldest first.
        element.Dword2 = i;
        ASSERT_TRUE(MhiQueuePut(&controller->EventQueues[0], &element)) << i;
    }
    EXPECT_FALSE(MhiQueuePut(&controller->EventQueues[0], &element));
    MHI_RING_ELEMENT out;
    ASSERT_TRUE(MhiQueueGet(&controller->EventQueues[0], &out));
    EXPECT_EQ(out.Dword2, 0u);
    // One get makes room for exactly the put that was refused before.
    EXPECT_TRUE(MhiQueuePut(&controller->EventQueues[0], &element));
    for (ULONG i = 0; i < 1023; i++) {
        ASSERT_TRUE(MhiQueuePut(&controller->EventQueues[1], &element)) << i;
    }
    EXPECT_FALSE(MhiQueuePut(&controller->EventQueues[1], &element));
    // Queue 0 is full again at this point, so the failing get below shows that the reset emptied
    // it.
    MhiResetQueues(controller);
    EXPECT_FALSE(MhiQueueGet(&controller->EventQueues[0], &out));
    // The controller is embedded in the device block, so its queues are freed before the block
    // itself.
    MhiFreeEventQueues(controller);
    MhiOsFreePool(device);
}

}  // namespace
