// Queues and requests as drivers use them: a manual queue's ready notification and retrieval, its
// state, stop, start and purge; cancellation handed over between the driver and the sender.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <plat/clock.h>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;
using km::io::Caller;

class WdfQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // BusDeviceAdd creates the manual queue only when this is set, so it has to precede Start.
        Settings().manualQueue = true;
        ASSERT_FALSE(machine.Start().empty());
        handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
        ASSERT_NE(handle, nullptr);
        manual = Bus().manual.load();
        ASSERT_NE(manual, nullptr);
    }
    void TearDown() override {
        // Requests are released here whatever their outcome, which is why tests that call
        // SendIoControl themselves add the result to pendings.
        for (km::io::Pending* pending : pendings) {
            km::io::Release(pending);
        }
        km::io::Close(handle);
    }

    // Sends a request that the driver moves to its manual queue.
    km::io::Pending* Park() {
        // The handler has run by the time SendIoControl returns; the tests rely on this when they
        // look at the queue straight afterwards. If the forward is refused, the request is
        // completed with that status and still gets its entry here.
        pendings.push_back(km::io::SendIoControl(handle, IOCTL_TEST_TO_MANUAL, nullptr, 0, 0));
        return pendings.back();
    }

    NTSTATUS Outcome(km::io::Pending* pending) {
        km::io::Result result;
        // Waits until the request completes, so it may be called only once some path has completed
        // it or will do so.
        EXPECT_TRUE(km::io::Wait(pending, -1, &result));
        return result.status;
    }

    Machine machine;
    km::io::Handle* handle = nullptr;
    WDFQUEUE manual = nullptr;
    std::vector<km::io::Pending*> pendings;
};

TEST_F(WdfQueueTest, RetrieveNextRequestFromAManualQueue) {
    WDFREQUEST request = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_NO_MORE_ENTRIES);
    km::io::Pending* first = Park();
    km::io::Pending* second = Park();
    ULONG queued = 0;
    ULONG owned = 0;
    // queued counts requests still waiting in the queue, owned those the driver has retrieved and
    // not completed: 2 and 0 here, 0 and 1 after the second retrieval below.
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(manual, &queued, &owned);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(state));
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(owned, 0u);

    // The synchronous stop waits for requests the driver owns. None is owned here; with one held
    // by this thread the call would never return.
    WdfIoQueueStopSynchronously(manual);
    // The status differs from that of an empty queue, as two requests are still waiting.
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_WDF_PAUSED);
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(WdfIoQueueGetState(manual, nullptr, nullptr)));
    WdfIoQueueStart(manual);

    // Requests come out in arrival order.
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestGetIoQueue(request), manual);
    EXPECT_EQ(WdfIoQueueGetDevice(manual), Bus().device.load());
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
    EXPECT_EQ(Outcome(first), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_SUCCESS);
    WdfIoQueueGetState(manual, &queued, &owned);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(owned, 1u);
    WdfRequestComplete(request, STATUS_DEVICE_BUSY);
    EXPECT_EQ(Outcome(second), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(WdfIoQueueGetState(manual, nullptr, nullptr)));
}

