// Kernel internals shared by the kernel's own sources: the one dispatcher lock and what it guards
// (dispatcher objects and their wait lists, the timer list, the DPC queue, the handle table), the
// thread object, and the waiter record of a blocked thread.
#pragma once

#include <km/irql.h>
#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// Dispatcher object types, as the kernel numbers them.
enum : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kMutantObject = 2,
    kThreadObject = 6,
    kTimerNotificationObject = 8,
    kTimerSynchronizationObject = 9,
};

namespace km::detail {

struct Waiter;

}  // namespace km::detail

// The thread object: a dispatcher object (signalled when the thread has ended) with a reference
// count. Kept alive by the running thread, by each handle and by each object reference.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    uint64_t magic;
    std::atomic<int64_t> references;
    std::atomic<KPRIORITY> priority;
    uint64_t id;  // the thread ID, a multiple of 4 as in Windows
    bool system;  // created by PsCreateSystemThread
    // Guarded by the dispatcher lock.
    bool alerted;
    km::detail::Waiter* waiter;  // the wait the thread is blocked in, if any
    NTSTATUS exitStatus;
    // What the thread's waits block on (with the dispatcher lock). It lives with the thread object,
    // so a signaller holding a reference may notify it after releasing the lock.
    std::condition_variable waitCv;
};

namespace km::detail {

constexpr uint64_t kThreadMagic = 0x4441455248544B4DULL;  // "MKTHREAD"
constexpr uint64_t kDefaultSystemThreadPriority = 8;

// A thread blocked in a wait. Lives on the waiting thread's stack; the signalling side completes it
// under the dispatcher lock, which the waiter needs to return, and wakes the thread's waitCv.
struct Waiter {
    PKTHREAD thread = nullptr;
    WAIT_TYPE type = WaitAny;
    ULONG count = 0;
    PVOID* objects = nullptr;
    PKWAIT_BLOCK blocks = nullptr;
    bool alertable = false;
    bool done = false;
    NTSTATUS result = STATUS_SUCCESS;
};

struct Kernel {
    std::mutex lock;  // the dispatcher lock

    // Timers, sorted by due time (KTIMER.TimerListEntry; Flink NULL when not set).
    LIST_ENTRY timers;
    // DPC queue (KDPC.DpcData holds the insertion sequence while queued).
    std::deque<PKDPC> dpcs;
    uint64_t dpcSequence = 0;
    uint64_t runningDpcSequence = 0;  // 0 when no DPC runs on the DPC thread
    PKDPC runningDpc = nullptr;       // the DPC running on the DPC thread
    // DPCs running on other threads (RunDpcIfQueued), with their insertion sequences.
    std::vector<std::pair<PKDPC, uint64_t>> inlineDpcs;
    std::condition_variable dpcWake;  // the DPC thread waits on it
    std::condition_variable dpcDone;  // KeFlushQueuedDpcs waits on it
    bool dpcThreadStarted = false;
    std::atomic<uint64_t> dpcThreadId{0};

    // Handle table: kernel handles of thread objects.
    std::unordered_map<uint64_t, PKTHREAD> handles;
    uint64_t nextHandle = 0;
    size_t runningSystemThreads = 0;

    Kernel() { timers.Flink = timers.Blink = &timers; }
};

// The kernel's state; never destroyed, so threads that outlive main() find it intact.
Kernel& K();

// The calling thread's object (created on first use for threads the kernel did not start). The
// returned pointer stays valid while the thread runs.
PKTHREAD Self();
// A small unique number per OS thread, never 0 (spin-lock owner token).
uint64_t ThreadToken();

// Within its scope, the waits that the calling thread satisfies under the dispatcher lock are woken
// only when the scope ends: declared before the lock's guard, so that the woken threads do not wake
// only to wait for the lock the signaller still holds. Scopes do not nest.
class DeferredWakes {
  public:
    DeferredWakes();
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
};

// Dispatcher-lock-held helpers.
void SignalObjectLocked(DISPATCHER_HEADER* header);
void EnsureDpcThreadLocked();
// Drops a reference to a thread object (deleting it with the last one).
void DereferenceThread(PKTHREAD thread);
// Deletes a thread object whose last reference is gone.
void DestroyThread(PKTHREAD thread);

// Checks that `object` is an initialised dispatcher object; bug check otherwise.
void ValidateDispatcherObject(const void* object, const char* call);

// Absolute platform deadline of a kernel time value (negative relative, positive absolute system
// time), in platform ticks.
int64_t DeadlineOf(LONGLONG time);

}  // namespace km::detail
