// The dispatcher: events, kernel mutexes, thread and timer objects as waitable objects, the waits
// on them, delays, and the DPC thread that runs queued DPCs at DISPATCH_LEVEL and expires timers.
//
// One dispatcher lock guards every object's state and wait list. A blocked thread waits on the
// condition variable of its own Waiter; whoever makes an object signalled satisfies the waiters in
// wait-list order (consuming the state of synchronization objects and acquiring mutexes for them) and
// wakes them, so a wait never polls.
#include <km/kernel.h>
#include <km/test.h>

#include <cstring>
#include <thread>

#include "kernel_internal.h"
#include "plat/clock.h"

namespace km::detail {
namespace {

bool IsEvent(UCHAR type) {
    return type == kEventNotificationObject || type == kEventSynchronizationObject;
}
bool IsTimer(UCHAR type) {
    return type == kTimerNotificationObject || type == kTimerSynchronizationObject;
}

// Answers whether this thread could take the object now, and changes nothing. A mutex the thread
// already owns counts as available although its SignalState is 0 or lower, which is what makes
// recursive acquisition work; for the rest only a positive SignalState counts.
bool SatisfiableLocked(DISPATCHER_HEADER* h, PKTHREAD thread) {
    if (h->Type == kMutantObject) {
        return h->SignalState > 0 || reinterpret_cast<KMUTEX*>(h)->OwnerThread == thread;
    }
    return h->SignalState > 0;
}

// Applies the side effect of a satisfied wait, so call it only after SatisfiableLocked agreed for
// the same thread under the same hold of the lock. Synchronization events and timers drop to 0 and
// let one waiter through. A mutex counts down: the first acquisition takes 1 to 0, a second by the
// owner takes 0 to -1. Notification objects and ended threads stay signalled.
void ConsumeLocked(DISPATCHER_HEADER* h, PKTHREAD thread) {
    switch (h->Type) {
        case kEventSynchronizationObject:
        case kTimerSynchronizationObject:
            h->SignalState = 0;
            break;
        case kMutantObject: {
            auto* m = reinterpret_cast<KMUTEX*>(h);
            // Tested before the subtraction, because going below MINLONG would overflow a signed
            // LONG.
            if (h->SignalState == MINLONG) {
                BugCheck(THREAD_NOT_MUTEX_OWNER, "kernel mutex %p acquired recursively too often",
                         static_cast<void*>(m));
            }
            h->SignalState = h->SignalState - 1;
            m->OwnerThread = thread;
            break;
        }
        default:
            break;
    }
}

// A wait on three objects sits in three wait lists, so every block has to go, not only that of the
// object that was signalled. Each entry is left pointing at itself, so unlinking it again does no
// harm. A delay has count 0 and nothing to unlink.
void UnlinkLocked(Waiter* w) {
    for (ULONG i = 0; i < w->count; ++i) {
        PLIST_ENTRY e = &w->blocks[i].WaitListEntry;
        e->Blink->Flink = e->Flink;
        e->Flink->Blink = e->Blink;
        e->Flink = e->Blink = e;
    }
}

// Threads whose waits were satisfied inside a DeferredWakes scope, each with a reference taken.
thread_local std::vector<PKTHREAD>* t_deferredWakes = nullptr;

// Completes a blocked wait. The result must be stored before the lock is released: the Waiter is
// on the blocked thread's stack and is gone once that thread gets the lock and returns.
void FinishLocked(Waiter* w, NTSTATUS result) {
    UnlinkLocked(w);
    w->done = true;
    w->result = result;
    if (t_deferredWakes != nullptr) {
        // The wake comes after the lock is released, when the thread may already have seen done,
        // returned and ended. The reference keeps its waitCv alive until the DeferredWakes
        // destructor has notified it.
        w->thread->references.fetch_add(1, std::memory_order_relaxed);
        t_deferredWakes->push_back(w->thread);
    } else {
        // Outside a scope, as when the DPC thread expires timers, the notify happens with the lock
        // held. The thread cannot leave its wait without that lock, so its object outlasts this
        // call.
        w->thread->waitCv.notify_one();
    }
}

// Only looks, so that a wait for all objects takes none of them until it can take the whole set.
bool AllSatisfiableLocked(Waiter* w) {
    for (ULONG i = 0; i < w->count; ++i) {
        if (!SatisfiableLocked(static_cast<DISPATCHER_HEADER*>(w->objects[i]), w->thread)) {
            return false;
        }
    }
    return true;
}

// Tries to satisfy a wait at once; returns true with the result when it could.
bool TrySatisfyLocked(Waiter* w, NTSTATUS* result) {
    // The lowest signalled index wins and only that object is consumed. With object 0 unsignalled
    // and 1 and 2 signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its state.
    if (w->type == WaitAny) {
        for (ULONG i = 0; i < w->count; ++i) {
            auto* h = static_cast<DISPATCHER_HEADER*>(w->objects[i]);
            if (SatisfiableLocked(h, w->thread)) {
                ConsumeLocked(h, w->thread);
                *result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    if (!AllSatisfiableLocked(w)) {
        return false;
    }
    for (ULONG i = 0; i < w->count; ++i) {
        ConsumeLocked(static_cast<DISPATCHER_HEADER*>(w->objects[i]), w->thread);
    }
    *result = STATUS_SUCCESS;
    return true;
}

// Timer list and expiry.
void RemoveTimerLocked(PKTIMER t) {
    RemoveEntryList(&t->TimerListEntry);
    // A null Flink is the mark for a timer that is not set; KeSetTimerEx and KeCancelTimer test
    // it, so unlinking alone would not be enough.
    t->TimerListEntry.Flink = t->TimerListEntry.Blink = nullptr;
}

// Keeps the list in ascending due time, with DueTime set beforehand. Timers with equal times keep
// their order of insertion: into 100, 200, 200 a new 200 goes last, while a new 150 goes after
// 100. ExpireTimersLocked and the DPC thread's sleep both rely on the earliest being at the head.
void InsertTimerLocked(PKTIMER t) {
    Kernel& k = K();
    PLIST_ENTRY e = k.timers.Flink;
    while (e != &k.timers &&
           CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart <= t->DueTime.QuadPart) {
        e = e->Flink;
    }
    // Insert before e.
    InsertTailList(e, &t->TimerListEntry);
}

// Returns FALSE when the DPC is already queued, and then the arguments of the first call stay in
// force. With wake false the DPC thread is not notified, which QueueDpcForCaller uses.
BOOLEAN QueueDpcLocked(PRKDPC dpc, PVOID a1, PVOID a2, bool wake = true) {
    Kernel& k = K();
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    // Incremented before use, so the first DPC gets 1 and a queued DPC never has a null DpcData.
    // That leaves null free to mean not queued, and 0 in runningDpcSequence to mean nothing is
    // running.
    dpc->DpcData = reinterpret_cast<PVOID>(++k.dpcSequence);
    // High importance jumps the queue, so the deque is not in sequence order; KeFlushQueuedDpcs
    // therefore has to look at all of it.
    if (dpc->Importance == HighImportance) {
        k.dpcs.push_front(dpc);
    } else {
        k.dpcs.push_back(dpc);
    }
    EnsureDpcThreadLocked();
    if (wake) {
        k.dpcWake.notify_one();
    }
    return TRUE;
}

// Fires the timers due by now and stops at the first later one, as the list is sorted. A periodic
// timer goes back in with a due time beyond now, so this loop does not meet it again.
void ExpireTimersLocked(int64_t now) {
    Kernel& k = K();
    while (k.timers.Flink != &k.timers) {
        PKTIMER t = CONTAINING_RECORD(k.timers.Flink, KTIMER, TimerListEntry);
        if (static_cast<int64_t>(t->DueTime.QuadPart) > now) {
            break;
        }
        // Off the list before DueTime changes, since a new time in the old place would break the
        // sort order.
        RemoveTimerLocked(t);
        PKDPC dpc = t->Dpc;
        if (t->Period != 0) {
            int64_t period = static_cast<int64_t>(t->Period) * plat::clock::kTicksPerMillisecond;
            // With a due time of 1000 and a period of 100 ticks, expiry at 1050 gives 1100. Expiry
            // at 1350 finds 1100 already past and gives 1450, so the missed periods are not
            // replayed.
            int64_t next = static_cast<int64_t>(t->DueTime.QuadPart) + period;
            // A timer that fell behind (a long DPC) fires once and keeps its period from now.
            t->DueTime.QuadPart = static_cast<ULONGLONG>(next > now ? next : now + period);
            InsertTimerLocked(t);
        }
        // Set before the waiters are walked, because SignalObjectLocked does nothing for an
        // unsignalled object. If no wait consumes it, the state stays 1 until a later wait does or
        // the timer is set again.
        t->Header.SignalState = 1;
        SignalObjectLocked(&t->Header);
        if (dpc != nullptr) {
            // The DPC receives the system time of expiry, low half in the first argument and high
            // half in the second. If it is still queued from an earlier expiry, it keeps that
            // earlier time.
            LARGE_INTEGER system;
            system.QuadPart = plat::clock::SystemTime();
            QueueDpcLocked(
                dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(system.LowPart)),
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(system.HighPart))));
        }
    }
}

// A DPC can be queued and running inline at once, since RunDpcIfQueued clears DpcData before it
// calls the routine.
bool RunningInlineLocked(PKDPC dpc) {
    for (const auto& running : K().inlineDpcs) {
        if (running.first == dpc) {
            return true;
        }
    }
    return false;
}

// RunDpcIfQueued calls in progress on this thread. It is a count because a DPC routine may itself
// run another DPC inline.
thread_local unsigned t_inlineDpcDepth = 0;

// Body of the one DPC thread, which never returns. Each pass expires timers, then runs at most one
// DPC, so a long queue does not hold timers back between routines. The lock is released only while
// a routine runs or the thread sleeps.
void DpcThreadMain() {
    Kernel& k = K();
    k.dpcThreadId.store(ThreadToken(), std::memory_order_release);
    std::unique_lock<std::mutex> guard(k.lock);
    for (;;) {
        ExpireTimersLocked(plat::clock::Now());
        // The first queued DPC that is not running on another thread (one instance at a time).
        auto next = k.dpcs.begin();
        // With A and B queued and A running inline elsewhere, B is chosen and A keeps its place.
        while (next != k.dpcs.end() && !k.inlineDpcs.empty() && RunningInlineLocked(*next)) {
            ++next;
        }
        if (next != k.dpcs.end()) {
            PKDPC dpc = *next;
            k.dpcs.erase(next);
            // Everything needed is copied under the lock: once DpcData is cleared and the lock
            // released, the DPC may be queued again with other arguments.
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            PVOID context = dpc->DeferredContext;
            PVOID a1 = dpc->SystemArgument1;
            PVOID a2 = dpc->SystemArgument2;
            // The sequence moves here under the same hold of the lock that clears DpcData, so a
            // flush sees the DPC as pending without a gap until its routine has returned.
            k.runningDpcSequence = reinterpret_cast<uint64_t>(dpc->DpcData);
            k.runningDpc = dpc;
            dpc->DpcData = nullptr;  // the routine may queue its DPC again
            guard.unlock();
            RunAtIrql(DISPATCH_LEVEL, "DPC routine", [&] { routine(dpc, context, a1, a2); });
            guard.lock();
            k.runningDpcSequence = 0;
            k.runningDpc = nullptr;
            k.dpcDone.notify_all();
            continue;
        }
        // Nothing to run here (what is queued may run on another thread, whose end wakes this one).
        if (k.timers.Flink != &k.timers) {
            int64_t due = static_cast<int64_t>(
                CONTAINING_RECORD(k.timers.Flink, KTIMER, TimerListEntry)->DueTime.QuadPart);
            // The clock is read afresh, as time has passed since the expiry above. If the timer
            // has come due meanwhile, left is not positive and the loop goes round at once instead
            // of sleeping.
            int64_t left = due - plat::clock::Now();
            if (left > 0) {
                k.dpcWake.wait_for(guard, plat::clock::ToReal(left));
            }
        } else {
            // No predicate is needed on either wait: a spurious wake just makes another pass that
            // examines timers and queue again.
            k.dpcWake.wait(guard);
        }
    }
}

// Size is in 32-bit units, and a non-zero Size is what ValidateType takes as the sign of
// initialisation. The wait list is emptied, so no thread may be waiting on the object.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, UCHAR size, LONG state) {
    h->Type = type;
    h->Signalling = 0;
    h->Size = size;
    h->Reserved = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// The caller makes the type test and passes the outcome in ok. The Size test is still needed: a
// zero-filled object has Type 0, which would pass as a notification event.
void ValidateType(const DISPATCHER_HEADER* h, bool ok, const char* call, const char* what) {
    // Size and Type are written once by the initialisation routine (a zero-filled object has Size 0).
    if (h == nullptr || h->Size == 0 || !ok) {
        BugCheck(INVALID_KERNEL_HANDLE, "%s: %p is not an initialised %s", call, static_cast<const void*>(h),
                 what);
    }
}

// The common wait. Objects must have been validated.
NTSTATUS WaitCommon(ULONG count, PVOID* objects, WAIT_TYPE type, BOOLEAN alertable, PLARGE_INTEGER timeout,
                    PKWAIT_BLOCK blocks) {
    Kernel& k = K();
    PKTHREAD self = Self();
    Waiter w;
    w.thread = self;
    w.type = type;
    w.count = count;
    w.objects = objects;
    w.blocks = blocks;
    w.alertable = alertable != FALSE;

    bool infinite = timeout == nullptr;
    // Fixed before the lock is taken, so time spent getting the lock counts towards the timeout.
    int64_t deadline = infinite ? 0 : DeadlineOf(timeout->QuadPart);

    std::unique_lock<std::mutex> guard(k.lock);
    // An alert that found no alertable wait was kept by AlertThread. It is used up here, once, and
    // goes ahead of objects that are already signalled.
    if (w.alertable && self->alerted) {
        self->alerted = false;
        return STATUS_ALERTED;
    }
    NTSTATUS result;
    // Tried before the timeout is looked at, so a wait with a zero or past timeout still acquires
    // an object that is available.
    if (count != 0 && TrySatisfyLocked(&w, &result)) {
        return result;
    }
    if (!infinite && (timeout->QuadPart == 0 || deadline <= plat::clock::Now())) {
        return count == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    // The lock is held from the failed attempt above until waitCv releases it, so no signal can
    // slip in between. WaitKey keeps the index that SignalObjectLocked turns into the result of a
    // wait for any object.
    for (ULONG i = 0; i < count; ++i) {
        PKWAIT_BLOCK b = &blocks[i];
        b->WaitType = static_cast<UCHAR>(type);
        b->BlockState = 1;
        b->WaitKey = static_cast<USHORT>(i);
        b->SpareLong = 0;
        b->Thread = &w;
        b->Object = objects[i];
        b->SparePtr = nullptr;
        InsertTailList(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &b->WaitListEntry);
    }
    // Lets AlertThread find the wait; for a delay, which is on no wait list, this is the only way
    // to it.
    self->waiter = &w;
    if (infinite) {
        // The predicate matters beyond spurious wakes. A deferred notify for an earlier wait can
        // arrive after the thread has begun this one on the same waitCv.
        self->waitCv.wait(guard, [&] { return w.done; });
    } else {
        plat::clock::WaitUntil(self->waitCv, guard, deadline, [&] { return w.done; });
    }
    self->waiter = nullptr;
    // Judged by done and not by the clock: a signaller that finished the wait just as time ran out
    // has already consumed the objects, so its result must be returned. Otherwise the blocks are
    // still linked and point at this stack frame, and must come out before returning.
    if (!w.done) {
        UnlinkLocked(&w);
        // A delay (no objects) that runs out has succeeded.
        return count == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].BlockState = 0;
    }
    return w.result;
}

// One set per thread is enough, as a thread blocks in one wait at a time and its blocks are
// unlinked before WaitCommon returns.
thread_local KWAIT_BLOCK t_waitBlocks[THREAD_WAIT_OBJECTS];

}  // namespace

// The vector belongs to the thread and is emptied, not destroyed, at the end of a scope, so its
// storage is reused.
DeferredWakes::DeferredWakes() {
    static thread_local std::vector<PKTHREAD> wakes;
    t_deferredWakes = &wakes;
}

// The pointer is cleared first, so a wait finished during this walk would be notified directly and
// not appended to the vector being walked.
DeferredWakes::~DeferredWakes() {
    std::vector<PKTHREAD>* wakes = t_deferredWakes;
    t_deferredWakes = nullptr;
    for (PKTHREAD thread : *wakes) {
        thread->waitCv.notify_one();
        DereferenceThread(thread);
    }
    wakes->clear();
}

// The caller holds the lock and has already raised SignalState. With two waiters on a
// synchronization event the first consumes it and the second stays blocked; a notification event
// releases both. A wait for all objects that still lacks another one is passed over, and later
// waiters get their chance.
void SignalObjectLocked(DISPATCHER_HEADER* h) {
    // Satisfy waiters in order while the object stays signalled; restart the walk after each wake, as
    // a woken waiter unlinks all of its blocks.
    bool progress = true;
    // When only waits for all objects remain and each lacks something, a pass finishes nobody;
    // progress then stays false and ends the loop while the object is still signalled.
    while (progress && h->SignalState > 0 && !IsListEmpty(&h->WaitListHead)) {
        progress = false;
        for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
            auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
            auto* w = static_cast<Waiter*>(block->Thread);
            if (w->type == WaitAny) {
                if (SatisfiableLocked(h, w->thread)) {
                    ConsumeLocked(h, w->thread);
                    FinishLocked(w, STATUS_WAIT_0 + block->WaitKey);
                    progress = true;
                    break;
                }
            } else if (AllSatisfiableLocked(w)) {
                for (ULONG i = 0; i < w->count; ++i) {
                    ConsumeLocked(static_cast<DISPATCHER_HEADER*>(w->objects[i]), w->thread);
                }
                FinishLocked(w, STATUS_SUCCESS);
                progress = true;
                break;
            }
        }
    }
}

