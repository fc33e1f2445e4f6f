// Dispatcher objects and waits: results, time-outs on the platform clock, WaitAny order and state
// consumption, WaitAll, mutex recursion and ownership, alerts, and the IRQL rules of waits.
#include <gtest/gtest.h>
#include <km/irql.h>
#include <km/test.h>
#include <ndis.h>
#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plat/clock.h"

namespace {

// A limit for waits that are expected to succeed: long enough for slow sanitizer runs at the test
// time scale (600 s of platform time are 6 s at scale 0.01).
constexpr LONGLONG kLongMs = 600000;

// A negative QuadPart is a relative interval in units of 100 ns, so each millisecond is 10000
// units: RelativeMs(50) gives -500000. A positive value would be taken as an absolute system time,
// which is the form the AbsoluteTimeoutInThePastPolls test builds by hand.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Platform milliseconds that `body` took.
template <typename F>
double PlatformMs(F&& body) {
    // Both readings come from the platform clock and not from std::chrono, because the waits run
    // on that clock: at scale 0.01 a wait of 50 platform ms lasts about 0.5 ms of real time. The
    // cast to double keeps fractions of a millisecond for the lower-bound checks.
    int64_t start = plat::clock::Now();
    body();
    return static_cast<double>(plat::clock::Now() - start) / plat::clock::kTicksPerMillisecond;
}

class Dispatcher : public testing::Test {
  protected:
    // The "threadsafe" style runs the test binary anew for the dying statement instead of only
    // forking. These tests start threads, and a plain fork of a process with threads could leave
    // locks held for ever in the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Takes one notification event through unsignalled, signalled and reset, and checks the return
// value at each step.
TEST_F(Dispatcher, EventWaitResults) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    // A pointer to a zero time-out polls: the wait answers from the present state and does not
    // block. The same value is used again after the signal, where the poll has to succeed.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

    LARGE_INTEGER fifty = RelativeMs(50);
    double waited = PlatformMs(
        [&] { EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &fifty), STATUS_TIMEOUT); });
    EXPECT_GE(waited, 50.0);  // a time-out does not end early

    // The first call moves the state from 0 to 1; the second finds it at 1 already. Signals do not
    // add up, so one KeResetEvent undoes both.
    EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 1);  // the previous state
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&ev), 1);  // a notification event stays signalled
    // KeResetEvent also returns the state it replaced. It is still 1 here because the successful
    // wait consumed nothing.
    EXPECT_EQ(KeResetEvent(&ev), 1);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

// Positive time-outs are points in system time. One deadline already passed and must return at
// once; the other lies ahead and must be waited out.
TEST_F(Dispatcher, AbsoluteTimeoutInThePastPolls) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER past;
    // Both deadlines come from the single reading `now`: this one lies 10 ms (100000 units) before
    // it, `soon` 30 ms (300000 units) after it.
    past.QuadPart = now.QuadPart - 10 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    LARGE_INTEGER soon;
    soon.QuadPart = now.QuadPart + 30 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &soon), STATUS_TIMEOUT);
    LARGE_INTEGER after;
    // Only a lower bound is checked, so a slow machine that wakes late still passes.
    KeQuerySystemTime(&after);
    EXPECT_GE(after.QuadPart, soon.QuadPart);  // not before the absolute time
}

// Two threads wait on one auto-reset event. Each signal must release one of them and be used up by
// doing so.
TEST_F(Dispatcher, SynchronizationEventWakesOneWaiterPerSignal) {
    KEVENT ev;
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // With a limit, a waiter that no signal reaches returns STATUS_TIMEOUT without counting
        // itself, so the joins below end and the final count shows the loss.
        LARGE_INTEGER t = RelativeMs(kLongMs);
        if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS) {
            woken.fetch_add(1);
        }
    };
    std::thread a(waiter), b(waiter);
    // Gives both threads time to block first. The outcome does not hang on it: a signal set early
    // stays until the first waiter takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&ev, 0, FALSE);
    while (woken.load() == 0) {
        std::this_thread::yield();
    }
    // Leaves time for a second, wrong wake-up to show. Checking straight after the loop could read
    // 1 just before the other thread counted itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1);  // one signal, one waiter
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
    // The second signal may come only after the first was taken. Two sets on an event that is
    // still signalled merge into one and would leave a waiter blocked.
    KeSetEvent(&ev, 0, FALSE);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

