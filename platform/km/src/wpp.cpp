// Run time of the WPP-style trace macros: providers by control GUID, module registrations, and the
// formatting of trace points into the platform trace sink.
#include <km/test.h>

// The run time's part of the trace header only.
#define WPP_KERNEL_RUNTIME
#include <wpptrace.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format.h"
#include "plat/trace.h"

namespace {

struct Provider {
    GUID guid;
    km::wpp::Control control;
};

struct Providers {
    std::mutex lock;
    std::vector<std::unique_ptr<Provider>> providers;
    // Registrations are kept for the life of the process: a trace point on a thread that outlives its
    // driver's clean-up may still hold one.
    std::vector<std::unique_ptr<km::wpp::Registration>> registrations;
    std::vector<std::unique_ptr<std::string>> names;
};

Providers& Ps() {
    static Providers* providers = new Providers;
    return *providers;
}

km::wpp::Control* ControlLocked(Providers& ps, const GUID& guid) {
    for (auto& p : ps.providers) {
        if (p->guid == guid) {
            return &p->control;
        }
    }
    auto p = std::make_unique<Provider>();
    p->guid = guid;
    p->control.level.store(5);  // TRACE_LEVEL_VERBOSE
    p->control.flags.store(0xFFFFFFFFu);
    ps.providers.push_back(std::move(p));
    return &ps.providers.back()->control;
}

}  // namespace

namespace km::wpp {

Registration* Register(const GUID& control, const char* providerName, const char* component) {
    (void)providerName;
    Providers& ps = Ps();
    std::lock_guard<std::mutex> guard(ps.lock);
    ps.names.push_back(std::make_unique<std::string>(component != nullptr ? component : "driver"));
    auto r = std::make_unique<Registration>();
    r->control = ControlLocked(ps, control);
    r->component = ps.names.back()->c_str();
    ps.registrations.push_back(std::move(r));
    return ps.registrations.back().get();
}

void Unregister(Registration* registration) {
    // The module has dropped its pointer; the record itself stays (see Providers).
    (void)registration;
}

bool SinkEnabled() {
    return plat::trace::Enabled();
}

void Trace(const Registration* registration, int level, unsigned bit, const char* function, const char* file,
           int line, const char* format, ...) {
    if (registration == nullptr) {
        return;
    }
    km::fmt::Extensions ext{function, file, line};
    std::string text;
    va_list args;
    va_start(args, format);
    bool ok = km::fmt::FormatNarrow(format, &args, &ext, text);
    va_end(args);
    if (!ok) {
        text += " [bad trace format: ";
        text += format != nullptr ? format : "(null)";
        text += "]";
    }
    plat::trace::Emit(registration->component, level, bit < 32 ? 1u << bit : 0, std::move(text));
}

}  // namespace km::wpp

namespace km::test {

void SetTraceProvider(const GUID& control, int level, ULONG flags) {
    Providers& ps = Ps();
    std::lock_guard<std::mutex> guard(ps.lock);
    km::wpp::Control* c = ControlLocked(ps, control);
    c->level.store(level);
    c->flags.store(flags);
}

}  // namespace km::test
