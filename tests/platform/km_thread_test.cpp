// System threads and their objects, and the DPC thread with timers.
#include <gtest/gtest.h>
#include <km/kernel.h>
#include <km/test.h>
#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plat/clock.h"

namespace {

// A limit for waits that are expected to succeed: long enough for slow sanitizer runs at the test
// time scale (600 s of platform time are 6 s at scale 0.01).
constexpr LONGLONG kLongMs = 600000;

// A negative time is relative to now, in units of 100 ns: 30 ms becomes -300000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Waits on a thread object through a referenced handle, the way drivers stop their workers.
PVOID ReferenceAndClose(HANDLE handle) {
    PVOID object = nullptr;
    // The reference is taken while the handle is still open; from then on it alone keeps the
    // object usable, and the caller must give it back with ObDereferenceObject. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return object;
}

struct WorkerContext {
    KEVENT started;
    KEVENT stop;
    // Starts at a level the body does not run at, so reading PASSIVE_LEVEL later proves that the
    // body wrote it.
    std::atomic<KIRQL> irql{HIGH_LEVEL};
    std::atomic<bool> afterTerminate{false};
    std::atomic<bool> unwound{false};
    HANDLE ownHandle = nullptr;
};

// Its destructor runs only if ending the thread unwinds the stack, which is how the test tells
// unwinding from a thread that is simply cut off.
struct Unwinds {
    WorkerContext* context;
    ~Unwinds() { context->unwound.store(true); }
};

VOID WorkerBody(PVOID p) {
    auto* c = static_cast<WorkerContext*>(p);
    Unwinds guard{c};
    c->irql.store(KeGetCurrentIrql());
    KeSetPriorityThread(KeGetCurrentThread(), 31);
    // Set after the IRQL and the priority are in place, so the test may read both once its wait on
    // this event returns.
    KeSetEvent(&c->started, 0, FALSE);
    KeWaitForSingleObject(&c->stop, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
    c->afterTerminate.store(true);  // never reached
}

// Follows one worker from start to end: wait until it reports, swap the handle for a reference,
// see that it still runs, ask it to stop and wait for the thread object. The last wait also keeps
// the context on this stack alive for as long as the worker uses it.
TEST(SystemThread, RunsAtPassiveAndEndsThroughTermination) {
    WorkerContext c;
    KeInitializeEvent(&c.started, NotificationEvent, FALSE);
    KeInitializeEvent(&c.stop, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerBody, &c),
              STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(KeWaitForSingleObject(&c.started, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    PVOID thread = ReferenceAndClose(handle);
    EXPECT_EQ(c.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(km::test::ThreadPriority(static_cast<PKTHREAD>(thread)), 31);

    // A zero timeout only polls, whereas a null timeout pointer waits without limit.
    LARGE_INTEGER zero{};
    // The worker is parked on the stop event, which has not been set yet, so the thread object
    // cannot be signalled here.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero),
              STATUS_TIMEOUT);  // still running
    KeSetEvent(&c.stop, 0, FALSE);
    LARGE_INTEGER limit = RelativeMs(kLongMs);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_TRUE(c.unwound.load());  // the thread's frames were unwound
    EXPECT_FALSE(c.afterTerminate.load());
    // The object stays valid and signalled while referenced.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // Gives back the reference from ReferenceAndClose; the pointer must not be used after this.
    ObDereferenceObject(thread);
}

// Ends by returning rather than through PsTerminateSystemThread. The context must point to an
// atomic int whenever the body really runs.
VOID ReturningBody(PVOID p) {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
}

TEST(SystemThread, DefaultPriorityAndReturnFromStartRoutine) {
    std::atomic<int> ran{0};
    HANDLE handle = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturningBody, &ran),
        STATUS_SUCCESS);
    // The thread may already have finished by now; the open handle still leads to its object.
    PVOID thread = ReferenceAndClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ran.load(), 1);
    // Read after the thread has ended, which works because the reference is still held. 8 is the
    // priority of a thread that never set one.
    EXPECT_EQ(km::test::ThreadPriority(static_cast<PKTHREAD>(thread)), 8);
    ObDereferenceObject(thread);
}

struct SelfClosingContext {
    HANDLE handle = nullptr;
    // Keeps the handle's value after the body has cleared the other field, so the test can try the
    // stale handle.
    HANDLE closed = nullptr;
    KEVENT started;
};

// Gives up during its own set-up: closes its handle, signals, ends.
VOID SelfClosingBody(PVOID p) {
    auto* c = static_cast<SelfClosingContext*>(p);
    // The body uses the handle at once, so the test relies on PsCreateSystemThread storing it in
    // the context before the thread runs.
    c->closed = c->handle;
    ZwClose(c->handle);
    c->handle = nullptr;
    // The body must not touch the context after this: the test waits for the event and not for the
    // thread, so its stack frame may go away.
    KeSetEvent(&c->started, 0, FALSE);
    PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
}

TEST(SystemThread, HandleClosedByTheThreadCannotBeReferenced) {
    SelfClosingContext c;
    KeInitializeEvent(&c.started, NotificationEvent, FALSE);
    ASSERT_EQ(
        PsCreateSystemThread(&c.handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SelfClosingBody, &c),
        STATUS_SUCCESS);
    KeWaitForSingleObject(&c.started, Executive, KernelMode, FALSE, nullptr);
    HANDLE original = c.closed;
    ASSERT_NE(original, nullptr);
    // Starts as a non-null dummy, so the null found afterwards shows that the failed call cleared
    // the output.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(original, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    // Closing a handle a second time is reported as an error status rather than ending the
    // process.
    EXPECT_EQ(ZwClose(original), STATUS_INVALID_HANDLE);
}

// Injected creation failures: the chosen creations fail with no thread started and no handle given;
// the others run as usual.
struct CreationFailureCase {
    const char* name;
    // Creations that succeed before the failures begin. With skip 2 and count 1, the third one
    // fails and the fourth works again.
    uint64_t skip;
    // How many creations fail in a row after the skipped ones; UINT64_MAX makes the failures last
    // until they are cleared.
    uint64_t count;
    std::vector<bool> fails;  // per creation, in order
};

class SystemThreadInjection : public testing::TestWithParam<CreationFailureCase> {
  protected:
    // Injected failures are process-wide and may be unlimited, so without this they would reach
    // the tests that run later.
    void TearDown() override { km::test::ClearSystemThreadFailures(); }
};

TEST_P(SystemThreadInjection, FailsExactlyTheChosenCreations) {
    const CreationFailureCase& c = GetParam();
    // A baseline to compare with at the end, since the count covers the whole process and need not
    // be zero here.
    size_t running = km::test::RunningSystemThreads();
    std::atomic<int> ran{0};
    int started = 0;
    km::test::FailSystemThreadCreations(c.skip, c.count);
    for (size_t i = 0; i < c.fails.size(); ++i) {
        HANDLE handle = nullptr;
        NTSTATUS status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturningBody, &ran);
        if (c.fails[i]) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "creation " << i;
            EXPECT_EQ(handle, nullptr) << "creation " << i;
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << "creation " << i;
        started += 1;
        PVOID thread = ReferenceAndClose(handle);
        // Waiting for each thread before the next creation means that all started bodies have
        // counted themselves when the loop ends.
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(ran.load(), started);
    // For "ThirdOnly", four creations with three started leave one injected failure; for
    // "AllAfterTheFirst", four with one started leave three.
    EXPECT_EQ(km::test::SystemThreadFailuresInjected(), c.fails.size() - size_t(started));
    EXPECT_EQ(km::test::RunningSystemThreads(), running);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemThreadInjection,
    testing::Values(CreationFailureCase{"NextOne", 0, 1, {true, false, false}},
                    CreationFailureCase{"ThirdOnly", 2, 1, {false, false, true, false}},
                    CreationFailureCase{"AllAfterTheFirst", 1, UINT64_MAX, {false, true, true, true}},
                    CreationFailureCase{"None", 0, 0, {false, false}}),
    [](const testing::TestParamInfo<CreationFailureCase>& info) { return std::string(info.param.name); });

TEST(SystemThread, KernelHandlesAreRefusedForUserModeAccess) {
    std::atomic<int> ran{0};
    HANDLE handle = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturningBody, &ran),
        STATUS_SUCCESS);
    PVOID object = nullptr;
    // The same handle is refused for UserMode and accepted for KernelMode just below, so the
    // access mode alone makes the difference. The refusal leaves the handle usable.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    // Here the expected object type is named; the other calls pass null for it.
    EXPECT_EQ(
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
}