TEST_F(WdfQueueTest, ReadyNotifyComesOnEmptyToNonEmptyAndAtOnceWhenRequestsWait) {
    // Registered on an empty queue: nothing yet; the first request notifies, the second does not.
    ASSERT_EQ(WdfIoQueueReadyNotify(
                  manual, [](WDFQUEUE, WDFCONTEXT) { Bus().readyCalls++; }, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Bus().readyCalls, 0);
    Park();
    EXPECT_EQ(Bus().readyCalls, 1);
    Park();
    EXPECT_EQ(Bus().readyCalls, 1);
    // A second registration is refused; after unregistering, registering with requests waiting
    // notifies before the call returns.
    EXPECT_EQ(WdfIoQueueReadyNotify(
                  manual, [](WDFQUEUE, WDFCONTEXT) {}, nullptr),
              STATUS_INVALID_DEVICE_STATE);
    // A null callback unregisters. It leaves the two parked requests in the queue, and these are
    // what sets off the call on the next registration.
    ASSERT_EQ(WdfIoQueueReadyNotify(manual, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoQueueReadyNotify(
                  manual, [](WDFQUEUE, WDFCONTEXT) { Bus().readyCalls++; }, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Bus().readyCalls, 2);
    // The default queue is not manual.
    EXPECT_EQ(WdfIoQueueReadyNotify(WdfDeviceGetDefaultQueue(Bus().device.load()), nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WdfQueueTest, PurgeCancelsWhatIsQueuedAndRefusesNewRequests) {
    km::io::Pending* queued = Park();
    WdfIoQueuePurgeSynchronously(manual);
    EXPECT_EQ(Outcome(queued), STATUS_CANCELLED);
    EXPECT_TRUE(WDF_IO_QUEUE_PURGED(WdfIoQueueGetState(manual, nullptr, nullptr)));
    // The queue no longer accepts requests, so the forward in BusIoDeviceControl fails and its
    // status is what the sender gets.
    EXPECT_EQ(Outcome(Park()), STATUS_INVALID_DEVICE_STATE);
    // Start undoes the purge: the queue accepts and hands out requests again.
    WdfIoQueueStart(manual);
    km::io::Pending* accepted = Park();
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_SUCCESS);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(Outcome(accepted), STATUS_SUCCESS);
}

TEST_F(WdfQueueTest, SenderCancelsARequestWaitingInTheQueue) {
    km::io::Pending* queued = Park();
    // The driver has not retrieved the request, so the framework completes it and no driver
    // routine takes part.
    km::io::Cancel(queued);
    EXPECT_EQ(Outcome(queued), STATUS_CANCELLED);
    WDFREQUEST request = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_NO_MORE_ENTRIES);
}

TEST_F(WdfQueueTest, CancellationOwnsARequestOnceItsRoutineIsCalled) {
    // The cancel routine leaves the request to the driver's other path, which then learns that
    // cancellation owns it and completes it.
    Settings().cancelCompletes = false;
    km::io::Pending* pending = km::io::SendIoControl(handle, IOCTL_TEST_PEND, nullptr, 0, 0);
    pendings.push_back(pending);
    WDFREQUEST parked = Bus().parked.load();
    ASSERT_NE(parked, nullptr);
    km::io::Cancel(pending);
    EXPECT_EQ(Bus().cancelCalls, 1);
    EXPECT_TRUE(WdfRequestIsCanceled(parked));
    // STATUS_CANCELLED means that the cancel routine has been or will be called, and normally that
    // routine completes the request. Here it was told not to, so this path makes the one
    // completion.
    EXPECT_EQ(WdfRequestUnmarkCancelable(parked), STATUS_CANCELLED);
    WdfRequestComplete(parked, STATUS_CANCELLED);
    EXPECT_EQ(Outcome(pending), STATUS_CANCELLED);
}

TEST_F(WdfQueueTest, UnmarkedRequestIsTheDriversToComplete) {
    km::io::Pending* pending = km::io::SendIoControl(handle, IOCTL_TEST_PEND, nullptr, 0, 0);
    pendings.push_back(pending);
    WDFREQUEST parked = Bus().parked.load();
    ASSERT_NE(parked, nullptr);
    // After a successful unmark the routine can no longer be called, so the later cancel leaves
    // the request alone and the driver has to complete it.
    EXPECT_EQ(WdfRequestUnmarkCancelable(parked), STATUS_SUCCESS);
    km::io::Cancel(pending);
    EXPECT_EQ(Bus().cancelCalls, 0);
    WdfRequestCompleteWithInformation(parked, STATUS_SUCCESS, 0);
    EXPECT_EQ(Outcome(pending), STATUS_SUCCESS);
}

TEST_F(WdfQueueTest, MarkingARequestCancelledBeforehandFails) {
    km::io::Pending* pending = km::io::SendIoControl(handle, IOCTL_TEST_PARK_UNMARKED, nullptr, 0, 0);
    pendings.push_back(pending);
    WDFREQUEST parked = Bus().parked.load();
    ASSERT_NE(parked, nullptr);
    km::io::Cancel(pending);
    // On failure the routine is not registered and the request stays with the caller, who must
    // complete it, as the IOCTL_TEST_PEND case does through the common completion at the end of
    // BusIoDeviceControl.
    EXPECT_EQ(WdfRequestMarkCancelableEx(parked, [](WDFREQUEST) { Bus().cancelCalls++; }), STATUS_CANCELLED);
    EXPECT_EQ(Bus().cancelCalls, 0) << "the routine is not called for a request that was cancelled already";
    WdfRequestComplete(parked, STATUS_CANCELLED);
    EXPECT_EQ(Outcome(pending), STATUS_CANCELLED);
}

}  // namespace
