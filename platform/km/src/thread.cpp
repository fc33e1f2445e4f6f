// System threads, thread objects, handles and object references.
//
// PsCreateSystemThread runs the start routine on a real thread at PASSIVE_LEVEL. Its thread object is
// a dispatcher object that becomes signalled when the thread ends; it stays valid while the thread
// runs or a handle or reference to it exists. PsTerminateSystemThread unwinds the calling system
// thread to its trampoline with a private exception. Threads the kernel did not start (a test's main
// thread, a device model's thread) get a thread object on first use, signalled when they end.
#include <km/kernel.h>
#include <km/test.h>

#include <mutex>
#include <thread>

#include "kernel_internal.h"

namespace km::detail {
namespace {

// Carries the exit status from PsTerminateSystemThread up the stack to the catch in Trampoline.
// Driver frames in between must let it pass: one that swallows it keeps the thread running, and a
// noexcept one ends the process.
struct ThreadTermination {
    NTSTATUS status;
};

// Identified by address, not by name: ObReferenceObjectByHandle compares the caller's type pointer
// with the one PsThreadType leads to.
struct ObjectTypeStorage {
    const char* name;
};
ObjectTypeStorage g_threadType{"Thread"};
POBJECT_TYPE g_threadTypePointer = reinterpret_cast<POBJECT_TYPE>(&g_threadType);

// Starts at 1 so that no thread gets id 0; NewThreadObject multiplies by 4, which gives 4, 8, 12
// and so on.
std::atomic<uint64_t> g_nextThreadId{1};

// Injected creation failures (km::test::FailSystemThreadCreations).
struct CreationFailures {
    std::mutex lock;
    uint64_t skip = 0;
    uint64_t count = 0;
    uint64_t injected = 0;
};
CreationFailures& Failures() {
    static CreationFailures* failures = new CreationFailures;  // threads may still create at exit
    return *failures;
}
// Decides the fate of one creation and uses up one step of the plan. With skip 2 and count 3,
// creations 1 and 2 go ahead, 3 to 5 fail and the 6th goes ahead again.
bool InjectCreationFailure() {
    CreationFailures& f = Failures();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.skip > 0) {
        f.skip -= 1;
        return false;
    }
    if (f.count == 0) {
        return false;
    }
    // A count of UINT64_MAX is never used up, so creations keep failing until the plan is changed
    // or cleared.
    if (f.count != UINT64_MAX) {
        f.count -= 1;
    }
    f.injected += 1;
    return true;
}

constexpr uint64_t kHandleBase = 0xFFFFFFFF80000000ULL;

// Builds an unsignalled object with a single reference, which EndThread drops. The `system` flag
// decides whether the thread counts in runningSystemThreads and whether PsTerminateSystemThread
// accepts it.
PKTHREAD NewThreadObject(bool system) {
    auto* t = new _KTHREAD;
    t->Header.Type = kThreadObject;
    t->Header.Signalling = 0;
    // Counted in 32-bit units, hence the division by 4.
    t->Header.Size = sizeof(DISPATCHER_HEADER) / 4;
    t->Header.Reserved = 0;
    t->Header.SignalState = 0;
    InitializeListHead(&t->Header.WaitListHead);
    t->magic = kThreadMagic;
    t->references.store(1);  // the running thread's own reference
    t->priority.store(kDefaultSystemThreadPriority);
    t->id = g_nextThreadId.fetch_add(1) * 4;
    t->system = system;
    t->alerted = false;
    t->waiter = nullptr;
    t->exitStatus = STATUS_PENDING;
    return t;
}

// Bug checks on null or on an object without the thread magic. DestroyThread zeroes the magic
// before it frees the memory.
void Validate(PVOID object, const char* call) {
    auto* t = static_cast<PKTHREAD>(object);
    if (t == nullptr || t->magic != kThreadMagic) {
        BugCheck(REFERENCE_BY_POINTER, "%s: %p is not a referenced kernel object", call, object);
    }
}

// Must be called without K().lock held: dropping the last reference runs DestroyThread, which
// takes that non-recursive mutex. The caller may not touch the object afterwards unless it holds
// another reference.
void Dereference(PKTHREAD t) {
    int64_t left = t->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        DestroyThread(t);
    } else if (left < 0) {
        BugCheck(REFERENCE_BY_POINTER, "object %p dereferenced more often than referenced",
                 static_cast<void*>(t));
    }
}

// Marks the thread ended: signalled, waiters released, its own reference dropped.
void EndThread(PKTHREAD t, NTSTATUS status) {
    {
        std::lock_guard<std::mutex> guard(K().lock);
        // Status, signal state and running count change under one hold of the lock, so code that
        // takes the lock sees either a running thread or a fully ended one.
        t->exitStatus = status;
        t->Header.SignalState = 1;
        SignalObjectLocked(&t->Header);
        if (t->system) {
            K().runningSystemThreads -= 1;
        }
    }
    // Outside the lock, because this may be the last reference and DestroyThread locks again.
    Dereference(t);
}