TEST(SystemThread, TerminateOutsideASystemThreadFails) {
    // The test runs on an ordinary thread, so the call must return an error instead of ending its
    // caller.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST(SystemThread, CurrentThreadIdentity) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(reinterpret_cast<PVOID>(PsGetCurrentThread()), reinterpret_cast<PVOID>(self));
    HANDLE id = PsGetCurrentThreadId();
    HANDLE other = nullptr;
    // Joining at once makes the write to "other" visible before it is read. This thread is alive
    // throughout, so the two ids cannot be one reused id.
    std::thread([&] { other = PsGetCurrentThreadId(); }).join();
    EXPECT_NE(id, other);
    // The call returns the previous priority, so 8 also shows that a thread not created by
    // PsCreateSystemThread starts at the same default.
    EXPECT_EQ(KeSetPriorityThread(self, 20), 8);
    EXPECT_EQ(km::test::ThreadPriority(self), 20);
}

TEST(SystemThread, CreationIsPassiveOnly) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The raise to DISPATCH_LEVEL, which is 2, stays inside the child process. The message is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            HANDLE h;
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturningBody, nullptr);
        },
        "BUGCHECK: PsCreateSystemThread called at IRQL 2 \\(maximum 0\\)");
}

// Never returns, so the thread is certain to be alive when the process exits.
VOID SleepyBody(PVOID) {
    for (;;) {
        LARGE_INTEGER t = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
}

TEST(SystemThread, StillRunningAtProcessExitDoesNotCrashIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 3 can come only from the explicit exit call, so a crash or a hang during shutdown
    // would not pass.
    EXPECT_EXIT(
        {
            HANDLE h;
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SleepyBody, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

//
// DPCs and timers.
//
struct DpcRecord {
    std::atomic<int> runs{0};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    // This field and the IRQL start at values the DPC is expected to change, so a DPC that never
    // ran cannot pass the checks.
    std::atomic<bool> onDpcThread{false};
    KEVENT done;
};

VOID RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<DpcRecord*>(context);
    r->irql.store(KeGetCurrentIrql());
    r->onDpcThread.store(km::OnDpcThread());
    r->runs.fetch_add(1);
    // Signalled last, so that whoever waits on the event finds the records above already written.
    KeSetEvent(&r->done, 0, FALSE);
}

TEST(Dpc, RunsOnceAtDispatchLevelAndIsNotQueuedTwice) {
    DpcRecord r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    // Hold the DPC thread busy so that the second insert finds the DPC still queued.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KDPC blocker;
    KeInitializeDpc(
        &blocker,
        [](PKDPC, PVOID g, PVOID, PVOID) {
            LARGE_INTEGER zero{};
            // The event is of the notification kind and stays set, so the loop ends at the first
            // poll after the gate opens.
            while (KeWaitForSingleObject(g, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
                std::this_thread::yield();
            }
        },
        &gate);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &r);
    EXPECT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // The blocker keeps the DPC in the queue, and a queued DPC is not inserted again. Its
    // arguments would be lost here if it had any.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeSetEvent(&gate, 0, FALSE);
    // Must come after the gate opens, since it would otherwise wait for a blocker that cannot
    // finish. It also ensures that no DPC still uses the objects on this stack.
    KeFlushQueuedDpcs();
    EXPECT_EQ(r.runs.load(), 1);
    EXPECT_EQ(r.irql.load(), DISPATCH_LEVEL);
    EXPECT_TRUE(r.onDpcThread.load());
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));  // already ran
}

// A DPC that records where and how it ran, and how many of its instances ran at once; it holds its
// thread until `gate` opens.
struct GatedDpc {
    std::atomic<int> runs{0};
    std::atomic<int> active{0};
    // The highest value that "active" ever reached; 1 means that the instances never overlapped.
    std::atomic<int> mostActive{0};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    std::atomic<bool> onDpcThread{false};
    std::atomic<std::thread::id> thread{};
    // Open by default, so a DPC is held only where a test closes the gate before queueing it.
    std::atomic<bool> gate{true};
};

VOID RunGatedDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* g = static_cast<GatedDpc*>(context);
    // fetch_add returns the old value, so adding 1 counts this instance too.
    int now = g->active.fetch_add(1) + 1;
    int most = g->mostActive.load();
    // Raises the maximum without a lock. A failed exchange reloads "most", so the loop ends once
    // this count is stored or another instance has recorded one at least as high.
    while (now > most && !g->mostActive.compare_exchange_weak(most, now)) {
    }
    g->irql.store(KeGetCurrentIrql());
    g->onDpcThread.store(km::OnDpcThread());
    g->thread.store(std::this_thread::get_id());
    // Everything but the run count is recorded before the hold, and "active" is already raised, so
    // a test can watch "active" to know that the DPC is inside.
    while (!g->gate.load()) {
        std::this_thread::yield();
    }
    g->runs.fetch_add(1);
    g->active.fetch_sub(1);
}

