// Platform-internal run time of the WPP-style trace macros in wpptrace.h. A provider is one control
// GUID with a level and flag bits; every module that registers the same GUID shares its settings but
// traces under its own component name. Lines go to the platform trace sink (plat/trace.h) with the
// module's component name, the level and the flag bit.
#pragma once

#include <ntddk.h>

#include <atomic>

namespace km::wpp {

// Settings of one control GUID. By default every level and flag is on; nothing is recorded unless the
// platform trace sink records.
struct Control {
    std::atomic<int> level;
    std::atomic<ULONG> flags;
};

struct Registration {
    Control* control;
    const char* component;  // owned by the registration
};

// Called by WPP_INIT_TRACING / WPP_CLEANUP. Registrations live until Unregister.
NTKERNELAPI Registration* Register(const GUID& control, const char* providerName, const char* component);
NTKERNELAPI void Unregister(Registration* registration);

// True when the platform trace sink records.
NTKERNELAPI bool SinkEnabled();

// Formats one trace line (printf rules of the kernel plus %!FUNC!, %!STATUS!, %!HRESULT!, %!GUID!,
// %!bool!, %!BOOLEAN!, %!LINE!, %!FILE!, %!IRQL!) and records it.
NTKERNELAPI void Trace(const Registration* registration, int level, unsigned bit, const char* function,
                       const char* file, int line, const char* format, ...);

inline bool Enabled(const Registration* r, int level, unsigned bit) {
    if (r == nullptr) {
        return false;
    }
    return r->control->level.load(std::memory_order_relaxed) >= level &&
           ((r->control->flags.load(std::memory_order_relaxed) >> bit) & 1u) != 0 && SinkEnabled();
}

}  // namespace km::wpp