// Called for the first DPC or timer. The flag changes under the dispatcher lock, so only one
// thread is started, and that thread cannot go past taking the lock until the caller releases it.
void EnsureDpcThreadLocked() {
    Kernel& k = K();
    if (!k.dpcThreadStarted) {
        k.dpcThreadStarted = true;
        std::thread(DpcThreadMain).detach();
    }
}

// A thread object must also carry the magic value, as its type number alone says little about the
// memory behind it.
void ValidateDispatcherObject(const void* object, const char* call) {
    auto* h = static_cast<const DISPATCHER_HEADER*>(object);
    bool known = h != nullptr &&
                 (IsEvent(h->Type) || IsTimer(h->Type) || h->Type == kMutantObject ||
                  (h->Type == kThreadObject && reinterpret_cast<const _KTHREAD*>(h)->magic == kThreadMagic));
    ValidateType(h, known, call, "dispatcher object");
}

// With the platform clock at 1000, a time of -300 gives 1300. With the system clock at 5000, an
// absolute time of 5200 gives 1200, and one of 4900 gives 900, which has already passed.
int64_t DeadlineOf(LONGLONG time) {
    int64_t now = plat::clock::Now();
    if (time < 0) {
        // Relative; guard the negation of the most negative value.
        int64_t interval = time == INT64_MIN ? INT64_MAX : -time;
        // Saturates, so a huge relative time becomes the latest possible deadline and does not
        // wrap into the past.
        return interval > INT64_MAX - now ? INT64_MAX : now + interval;
    }
    return now + (time - plat::clock::SystemTime());
}

}  // namespace km::detail