TEST_F(Dispatcher, NotificationEventReleasesEveryWaiter) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::thread threads[3];
    for (auto& t : threads) {
        t = std::thread([&] {
            // The null time-out waits without limit, so a waiter that is not released shows as a
            // hang in join(). A thread that starts late still passes, since the event stays
            // signalled after KeSetEvent.
            if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
                woken.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&ev, 0, FALSE);
    // The joins come before the check and before `ev` and `woken` leave scope, as the threads use
    // both by reference.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 3);
}

TEST_F(Dispatcher, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyIt) {
    KEVENT stop, work;
    KeInitializeEvent(&stop, SynchronizationEvent, FALSE);
    KeInitializeEvent(&work, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&stop, &work};
    KWAIT_BLOCK blocks[3];
    // `work` is signalled first but has the higher index. The wait must still report `stop`, which
    // shows that the position in the array decides and not the order of the signals.
    KeSetEvent(&work, 0, FALSE);
    KeSetEvent(&stop, 0, FALSE);
    // A null time-out does not block here because an object is already signalled. Each wait has
    // ended before the next begins, so one block array serves all three.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&stop), 0);
    EXPECT_EQ(KeReadStateEvent(&work), 1);  // untouched
    // `stop` was reset by the first wait, so only index 1 can satisfy this one, and it consumes
    // `work` in turn. The poll below then finds neither signalled.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_1);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_TIMEOUT);
}

TEST_F(Dispatcher, WaitAnyWakesWithTheIndexThatWasSignalled) {
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // Four objects are more than the three a thread has built-in wait blocks for, so the caller
    // must supply one block per object. The array has to stay alive until the wait ends, which the
    // join ensures.
    KWAIT_BLOCK blocks[4];
    // STATUS_PENDING is none of the results this wait can give, so a result that was never stored
    // would be noticed. The plain variable is read only after join(), which orders it after the
    // thread's write.
    NTSTATUS result = STATUS_PENDING;
    std::thread t([&] {
        result = KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only index 2 is signalled, so the result is STATUS_WAIT_0 + 2.
    KeSetEvent(&events[2], 0, FALSE);
    t.join();
    EXPECT_EQ(result, STATUS_WAIT_2);
}

// A WaitAll must take its objects together or not at all. Taking `a` early would keep it from
// other waiters while this thread is still blocked on `b`.
TEST_F(Dispatcher, WaitAllNeedsEveryObject) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    NTSTATUS result = STATUS_PENDING;
    std::thread t([&] {
        LARGE_INTEGER limit = RelativeMs(kLongMs);
        // Two objects fit the built-in wait blocks, so the block array may be null.
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &limit, nullptr);
    });
    // It does not matter whether the thread is waiting yet: `a` stays signalled until a wait is
    // satisfied.
    KeSetEvent(&a, 0, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(KeReadStateEvent(&a), 1);  // not consumed while b is missing
    // Now both are signalled, so the wait ends and resets both synchronization events, as the last
    // two checks show.
    KeSetEvent(&b, 0, FALSE);
    t.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

// Follows the mutex state as a count: 1 is free, 0 is held once, -1 is held twice by the same
// thread.
TEST_F(Dispatcher, MutexIsRecursiveAndOwned) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The owner gets the mutex again without blocking, where any other thread would wait. Every
    // acquisition needs its own release.
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

    NTSTATUS other = STATUS_PENDING;
    std::thread t([&] {
        // The limit is short because this wait is meant to fail: the mutex belongs to the main
        // thread for the whole life of this one.
        LARGE_INTEGER fifty = RelativeMs(50);
        other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &fifty);
    });
    t.join();
    EXPECT_EQ(other, STATUS_TIMEOUT);

    // KeReleaseMutex returns the state before the release, so the count goes from -1 to 0 and then
    // to 1. Only the call that returns 0 frees the mutex.
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST_F(Dispatcher, MutexHandsOverOnRelease) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    NTSTATUS other = STATUS_PENDING;
    std::thread t([&] {
        LARGE_INTEGER limit = RelativeMs(kLongMs);
        other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &limit);
        // Only the owner may release, so the thread does it only after a successful wait; after a
        // time-out the call would be a bug check.
        if (other == STATUS_SUCCESS) {
            KeReleaseMutex(&m, FALSE);
        }
    });
    // Lets the thread block first, so that the release finds a waiter. If the thread comes late it
    // finds the mutex free and gets the same result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeReleaseMutex(&m, FALSE);
    t.join();
    EXPECT_EQ(other, STATUS_SUCCESS);
}

TEST_F(Dispatcher, ReleaseByNonOwnerIsABugCheck) {
    // The whole sequence runs in the child process, so the bug check ends only the child. The main
    // thread owns the mutex there, and the release comes from a thread with another identity.
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
            std::thread([&] { KeReleaseMutex(&m, FALSE); }).join();
        },
        "BUGCHECK: KeReleaseMutex .* does not own it");
}

