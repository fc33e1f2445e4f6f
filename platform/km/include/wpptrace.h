// WPP-style software tracing for drivers. A driver's trace header defines its provider and then
// includes this file:
//
//   #define WPP_CONTROL_GUIDS WPP_DEFINE_CONTROL_GUID(MyTraceGuid,
//       (b711f065,dc3b,4d7c,9c25,1f3bfa4aaf66), WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_DEVICE))
//   (one macro: continue its lines with backslashes)
//   #define WPP_COMPONENT_NAME "mydriver"     // the component name of its trace lines
//   #include <wpptrace.h>
//
// Bits are numbered from 0 in the order given. One control GUID per driver module. Trace points:
//   TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%!FUNC! failed %!STATUS!", status);
//   DoTraceMessage(TRACE_DRIVER, "text %d", value);
// The format follows the kernel's printf rules (%d, %u, %x, %I64x, %llu, %p, %s, %ws, %wZ, ...) with
// the WPP extensions %!FUNC!, %!STATUS!, %!HRESULT!, %!GUID! (a GUID*), %!bool!, %!BOOLEAN!, %!LINE!,
// %!FILE! and %!IRQL!. A trace point that is not enabled costs a few loads and formats nothing.
// WPP_INIT_TRACING(DriverObject, RegistryPath) starts the module's tracing, WPP_CLEANUP(DriverObject)
// stops it; trace points outside that span do nothing.
#pragma once

#include <ntddk.h>

#include <atomic>

// The kernel's run time that the macros below call. A provider is one control GUID with a level and
// flag bits; every module that registers the same GUID shares its settings but traces under its own
// component name. Lines go to the platform's trace sink with the module's component name, the level
// and the flag bit. The kernel, which implements it, includes this file with WPP_KERNEL_RUNTIME defined
// and sees only this part.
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

#ifndef WPP_KERNEL_RUNTIME

#ifndef WPP_CONTROL_GUIDS
#error "define WPP_CONTROL_GUIDS before including wpptrace.h"
#endif
#ifndef WPP_COMPONENT_NAME
#define WPP_COMPONENT_NAME "driver"
#endif

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// The flag bits: WPP_BIT_<name> is the bit number of each WPP_DEFINE_BIT.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) Bits
#define WPP_DEFINE_BIT(Name) WPP_BIT_##Name,
enum WPP_DEFINE_BITS_ENUM { WPP_CONTROL_GUIDS WPP_BIT_COUNT_ };
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT
static_assert(WPP_BIT_COUNT_ <= 32, "at most 32 flag bits per provider");

// The control GUID (hex groups without 0x, as WPP writes them) and the provider name.
#define WPP_GUID_FROM_PARTS_(a, b, c, d, e)                                             \
    {                                                                                   \
        0x##a, 0x##b, 0x##c, {                                                          \
            (UCHAR)(0x##d >> 8), (UCHAR)(0x##d & 0xFF), (UCHAR)(0x##e##ULL >> 40),      \
                (UCHAR)((0x##e##ULL >> 32) & 0xFF), (UCHAR)((0x##e##ULL >> 24) & 0xFF), \
                (UCHAR)((0x##e##ULL >> 16) & 0xFF), (UCHAR)((0x##e##ULL >> 8) & 0xFF),  \
                (UCHAR)(0x##e##ULL & 0xFF)                                              \
        }                                                                               \
    }
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits)                      \
    inline constexpr GUID WppControlGuid_ = WPP_GUID_FROM_PARTS_ Guid; \
    inline constexpr const char* WppProviderName_ = #Name;
#define WPP_DEFINE_BIT(Name)
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

// The module's registration: one per driver module (hidden, so two driver modules never share it).
__attribute__((visibility("hidden"))) inline std::atomic<km::wpp::Registration*> WppRegistration_{nullptr};

#define WPP_INIT_TRACING(DriverObject, RegistryPath)                                                  \
    ((void)(DriverObject), (void)(RegistryPath),                                                      \
     WppRegistration_.store(km::wpp::Register(WppControlGuid_, WppProviderName_, WPP_COMPONENT_NAME), \
                            std::memory_order_release))
#define WPP_CLEANUP(DriverObject) \
    ((void)(DriverObject), km::wpp::Unregister(WppRegistration_.exchange(nullptr, std::memory_order_acq_rel)))

#define WPP_TRACE_POINT_(Level, EmitLevel, Bit, ...)                                                         \
    do {                                                                                                     \
        const km::wpp::Registration* wppRegistration_ = WppRegistration_.load(std::memory_order_acquire);    \
        if (km::wpp::Enabled(wppRegistration_, (Level), (Bit))) {                                            \
            km::wpp::Trace(wppRegistration_, (EmitLevel), (Bit), __func__, __FILE__, __LINE__, __VA_ARGS__); \
        }                                                                                                    \
    } while (0)

#define TraceEvents(Level, Flags, ...) WPP_TRACE_POINT_((Level), (Level), WPP_BIT_##Flags, __VA_ARGS__)
#define DoTraceMessage(Flags, ...) \
    WPP_TRACE_POINT_(TRACE_LEVEL_NONE, TRACE_LEVEL_INFORMATION, WPP_BIT_##Flags, __VA_ARGS__)
#define WPP_FLAG_ENABLED(Flags) \
    km::wpp::Enabled(WppRegistration_.load(std::memory_order_acquire), TRACE_LEVEL_NONE, WPP_BIT_##Flags)
#define WPP_LEVEL_FLAGS_ENABLED(Level, Flags) \
    km::wpp::Enabled(WppRegistration_.load(std::memory_order_acquire), (Level), WPP_BIT_##Flags)

#endif  // WPP_KERNEL_RUNTIME