namespace km {

// True on the DPC thread and also on a thread inside RunDpcIfQueued's routine. Before the DPC
// thread has started its stored ID is 0, which no ThreadToken equals.
bool OnDpcThread() {
    return detail::t_inlineDpcDepth != 0 ||
           detail::K().dpcThreadId.load(std::memory_order_acquire) == detail::ThreadToken();
}

// Queues without notifying the DPC thread, leaving the caller time to claim the DPC with
// RunDpcIfQueued. The DPC thread may still take it first if it is awake for another reason.
BOOLEAN QueueDpcForCaller(PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (dpc == nullptr || dpc->DeferredRoutine == nullptr) {
        BugCheck(INVALID_KERNEL_HANDLE, "QueueDpcForCaller: %p is not an initialised DPC",
                 static_cast<void*>(dpc));
    }
    std::lock_guard<std::mutex> guard(detail::K().lock);
    return detail::QueueDpcLocked(dpc, argument1, argument2, false);
}

// Takes a queued DPC off the queue and runs it on the calling thread. Returns false if it is not
// queued or if an instance is still running elsewhere; in that second case it stays queued.
bool RunDpcIfQueued(PKDPC dpc) {
    RequireIrqlAtLeast(DISPATCH_LEVEL, "RunDpcIfQueued");
    detail::Kernel& k = detail::K();
    std::unique_lock<std::mutex> guard(k.lock);
    if (dpc->DpcData == nullptr || k.runningDpc == dpc || detail::RunningInlineLocked(dpc)) {
        return false;
    }
    for (auto it = k.dpcs.begin(); it != k.dpcs.end(); ++it) {
        if (*it == dpc) {
            k.dpcs.erase(it);
            break;
        }
    }
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    // Recorded before DpcData is cleared, so KeFlushQueuedDpcs goes on counting this DPC while its
    // routine runs.
    k.inlineDpcs.emplace_back(dpc, reinterpret_cast<uint64_t>(dpc->DpcData));
    dpc->DpcData = nullptr;  // the routine may queue its DPC again
    guard.unlock();

    // The caller may be above DISPATCH_LEVEL, so the level is lowered for the routine and put back
    // afterwards.
    KIRQL irql = KeGetCurrentIrql();
    KeLowerIrql(DISPATCH_LEVEL);
    detail::t_inlineDpcDepth++;
    RunAtIrql(DISPATCH_LEVEL, "DPC routine", [&] { routine(dpc, context, a1, a2); });
    detail::t_inlineDpcDepth--;
    KIRQL ignored;
    KeRaiseIrql(irql, &ignored);

    guard.lock();
    // Looked up again by pointer, because other threads may have added or removed entries while
    // the lock was released.
    for (auto it = k.inlineDpcs.begin(); it != k.inlineDpcs.end(); ++it) {
        if (it->first == dpc) {
            k.inlineDpcs.erase(it);
            break;
        }
    }
    k.dpcDone.notify_all();
    if (!k.dpcs.empty()) {
        k.dpcWake.notify_one();  // the DPC may have been queued again meanwhile
    }
    return true;
}

namespace test {

// Ends an alertable wait with STATUS_ALERTED, or leaves the alert for the thread's next alertable
// wait; several pending alerts merge into one. The done test matters because a satisfied thread
// keeps its waiter set until it runs again, and finishing twice would overwrite the result.
void AlertThread(PKTHREAD thread) {
    detail::Kernel& k = detail::K();
    std::lock_guard<std::mutex> guard(k.lock);
    if (thread->waiter != nullptr && thread->waiter->alertable && !thread->waiter->done) {
        detail::FinishLocked(thread->waiter, STATUS_ALERTED);
    } else {
        thread->alerted = true;
    }
}

}  // namespace test
}  // namespace km