// An interrupt thread queues a DPC for itself and runs it on the spot. The test checks that this
// counts as a normal DPC run: once, at DISPATCH_LEVEL, and with the caller's IRQL restored
// afterwards.
TEST(Dpc, QueuedForTheCallerRunsOnItsThreadOnceAtDispatchLevel) {
    // The DPC thread is held busy, so that it cannot take the DPC before its caller runs it.
    GatedDpc blocker;
    blocker.gate.store(false);
    KDPC blockerDpc;
    KeInitializeDpc(&blockerDpc, RunGatedDpc, &blocker);
    ASSERT_TRUE(KeInsertQueueDpc(&blockerDpc, nullptr, nullptr));
    // Being queued is not enough: the DPC thread must be inside the blocker before the other DPC
    // is queued.
    while (blocker.active.load() == 0) {
        std::this_thread::yield();
    }
    GatedDpc g;
    KDPC dpc;
    KeInitializeDpc(&dpc, RunGatedDpc, &g);
    km::InterruptThread isr(9, "test ISR");
    // Each flag starts at the opposite of what is expected, so work that never ran cannot pass.
    std::atomic<bool> queued{false}, queuedAgain{true}, ran{false}, ranAgain{true};
    std::atomic<KIRQL> irqlAfter{PASSIVE_LEVEL};
    std::thread::id isrThread;
    isr.Post([&] {
        isrThread = std::this_thread::get_id();
        queued.store(km::QueueDpcForCaller(&dpc, nullptr, nullptr) != FALSE);
        queuedAgain.store(km::QueueDpcForCaller(&dpc, nullptr, nullptr) != FALSE);  // one instance
        ran.store(km::RunDpcIfQueued(&dpc));
        ranAgain.store(km::RunDpcIfQueued(&dpc));  // no longer queued
        irqlAfter.store(KeGetCurrentIrql());
    });
    // Waits for the posted work, which makes the plain isrThread variable readable here without
    // being atomic.
    isr.Flush();
    blocker.gate.store(true);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(queued.load());
    EXPECT_FALSE(queuedAgain.load());
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(ranAgain.load());
    EXPECT_EQ(g.runs.load(), 1);
    EXPECT_EQ(g.irql.load(), DISPATCH_LEVEL);
    // True although the DPC ran on the interrupt thread: the query follows the DPC being run, not
    // one particular thread.
    EXPECT_TRUE(g.onDpcThread.load());
    EXPECT_EQ(g.thread.load(), isrThread);
    EXPECT_EQ(irqlAfter.load(), 9) << "the caller's IRQL is restored";
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

// The DPC is queued again while its first instance is held at the gate. The interrupt thread must
// then decline to run it, because two instances of one DPC may not overlap.
TEST(Dpc, QueuedForTheCallerWhileRunningOnTheDpcThreadRunsAfterItThere) {
    GatedDpc g;
    g.gate.store(false);
    KDPC dpc;
    KeInitializeDpc(&dpc, RunGatedDpc, &g);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    while (g.active.load() == 0) {
        std::this_thread::yield();  // the DPC thread runs it and holds at the gate
    }
    km::InterruptThread isr(9, "test ISR");
    std::atomic<bool> queued{false}, ran{true};
    isr.Post([&] {
        queued.store(km::QueueDpcForCaller(&dpc, nullptr, nullptr) != FALSE);
        ran.store(km::RunDpcIfQueued(&dpc));  // an instance runs elsewhere: left queued
    });
    isr.Flush();
    EXPECT_TRUE(queued.load());
    EXPECT_FALSE(ran.load());
    g.gate.store(true);
    KeFlushQueuedDpcs();  // the queued instance runs on the DPC thread once the first has returned
    // Two runs with a maximum of one active show that the second instance was neither lost nor
    // started early.
    EXPECT_EQ(g.runs.load(), 2);
    EXPECT_EQ(g.mostActive.load(), 1) << "two instances of one DPC ran at once";
}

TEST(Dpc, RemovedBeforeItRunsDoesNotRun) {
    DpcRecord r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &r);
    // A DPC may only poll: it holds the DPC thread until the gate opens.
    KDPC blocker;
    KeInitializeDpc(
        &blocker,
        [](PKDPC, PVOID g, PVOID, PVOID) {
            LARGE_INTEGER zero{};
            while (KeWaitForSingleObject(g, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
                std::this_thread::yield();
            }
        },
        &gate);
    // The blocker has to go in first, so that it occupies the DPC thread while the other DPC waits
    // behind it.
    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // TRUE means that the DPC was still in the queue and has been taken out.
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    KeSetEvent(&gate, 0, FALSE);
    KeFlushQueuedDpcs();
    // Meaningful only after the flush: a zero now means that the DPC will not run, not that it has
    // yet to run.
    EXPECT_EQ(r.runs.load(), 0);
}

TEST(Timer, OneShotDeliversItsDpcAndSignals) {
    DpcRecord r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &r);
    // Taken before the timer is set, so the measured time cannot come out shorter than the real
    // delay.
    int64_t start = plat::clock::Now();
    // The result tells whether the timer was already set, which a new timer is not.
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(30), &dpc));
    LARGE_INTEGER limit = RelativeMs(kLongMs);
    ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_GE(plat::clock::Now() - start, 30 * plat::clock::kTicksPerMillisecond);
    // The timer's signal and its DPC are separate events, so the DPC may still be under way when
    // the first wait returns.
    ASSERT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_EQ(r.irql.load(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeCancelTimer(&timer));  // expired: no longer set
}