TEST_F(Dispatcher, AlertEndsOnlyAlertableWaits) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    // The new thread publishes its own KTHREAD pointer here; the main thread needs it as the
    // target of the alert and spins until it is set.
    std::atomic<PKTHREAD> thread{nullptr};
    NTSTATUS result = STATUS_PENDING;
    std::thread t([&] {
        thread.store(KeGetCurrentThread());
        result = KeWaitForSingleObject(&ev, Executive, KernelMode, TRUE, nullptr);
    });
    while (thread.load() == nullptr) {
        std::this_thread::yield();
    }
    // Lets the thread reach its wait. An alert that came earlier would stay pending and end the
    // wait as well, as the last part of this test shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The event is never signalled and the wait has no limit, so the alert is the only thing that
    // can end it.
    km::test::AlertThread(thread.load());
    t.join();
    EXPECT_EQ(result, STATUS_ALERTED);

    // An alert given before the wait ends the next alertable delay at once, a plain one is not cut short.
    km::test::AlertThread(KeGetCurrentThread());
    // The order of the two delays matters. The plain one runs its full time and leaves the alert
    // pending, then the alertable one takes it. The other way round, the alert would be gone
    // before the plain delay was tried.
    LARGE_INTEGER thirty = RelativeMs(30);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &thirty), STATUS_SUCCESS);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, TRUE, &thirty), STATUS_ALERTED);
}

TEST_F(Dispatcher, DelayLastsItsInterval) {
    LARGE_INTEGER forty = RelativeMs(40);
    double waited =
        PlatformMs([&] { EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &forty), STATUS_SUCCESS); });
    EXPECT_GE(waited, 40.0);
}

// A wait that cannot block is legal at DISPATCH_LEVEL. The event starts signalled, so the poll
// succeeds, and the old IRQL is restored because later tests run on this thread.
TEST_F(Dispatcher, ZeroTimeoutIsAllowedAtDispatchLevel) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The pointer to zero is what makes the call legal here. A null pointer would ask for an
    // unbounded wait.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeLowerIrql(old);
}

// One forbidden call. `body` has to be a lambda without captures to convert to a function pointer,
// and `message` is a regular expression, hence the escaped brackets.
struct IrqlViolation {
    const char* name;
    void (*body)();
    const char* message;
};

// The bodies run in a death-test child, so they neither lower the IRQL nor release locks
// afterwards. In the messages, IRQL 1 is APC_LEVEL and 2 is DISPATCH_LEVEL.
const IrqlViolation kIrqlViolations[] = {
    {"WaitWithTimeoutAtDispatch",
     [] {
         KEVENT ev;
         KeInitializeEvent(&ev, NotificationEvent, FALSE);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         LARGE_INTEGER t = RelativeMs(10);
         KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t);
     },
     "BUGCHECK: KeWaitForSingleObject called at IRQL 2 \\(maximum 1\\)"},
    {"UnboundedWaitAtDispatch",
     [] {
         KEVENT ev;
         KeInitializeEvent(&ev, NotificationEvent, FALSE);
         PVOID objects[1] = {&ev};
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
     },
     "BUGCHECK: KeWaitForMultipleObjects called at IRQL 2 \\(maximum 1\\)"},
    {"DelayUnderSpinLock",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Taking the lock raises the thread to DISPATCH_LEVEL, so the delay is refused for its
         // IRQL; it needs no check for held locks.
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         (void)old;
         LARGE_INTEGER t = RelativeMs(1);
         KeDelayExecutionThread(KernelMode, FALSE, &t);
     },
     "BUGCHECK: KeDelayExecutionThread called at IRQL 2 \\(maximum 1\\)"},
    {"SetEventAtDeviceIrql",
     [] {
         KEVENT ev;
         KeInitializeEvent(&ev, NotificationEvent, FALSE);
         KIRQL old;
         // 5 lies above DISPATCH_LEVEL, the highest level at which KeSetEvent may be called.
         KeRaiseIrql(5, &old);
         KeSetEvent(&ev, 0, FALSE);
     },
     "BUGCHECK: KeSetEvent called at IRQL 5 \\(maximum 2\\)"},
    {"TooManyObjectsWithoutWaitBlocks",
     [] {
         KEVENT events[4];
         PVOID objects[4];
         for (int i = 0; i < 4; ++i) {
             // The events start signalled, so without the check on the block array the wait would
             // return at once and the test would fail instead of hanging.
             KeInitializeEvent(&events[i], NotificationEvent, TRUE);
             objects[i] = &events[i];
         }
         KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
     },
     "BUGCHECK: KeWaitForMultipleObjects: 4 objects without a wait-block array"},
    {"WaitOnUninitialisedEvent",
     [] {
         // The event is zeroed but never went through KeInitializeEvent, so the wait has no valid
         // object type to work with.
         KEVENT ev{};
         LARGE_INTEGER zero{};
         KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero);
     },
     "BUGCHECK: KeWaitForSingleObject: .* is not an initialised dispatcher object"},
    {"SpinLockAcquiredTwice",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         (void)old;
         // The IRQL is already right for this call, so the only thing wrong is that the lock is
         // taken. A real spin lock would spin on itself for ever.
         KeAcquireSpinLockAtDpcLevel(&lock);
     },
     "BUGCHECK: KeAcquireSpinLockAtDpcLevel: spin lock .* is already held"},
    {"SpinLockReleasedByNonHolder",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old;
         // Raising first satisfies the IRQL rule of the release, so the call fails on ownership
         // alone.
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeReleaseSpinLockFromDpcLevel(&lock);
     },
     "BUGCHECK: KeReleaseSpinLockFromDpcLevel: spin lock .* is not held by this thread"},
    {"SpinLockReleasedAtPassive",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The lock is not held either, but the expected message is the one about the IRQL.
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
     },
     "BUGCHECK: KeReleaseSpinLock called at IRQL 0 \\(required 2\\)"},
    {"LowerAboveCurrent", [] { KeLowerIrql(DISPATCH_LEVEL); }, "BUGCHECK: KeLowerIrql from IRQL 0 to 2"},
};