using km::detail::K;
using km::detail::Kernel;

extern "C" {

//
// Events.
//
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    if (Event == nullptr || (Type != NotificationEvent && Type != SynchronizationEvent)) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeInitializeEvent: bad event %p or type %d",
                     static_cast<void*>(Event), static_cast<int>(Type));
    }
    km::detail::InitHeader(&Event->Header,
                           Type == NotificationEvent ? kEventNotificationObject : kEventSynchronizationObject,
                           sizeof(KEVENT) / 4, State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    km::detail::ValidateType(&Event->Header, km::detail::IsEvent(Event->Header.Type), "KeSetEvent", "event");
    km::detail::DeferredWakes wakes;
    std::lock_guard<std::mutex> guard(K().lock);
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // If the event was already signalled, nothing has changed that could let a remaining waiter
    // through.
    if (old == 0) {
        km::detail::SignalObjectLocked(&Event->Header);
    }
    return old;
}

// Lowering the state cannot satisfy a wait, so the wait list is not walked.
VOID KeClearEvent(PRKEVENT Event) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    km::detail::ValidateType(&Event->Header, km::detail::IsEvent(Event->Header.Type), "KeClearEvent",
                             "event");
    std::lock_guard<std::mutex> guard(K().lock);
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    km::detail::ValidateType(&Event->Header, km::detail::IsEvent(Event->Header.Type), "KeResetEvent",
                             "event");
    std::lock_guard<std::mutex> guard(K().lock);
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return old;
}