TEST(Timer, SetAgainReportsItWasSetAndCancelStopsIt) {
    DpcRecord r;
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &r);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(60000), &dpc));
    // Setting a pending timer replaces its due time and reports TRUE, so one cancel is enough
    // afterwards and the second finds nothing.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(60000), &dpc));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    LARGE_INTEGER wait = RelativeMs(300);
    EXPECT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    EXPECT_EQ(r.runs.load(), 0);
}

TEST(Timer, PeriodicKeepsFiringUntilCancelled) {
    DpcRecord r;
    // A synchronization event resets when a wait succeeds, so three waits need three separate
    // signals. A notification event would satisfy all of them after the first run.
    KeInitializeEvent(&r.done, SynchronizationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, RecordDpc, &r);
    // The first expiry is a relative time in 100 ns units, whereas the period is a plain count of
    // milliseconds.
    KeSetTimerEx(&timer, RelativeMs(10), 10, &dpc);
    LARGE_INTEGER limit = RelativeMs(kLongMs);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    }
    // TRUE even after several expiries, since a periodic timer stays set, unlike the one-shot
    // timer above.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Cancelling does not recall a DPC that is already queued, so the flush lets it finish before
    // the record leaves the stack.
    KeFlushQueuedDpcs();
    // A lower bound, because further runs may happen before the cancel.
    EXPECT_GE(r.runs.load(), 3);
}