// GoogleTest finds this through the parameter's namespace. Without it, a failure would show the
// struct as raw bytes.
void PrintTo(const IrqlViolation& violation, std::ostream* os) {
    *os << violation.name;
}

class IrqlBugCheck : public testing::TestWithParam<IrqlViolation> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(IrqlBugCheck, StopsTheProcessNamingTheCall) {
    // A body that returns normally fails the test, as does a death with another message.
    EXPECT_DEATH(GetParam().body(), GetParam().message);
}

// The row's name becomes the end of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, IrqlBugCheck, testing::ValuesIn(kIrqlViolations),
                         [](const testing::TestParamInfo<IrqlViolation>& info) { return info.param.name; });

TEST(SpinLock, RaisesToDispatchAndRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The IRQL that the acquire returned must be handed back here, since the release lowers the
    // thread to exactly that level.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, ExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain integer on purpose: the read and the write in the loop are separate steps, so two
    // threads inside the lock at once could lose an update. Four threads with 2000 rounds each
    // must give 8000.
    int64_t counter = 0;
    std::thread threads[4];
    for (auto& t : threads) {
        t = std::thread([&] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread keeps its own saved IRQL. A shared variable could be overwritten by
                // another thread before the release.
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter = counter + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8000);
}

// Increment, decrement and add return the new value; exchange, compare-exchange, or and and return
// the old one. Mixing these up is the usual mistake when porting them.
TEST(Interlocked, ReturnValuesFollowWindows) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedAdd(&v, 4), 5);
    // `v` is 5 before this, so the call returns 5 and leaves 0x15. The next one returns 0x15 and
    // leaves 0x15 & 0x11 = 0x11.
    EXPECT_EQ(InterlockedOr(&v, 0x10), 5);
    EXPECT_EQ(InterlockedAnd(&v, 0x11), 0x15);
    EXPECT_EQ(v, 0x11);
    LONG64 w = 1;
    // Bit 40 lies outside 32 bits, so a version that cut its operands would fail. `w` goes from 1
    // to 2^40 + 1, then to 2^40, then to 2^40 + 1 again.
    EXPECT_EQ(InterlockedOr64(&w, 1LL << 40), 1);
    EXPECT_EQ(InterlockedAnd64(&w, 1LL << 40), 1 + (1LL << 40));
    EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
    int target = 0;
    PVOID p = nullptr;
    // `p` matches the null comparand and becomes &target while the old null is returned. The
    // exchange then returns &target and clears `p`.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &target, nullptr), nullptr);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &target);
}

}  // namespace

namespace {

TEST(Time, CounterAndStallsRunOnThePlatformClock) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    // 10 MHz means one tick per 100 ns, the unit of system time too. A stall of 2000 microseconds
    // is therefore at least 2000 * 10 = 20000 ticks.
    EXPECT_EQ(frequency.QuadPart, 10000000);
    KeStallExecutionProcessor(2000);  // 2 platform ms, busy
    LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
    EXPECT_GE(after.QuadPart - start.QuadPart, 2000 * 10);
    LARGE_INTEGER t0, t1;
    KeQuerySystemTimePrecise(&t0);
    // NdisMSleep takes microseconds despite its name: 5000 is 5 ms, or 50000 units of system time.
    NdisMSleep(5000);
    KeQuerySystemTime(&t1);
    EXPECT_GE(t1.QuadPart - t0.QuadPart, 5000 * 10);
    EXPECT_GT(t0.QuadPart, 130000000000000000LL);  // 1601-based: after the year 2012
}

}  // namespace