// The state may change as soon as the lock is released, so the value is only a snapshot.
LONG KeReadStateEvent(PRKEVENT Event) {
    km::detail::ValidateType(&Event->Header, km::detail::IsEvent(Event->Header.Type), "KeReadStateEvent",
                             "event");
    std::lock_guard<std::mutex> guard(K().lock);
    return Event->Header.SignalState;
}

//
// Kernel mutexes: SignalState 1 when free, 1 - n when its owner holds it n times.
//
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeInitializeMutex");
    if (Mutex == nullptr) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeInitializeMutex: NULL mutex");
    }
    km::detail::InitHeader(&Mutex->Header, kMutantObject, sizeof(KMUTEX) / 4, 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

// Returns the state before the release. A mutex held twice is at -1: the first release returns -1
// and leaves 0, the second returns 0 and leaves 1, which frees it.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    km::detail::ValidateType(&Mutex->Header, Mutex->Header.Type == kMutantObject, "KeReleaseMutex",
                             "kernel mutex");
    PKTHREAD self = km::detail::Self();
    km::detail::DeferredWakes wakes;
    std::lock_guard<std::mutex> guard(K().lock);
    if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0) {
        km::BugCheck(THREAD_NOT_MUTEX_OWNER, "KeReleaseMutex of mutex %p by a thread that does not own it",
                     static_cast<void*>(Mutex));
    }
    LONG old = Mutex->Header.SignalState;
    Mutex->Header.SignalState = Mutex->Header.SignalState + 1;
    if (Mutex->Header.SignalState == 1) {
        // Cleared before the waiters are served, because SignalObjectLocked may hand the mutex
        // straight to the next thread and record it as owner; clearing afterwards would erase
        // that.
        Mutex->OwnerThread = nullptr;
        km::detail::SignalObjectLocked(&Mutex->Header);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    km::detail::ValidateType(&Mutex->Header, Mutex->Header.Type == kMutantObject, "KeReadStateMutex",
                             "kernel mutex");
    std::lock_guard<std::mutex> guard(K().lock);
    return Mutex->Header.SignalState;
}

