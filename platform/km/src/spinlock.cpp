// Spin locks. The lock word holds the owner's token while held (0 when free), so that acquiring a
// lock one already holds and releasing a lock one does not hold are bug checks, as Windows reports
// them. Acquire raises to DISPATCH_LEVEL; waiting spins and then yields, since the holder's thread
// can be preempted here.
#include <km/irql.h>

#include <thread>

#include "kernel_internal.h"

namespace {

void Acquire(PKSPIN_LOCK lock, const char* call) {
    uint64_t token = km::detail::ThreadToken();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == token) {
        km::BugCheck(SPIN_LOCK_ALREADY_OWNED, "%s: spin lock %p is already held by this thread", call,
                     static_cast<void*>(lock));
    }
    for (unsigned spins = 0;; ++spins) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        if (spins >= 64) {
            std::this_thread::yield();
        } else {
            __builtin_ia32_pause();
        }
    }
}

void Release(PKSPIN_LOCK lock, const char* call) {
    uint64_t token = km::detail::ThreadToken();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != token) {
        km::BugCheck(SPIN_LOCK_NOT_OWNED, "%s: spin lock %p is not held by this thread", call,
                     static_cast<void*>(lock));
    }
    __atomic_store_n(lock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLockRaiseToDpc");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Acquire(SpinLock, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    km::RequireIrqlExactly(DISPATCH_LEVEL, "KeReleaseSpinLock");
    Release(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    km::RequireIrqlAtLeast(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    km::RequireIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

}  // extern "C"