// Holds the calling OS thread's object; ends a lazily created one when the OS thread exits.
struct SelfHolder {
    PKTHREAD thread = nullptr;
    bool owned = false;  // created lazily here (not a system thread's trampoline)
    // Runs at OS thread exit. Trampoline clears `thread` and leaves `owned` false, so a system
    // thread is not ended a second time here.
    ~SelfHolder() {
        if (thread != nullptr && owned) {
            EndThread(thread, STATUS_SUCCESS);
        }
    }
};
thread_local SelfHolder t_self;

// Tokens start at 1, since a spin lock word of 0 means free.
std::atomic<uint64_t> g_nextToken{1};
thread_local uint64_t t_token = 0;

// Body of each system thread: publishes the object as the thread's own, runs the routine and turns
// either a normal return or a ThreadTermination into an exit status. A plain return counts as
// STATUS_SUCCESS; any other exception is a bug check.
void Trampoline(PKTHREAD t, PKSTART_ROUTINE routine, PVOID context) {
    t_self.thread = t;
    t_self.owned = false;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        routine(context);
    } catch (const ThreadTermination& termination) {
        status = termination.status;
    } catch (...) {
        BugCheck(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "system thread %p ended with an unhandled exception",
                 static_cast<void*>(t));
    }
    // A routine must have lowered its IRQL again before it ends, for example by releasing every
    // spin lock it raised for.
    if (CurrentIrql() != PASSIVE_LEVEL) {
        BugCheck(IRQL_UNEXPECTED_VALUE, "system thread %p ended at IRQL %u", static_cast<void*>(t),
                 CurrentIrql());
    }
    // Cleared first, because EndThread may free the object when no handle or reference is left.
    t_self.thread = nullptr;
    EndThread(t, status);
}

// Returns null for an unknown or closed handle. The caller holds K().lock and must take its own
// reference before letting go, since a ZwClose may drop the handle's reference right after.
PKTHREAD LookupHandleLocked(HANDLE handle) {
    auto it = K().handles.find(reinterpret_cast<uint64_t>(handle));
    return it == K().handles.end() ? nullptr : it->second;
}

}  // namespace

void DereferenceThread(PKTHREAD thread) {
    Dereference(thread);
}

Kernel& K() {
    static Kernel* kernel = new Kernel;  // never destroyed: system threads may run past main()
    return *kernel;
}

// Assigned on first use and constant for the life of the OS thread. It is separate from the thread
// object, so taking a spin lock does not create one.
uint64_t ThreadToken() {
    if (t_token == 0) {
        t_token = g_nextToken.fetch_add(1);
    }
    return t_token;
}

// The result is borrowed: it carries no new reference, and for a thread the kernel did not start
// it lives on the reference that SelfHolder drops at thread exit.
PKTHREAD Self() {
    if (t_self.thread == nullptr) {
        t_self.thread = NewThreadObject(false);
        t_self.owned = true;
    }
    return t_self.thread;
}

void DestroyThread(PKTHREAD t) {
    {
        std::lock_guard<std::mutex> guard(K().lock);
        // A waiter still linked here would be left with pointers into freed memory, so this stops
        // instead. The list is guarded by K().lock.
        if (!IsListEmpty(&t->Header.WaitListHead)) {
            BugCheck(REFERENCE_BY_POINTER, "thread object %p freed while threads wait on it",
                     static_cast<void*>(t));
        }
    }
    t->magic = 0;
    delete t;
}

}  // namespace km::detail

namespace km::test {

KPRIORITY ThreadPriority(PKTHREAD thread) {
    km::detail::Validate(thread, "km::test::ThreadPriority");
    return thread->priority.load();
}

// Counts from creation, not from the first instruction of the routine, so a thread the host has
// not scheduled yet is included.
size_t RunningSystemThreads() {
    std::lock_guard<std::mutex> guard(km::detail::K().lock);
    return km::detail::K().runningSystemThreads;
}

// Replaces any earlier plan and restarts the injected count at zero.
void FailSystemThreadCreations(uint64_t skip, uint64_t count) {
    km::detail::CreationFailures& f = km::detail::Failures();
    std::lock_guard<std::mutex> guard(f.lock);
    f.skip = skip;
    f.count = count;
    f.injected = 0;
}

// Leaves `injected` alone, so a test can stop the failures first and read the number afterwards.
void ClearSystemThreadFailures() {
    km::detail::CreationFailures& f = km::detail::Failures();
    std::lock_guard<std::mutex> guard(f.lock);
    f.skip = 0;
    f.count = 0;
}

uint64_t SystemThreadFailuresInjected() {
    km::detail::CreationFailures& f = km::detail::Failures();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.injected;
}

}  // namespace km::test

using km::detail::K;

