// Platform-internal: the IRQL checks and the bug check that every kernel-mode platform library uses
// (the kernel itself and the framework). Not for driver code.
//
// Each thread has its own current IRQL, PASSIVE_LEVEL when it starts. A routine that Windows allows
// only up to some level calls RequireIrqlAtMost(level, "RoutineName") first; a violation prints
//   BUGCHECK: <call> called at IRQL <n> (maximum <m>)
// to stderr and aborts the process, as Windows would stop with a bug check.
#pragma once

#include <ntddk.h>

#include <type_traits>

namespace km {

NTKERNELAPI KIRQL CurrentIrql();

// Bug check unless the current IRQL is at most / at least / exactly `level`.
NTKERNELAPI void RequireIrqlAtMost(KIRQL level, const char* call);
NTKERNELAPI void RequireIrqlAtLeast(KIRQL level, const char* call);
NTKERNELAPI void RequireIrqlExactly(KIRQL level, const char* call);

// Prints "BUGCHECK: <text>" (and the code) to stderr, records it in the trace and aborts.
[[noreturn]] NTKERNELAPI void BugCheck(ULONG code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs `body` with the calling thread's IRQL raised to `level` (which must not be below the current
// one) and restores the previous level afterwards. A body that returns at another IRQL than it was
// given is a bug check (IRQL_UNEXPECTED_VALUE), as for a DPC or an ISR that leaks a raised level.
NTKERNELAPI void RaiseIrqlForCall(KIRQL level, const char* what, void (*body)(void*), void* context);

template <typename F>
void RunAtIrql(KIRQL level, const char* what, F&& body) {
    RaiseIrqlForCall(
        level, what, [](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &body);
}

}  // namespace km
