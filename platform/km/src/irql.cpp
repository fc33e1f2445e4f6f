// Per-thread IRQL, the IRQL checks and bug checks. Any thread; no locks.
#include <km/irql.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace km {
namespace {

// Tracks an IRQL per thread as a plain thread-local number and ends the process when a rule about
// it is broken. The Ke routines and RaiseIrqlForCall change the number, and the Require checks
// compare it with the limit of the calling routine. A violation prints a BUGCHECK line to stderr
// and aborts, so code after a failed check does not run.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

}  // namespace

KIRQL CurrentIrql() {
    return t_irql;
}

// Text beyond 511 characters is cut off by vsnprintf. The stream is flushed explicitly because
// abort need not do it.
void BugCheck(ULONG code, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "BUGCHECK: %s (code 0x%08X)\n", text, code);
    std::fflush(stderr);
    std::abort();
}

// The limit itself is allowed: with a maximum of 2, a caller at 2 passes and one at 3 aborts.
void RequireIrqlAtMost(KIRQL level, const char* call) {
    if (t_irql > level) {
        std::fprintf(stderr, "BUGCHECK: %s called at IRQL %u (maximum %u)\n", call, t_irql, level);
        std::fflush(stderr);
        std::abort();
    }
}

void RequireIrqlAtLeast(KIRQL level, const char* call) {
    if (t_irql < level) {
        std::fprintf(stderr, "BUGCHECK: %s called at IRQL %u (minimum %u)\n", call, t_irql, level);
        std::fflush(stderr);
        std::abort();
    }
}

void RequireIrqlExactly(KIRQL level, const char* call) {
    if (t_irql != level) {
        std::fprintf(stderr, "BUGCHECK: %s called at IRQL %u (required %u)\n", call, t_irql, level);
        std::fflush(stderr);
        std::abort();
    }
}

// The body must return at the level it was entered with. Entered at 5 and left at 2, it is a bug
// check rather than a silent restore.
void RaiseIrqlForCall(KIRQL level, const char* what, void (*body)(void*), void* context) {
    KIRQL old = t_irql;
    if (level < old) {
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "%s: raising IRQL from %u to %u", what, old, level);
    }
    t_irql = level;
    body(context);
    if (t_irql != level) {
        BugCheck(IRQL_UNEXPECTED_VALUE, "%s returned at IRQL %u (entered at %u)", what, t_irql, level);
    }
    t_irql = old;
}

}  // namespace km

extern "C" {

KIRQL KeGetCurrentIrql(VOID) {
    return km::t_irql;
}

// Raising to the current level is accepted, so nested raises work.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL old = km::t_irql;
    if (NewIrql < old || NewIrql > HIGH_LEVEL) {
        km::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql from IRQL %u to %u", old, NewIrql);
    }
    km::t_irql = NewIrql;
    *OldIrql = old;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > km::t_irql) {
        km::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql from IRQL %u to %u", km::t_irql, NewIrql);
    }
    km::t_irql = NewIrql;
}

// A caller already above DISPATCH_LEVEL gets a bug check from KeRaiseIrql, since this would be a
// lowering.
KIRQL KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    km::BugCheck(BugCheckCode, "KeBugCheckEx 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                 static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                 static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
}

VOID KeBugCheck(ULONG BugCheckCode) {
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

VOID RtlFailFast(ULONG Code) {
    km::BugCheck(KERNEL_SECURITY_CHECK_FAILURE, "KERNEL_SECURITY_CHECK_FAILURE: fail-fast code %u%s", Code,
                 Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? " (corrupted LIST_ENTRY)" : "");
}

// The message is optional: when it is NULL, both the " - " separator and the text are left out.
VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage) {
    km::BugCheck(KMODE_EXCEPTION_NOT_HANDLED, "assertion failed: %s%s%s at %s:%u",
                 static_cast<const char*>(VoidFailedAssertion), MutableMessage ? " - " : "",
                 MutableMessage ? MutableMessage : "", static_cast<const char*>(VoidFileName), LineNumber);
}

}  // extern "C"
