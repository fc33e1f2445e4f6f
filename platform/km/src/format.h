// The kernel's printf engine, shared by the safe-string routines, DbgPrint and WPP trace points.
// Windows rules: l is 32 bits; ll, I64 and j are 64 bits; I, z and t are pointer-sized; %p prints 16
// upper-case hex digits; in the wide engine %s/%c take WCHAR text and %S/%C narrow text, in the narrow
// engine the other way round; %hs/%hc are always narrow, %ls/%ws/%lc/%wc always wide; %Z takes an
// ANSI_STRING* (%hZ) or UNICODE_STRING* (%wZ), by default the engine's own width. %n is refused.
#pragma once

#include <ntddk.h>
#include <stdarg.h>

#include <string>

namespace km::fmt {

// WPP extensions: %!FUNC!, %!FILE!, %!LINE! come from here; %!STATUS!, %!HRESULT!, %!GUID!, %!bool!,
// %!BOOLEAN!, %!IRQL! take an argument.
struct Extensions {
    const char* function;
    const char* file;
    int line;
};

// Both return false for a format the engine refuses; `out` then holds what was formatted so far.
bool FormatWide(const char16_t* format, va_list* args, std::u16string& out);
bool FormatNarrow(const char* format, va_list* args, const Extensions* extensions, std::string& out);

// "STATUS_SUCCESS" and the like for the codes this kernel knows, else "0xC0000001" style.
std::string StatusText(NTSTATUS status);

}  // namespace km::fmt