extern "C" {

POBJECT_TYPE* PsThreadType = &km::detail::g_threadTypePointer;

PKTHREAD KeGetCurrentThread(VOID) {
    return km::detail::Self();
}

PETHREAD PsGetCurrentThread(VOID) {
    return reinterpret_cast<PETHREAD>(km::detail::Self());
}

HANDLE PsGetCurrentThreadId(VOID) {
    return reinterpret_cast<HANDLE>(km::detail::Self()->id);
}

// Returns the previous priority. Priorities 1 to 31 are accepted; 0 and 32 are bug checks.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "KeSetPriorityThread");
    km::detail::Validate(Thread, "KeSetPriorityThread");
    if (Priority <= LOW_PRIORITY || Priority > HIGH_PRIORITY) {
        km::BugCheck(INVALID_KERNEL_HANDLE, "KeSetPriorityThread: priority %d outside 1..31", Priority);
    }
    // Recorded only: the host scheduler's priorities need privileges the simulation does not have.
    return Thread->priority.exchange(Priority);
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ProcessHandle != nullptr && ProcessHandle != NtCurrentProcess()) {
        return STATUS_INVALID_HANDLE;
    }
    // Comes after the parameter checks, so a call rejected for its arguments uses up no step of
    // the failure plan.
    if (km::detail::InjectCreationFailure()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PKTHREAD t = km::detail::NewThreadObject(true);
    // EndThread drops one and ZwClose the other, in either order. Both must be counted before the
    // handle is published and the thread starts, or the first drop could free the object under the
    // other holder.
    t->references.store(2);  // the thread itself and the handle
    HANDLE handle;
    {
        std::lock_guard<std::mutex> guard(K().lock);
        // Handles are multiples of 4 above the base and are not reused: with nextHandle at 2
        // before the call, the value is 0xFFFFFFFF8000000C.
        uint64_t value = km::detail::kHandleBase + 4 * ++K().nextHandle;
        K().handles.emplace(value, t);
        K().runningSystemThreads += 1;
        handle = reinterpret_cast<HANDLE>(value);
    }
    // The handle is the caller's before the thread runs, so the thread may read it from its context.
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(t->id);
    }
    try {
        // Detached, since nobody joins it: its end is seen through the signalled thread object.
        std::thread(km::detail::Trampoline, t, StartRoutine, StartContext).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> guard(K().lock);
            K().handles.erase(reinterpret_cast<uint64_t>(handle));
            K().runningSystemThreads -= 1;
        }
        *ThreadHandle = nullptr;
        // Deleted directly rather than dereferenced: the count is still 2, and no thread exists to
        // drop its own share.
        t->magic = 0;
        delete t;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Returns only when it refuses, on a thread PsCreateSystemThread did not start. Otherwise it
// throws, and destructors between here and Trampoline run.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");
    PKTHREAD self = km::detail::Self();
    if (!self->system) {
        return STATUS_INVALID_PARAMETER;
    }
    throw km::detail::ThreadTermination{ExitStatus};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    if (Object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    if (AccessMode != KernelMode && Handle != NtCurrentThread()) {
        return STATUS_INVALID_HANDLE;  // every handle here is a kernel handle, invalid for user-mode access
    }
    if (ObjectType != nullptr && ObjectType != *PsThreadType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    PKTHREAD t;
    // The pseudo handle is not in the table. No lock is needed, as the calling thread's own
    // reference keeps its object alive.
    if (Handle == NtCurrentThread()) {
        t = km::detail::Self();
        t->references.fetch_add(1);
    } else {
        std::lock_guard<std::mutex> guard(K().lock);
        t = km::detail::LookupHandleLocked(Handle);
        if (t == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        // Taken while the lock still protects the table entry, whose reference keeps the count
        // above zero. The caller gives it back with ObfDereferenceObject.
        t->references.fetch_add(1);
    }
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    *Object = t;
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    km::detail::Validate(Object, "ObfReferenceObject");
    return static_cast<LONG_PTR>(static_cast<PKTHREAD>(Object)->references.fetch_add(1) + 1);
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
    km::detail::Validate(Object, "ObfDereferenceObject");
    auto* t = static_cast<PKTHREAD>(Object);
    // Read before the drop, because the object may be gone afterwards.
    int64_t left = t->references.load() - 1;
    km::detail::Dereference(t);
    return static_cast<LONG_PTR>(left);
}

NTSTATUS ZwClose(HANDLE Handle) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    PKTHREAD t;
    {
        std::lock_guard<std::mutex> guard(K().lock);
        t = km::detail::LookupHandleLocked(Handle);
        if (t == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        K().handles.erase(reinterpret_cast<uint64_t>(Handle));
    }
    // After the lock is released, since the last reference leads into DestroyThread. A thread
    // still running keeps its object through its own reference.
    km::detail::Dereference(t);
    return STATUS_SUCCESS;
}

}  // extern "C"
