// The PnP manager's trace and text conversion.
#include "pnp_common.h"

#include <plat/strings.h>
#include <plat/trace.h>

#include <cstdarg>
#include <cstdio>

namespace pnp {

// Formats trace lines into a 512-byte stack buffer, cutting longer ones, and does so only when
// tracing is on; text conversion goes to the platform library.
void Trace(const char* format, ...) {
    if (!plat::trace::Enabled()) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    plat::trace::Emit("pnp", 4, 0, text);
}

std::string Utf8(const std::u16string& text) {
    return plat::Utf16ToUtf8(text);
}

}  // namespace pnp