//
// Waits.
//
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    // A zero timeout never blocks, so it is allowed up to DISPATCH_LEVEL; a wait that may block is
    // limited to APC_LEVEL.
    km::RequireIrqlAtMost(Timeout != nullptr && Timeout->QuadPart == 0 ? DISPATCH_LEVEL : APC_LEVEL,
                          "KeWaitForSingleObject");
    km::detail::ValidateDispatcherObject(Object, "KeWaitForSingleObject");
    // The parameter itself serves as a one-element array, which is valid because WaitCommon does
    // not return before the wait is over.
    return km::detail::WaitCommon(1, &Object, WaitAny, Alertable, Timeout, km::detail::t_waitBlocks);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    (void)WaitReason;
    (void)WaitMode;
    km::RequireIrqlAtMost(Timeout != nullptr && Timeout->QuadPart == 0 ? DISPATCH_LEVEL : APC_LEVEL,
                          "KeWaitForMultipleObjects");
    // Without an array from the caller the wait uses t_waitBlocks, which has room for only
    // THREAD_WAIT_OBJECTS.
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        km::BugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED,
                     "KeWaitForMultipleObjects: %u objects with%s a wait-block array", Count,
                     WaitBlockArray == nullptr ? "out" : "");
    }
    if (Count == 0 || Object == nullptr || (WaitType != WaitAll && WaitType != WaitAny)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < Count; ++i) {
        km::detail::ValidateDispatcherObject(Object[i], "KeWaitForMultipleObjects");
    }
    return km::detail::WaitCommon(Count, Object, WaitType, Alertable, Timeout,
                                  WaitBlockArray != nullptr ? WaitBlockArray : km::detail::t_waitBlocks);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    km::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    // With no objects, only the deadline or an alert can end the wait.
    return km::detail::WaitCommon(0, nullptr, WaitAny, Alertable, Interval, nullptr);
}