TEST(InterruptThread, RunsPostedWorkInOrderAtDeviceIrql) {
    km::InterruptThread isr(9, "test ISR");
    std::atomic<int> sequence{0};
    std::atomic<int> firstSeen{-1}, secondSeen{-1};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    std::atomic<bool> current{false};
    isr.Post([&] {
        irql.store(KeGetCurrentIrql());
        current.store(isr.IsCurrent());
        // The shared counter hands out 0 and then 1, so the two stored values give the order in
        // which the work ran.
        firstSeen.store(sequence.fetch_add(1));
    });
    isr.Post([&] { secondSeen.store(sequence.fetch_add(1)); });
    isr.Flush();
    EXPECT_EQ(irql.load(), 9);
    EXPECT_TRUE(current.load());
    // The same query gives FALSE on the test's own thread, so it depends on who asks.
    EXPECT_FALSE(isr.IsCurrent());
    EXPECT_EQ(firstSeen.load(), 0);
    EXPECT_EQ(secondSeen.load(), 1);
}

TEST(InterruptThread, DestructionRunsWhatIsStillPosted) {
    std::atomic<int> ran{0};
    {
        // Declared in an inner scope so that its destructor runs before the check. There is no
        // Flush: the destructor alone must finish the five items, and the counter outlives them.
        km::InterruptThread isr(9, "test ISR");
        for (int i = 0; i < 5; ++i) {
            isr.Post([&] { ran.fetch_add(1); });
        }
    }
    EXPECT_EQ(ran.load(), 5);
}

TEST(InterruptThread, WorkThatLeaksARaisedIrqlIsABugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            km::InterruptThread isr(5, "leaky ISR");
            isr.Post([] {
                // The old level is deliberately not restored. The level is compared after the work
                // returns, and 7 against the thread's own 5 stops the process with the thread's
                // name in the message.
                KIRQL old;
                KeRaiseIrql(7, &old);
            });
            isr.Flush();
        },
        "BUGCHECK: leaky ISR returned at IRQL 7 \\(entered at 5\\)");
}

}  // namespace