//
// DPCs.
//
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    if (Dpc == nullptr || DeferredRoutine == nullptr) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeInitializeDpc: NULL DPC or routine");
    }
    // Also clears DpcData, which marks the DPC as not queued, so a DPC that is still in the queue
    // must not be initialised again.
    std::memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Dpc == nullptr || Dpc->DeferredRoutine == nullptr) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeInsertQueueDpc: %p is not an initialised DPC",
                     static_cast<void*>(Dpc));
    }
    std::lock_guard<std::mutex> guard(K().lock);
    return km::detail::QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

// Does not wait for a running routine: DpcData is cleared before the routine starts, so such a DPC
// yields FALSE unless it has been queued again.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    if (Dpc->DpcData == nullptr) {
        return FALSE;
    }
    for (auto it = k.dpcs.begin(); it != k.dpcs.end(); ++it) {
        if (*it == Dpc) {
            k.dpcs.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    // A flush may have been waiting for just this DPC.
    k.dpcDone.notify_all();
    return TRUE;
}

// Waits only for DPCs queued before the call. If dpcSequence is 7, it waits for 5, 6 and 7 to
// finish but not for 8, so a DPC that keeps queuing itself cannot hold it up forever. The
// PASSIVE_LEVEL check stops a DPC routine from waiting for itself.
VOID KeFlushQueuedDpcs(VOID) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    Kernel& k = K();
    std::unique_lock<std::mutex> guard(k.lock);
    uint64_t target = k.dpcSequence;
    k.dpcDone.wait(guard, [&] {
        if (k.runningDpcSequence != 0 && k.runningDpcSequence <= target) {
            return false;
        }
        for (const auto& running : k.inlineDpcs) {
            if (running.second <= target) {
                return false;
            }
        }
        for (PKDPC d : k.dpcs) {
            if (reinterpret_cast<uint64_t>(d->DpcData) <= target) {
                return false;
            }
        }
        return true;
    });
}

//
// Timers.
//
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    if (Timer == nullptr || (Type != NotificationTimer && Type != SynchronizationTimer)) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeInitializeTimerEx: bad timer %p or type %d",
                     static_cast<void*>(Timer), static_cast<int>(Type));
    }
    // Leaves TimerListEntry.Flink null, the mark for not set, so a timer still on the list must
    // not be initialised again.
    std::memset(Timer, 0, sizeof(*Timer));
    km::detail::InitHeader(&Timer->Header,
                           Type == NotificationTimer ? kTimerNotificationObject : kTimerSynchronizationObject,
                           sizeof(KTIMER) / 4, 0);
}

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

// Returns whether the timer was still pending, and replaces its due time, period and DPC in that
// case. Threads already waiting on the timer stay on its wait list and wait for the new expiry.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    km::detail::ValidateType(&Timer->Header, km::detail::IsTimer(Timer->Header.Type), "KeSetTimerEx",
                             "timer");
    if (Period < 0) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeSetTimerEx: negative period %d", Period);
    }
    int64_t deadline = km::detail::DeadlineOf(DueTime.QuadPart);
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.lock);
    BOOLEAN wasSet = Timer->TimerListEntry.Flink != nullptr;
    if (wasSet) {
        km::detail::RemoveTimerLocked(Timer);
    }
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(deadline);
    Timer->Period = static_cast<ULONG>(Period);
    Timer->Dpc = Dpc;
    km::detail::InsertTimerLocked(Timer);
    // Needed even without a DPC, since expiry itself happens on that thread.
    km::detail::EnsureDpcThreadLocked();
    // The timer thread sleeps until the earliest due time: only a new earliest one needs to wake it
    // (a later one is found when it wakes; one moved later makes it wake early and sleep again).
    if (k.timers.Flink == &Timer->TimerListEntry) {
        k.dpcWake.notify_one();
    }
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// Leaves SignalState alone and does not withdraw a DPC that an earlier expiry queued. A one-shot
// timer that has expired gives FALSE; a periodic one is put back on the list at each expiry and
// gives TRUE.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    km::detail::ValidateType(&Timer->Header, km::detail::IsTimer(Timer->Header.Type), "KeCancelTimer",
                             "timer");
    std::lock_guard<std::mutex> guard(K().lock);
    if (Timer->TimerListEntry.Flink == nullptr) {
        return FALSE;
    }
    km::detail::RemoveTimerLocked(Timer);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    km::detail::ValidateType(&Timer->Header, km::detail::IsTimer(Timer->Header.Type), "KeReadStateTimer",
                             "timer");
    std::lock_guard<std::mutex> guard(K().lock);
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

}  // extern "C"
