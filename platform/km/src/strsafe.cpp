// The safe-string routines: bounded copy, concatenation, length and printf on UTF-16 and narrow text.
// Any IRQL (they touch only the caller's buffers).
#include <ntstrsafe.h>

#include <string>

#include "format.h"

namespace {

// Stops at max without reading s[max]. A result equal to max therefore means that no terminator
// was found in range, which Cat and StringLength treat as an error and Store as truncation.
template <typename CharT>
size_t Length(const CharT* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

// Copies `length` characters of `text` into dest[0..cch) with termination; truncates when needed.
template <typename CharT>
NTSTATUS Store(CharT* dest, size_t cch, const CharT* text, size_t length) {
    // Needs cch of at least 1, since cch - 1 would wrap at 0; callers ensure this with ValidDest.
    NTSTATUS status = STATUS_SUCCESS;
    // Equality counts as too long because the terminator needs a place. With cch 4, "abc" fits,
    // while "abcd" is stored as "abc" with STATUS_BUFFER_OVERFLOW.
    if (length >= cch) {
        length = cch - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < length; ++i) {
        dest[i] = text[i];
    }
    dest[length] = 0;
    return status;
}

// When this fails, callers return without writing to dest, not even a terminator.
template <typename CharT>
bool ValidDest(CharT* dest, size_t cch) {
    return dest != nullptr && cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

NTSTATUS PrintfW(PWSTR dest, size_t cch, PCWSTR format, va_list args) {
    if (!ValidDest(dest, cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The whole result is formatted into a growing string first and then cut to size by Store, so
    // the formatter needs no knowledge of the destination's limit.
    std::u16string out;
    va_list copy;
    // The formatter takes a pointer to a va_list, and the parameter may have decayed to a plain
    // pointer, so a local copy supplies the address.
    va_copy(copy, args);
    bool ok = km::fmt::FormatWide(format, &copy, out);
    va_end(copy);
    if (!ok) {
        // A format that can't be processed leaves an empty, terminated string rather than the
        // buffer's old contents.
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return Store(dest, cch, out.data(), out.size());
}

// The narrow twin of PrintfW, with the same results for a bad destination, a failed format and
// truncation.
NTSTATUS PrintfA(PSTR dest, size_t cch, PCSTR format, va_list args) {
    if (!ValidDest(dest, cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string out;
    va_list copy;
    va_copy(copy, args);
    bool ok = km::fmt::FormatNarrow(format, &copy, nullptr, out);
    va_end(copy);
    if (!ok) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return Store(dest, cch, out.data(), out.size());
}

template <typename CharT>
NTSTATUS Copy(CharT* dest, size_t cch, const CharT* src) {
    if (!ValidDest(dest, cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null source empties the destination, whereas Cat leaves the existing text alone in that
    // case.
    if (src == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // Scanning stops at cch characters. That is enough for Store to see that the text is too long,
    // and the rest of a long source is never read.
    return Store(dest, cch, src, Length(src, cch));
}

template <typename CharT>
NTSTATUS Cat(CharT* dest, size_t cch, const CharT* src) {
    if (!ValidDest(dest, cch) || src == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t used = Length(dest, cch);
    if (used == cch) {
        return STATUS_INVALID_PARAMETER;  // the destination is not terminated within its size
    }
    // Store starts on the old terminator with the room that is left. With cch 8, "abcde" plus
    // "xyz" leaves 3 places, so the result is "abcdexy" with STATUS_BUFFER_OVERFLOW.
    return Store(dest + used, cch - used, src, Length(src, cch - used));
}

// Succeeds only if a terminator lies within the first cchMax characters. Each failure sets *out to
// 0, and out may be null when only the check is wanted.
template <typename CharT>
NTSTATUS StringLength(const CharT* s, size_t cchMax, size_t* out) {
    if (s == nullptr || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH) {
        if (out != nullptr) {
            *out = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = Length(s, cchMax);
    // "abc" with cchMax 3 fails here, as its terminator would be the fourth character; cchMax 4
    // gives 3.
    if (n == cchMax) {
        if (out != nullptr) {
            *out = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (out != nullptr) {
        *out = n;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// The Cb forms take sizes in bytes and the Cch forms in characters. The division rounds down, so
// an odd last byte goes unused and a size of 1 becomes 0, which is refused.
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    return PrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    return PrintfW(pszDest, cchDest, pszFormat, argList);
}
// A narrow character is one byte, so the byte count passes through undivided, as in the other
// narrow Cb routines.
NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return PrintfA(pszDest, cbDest, pszFormat, argList);
}
NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList) {
    return PrintfA(pszDest, cchDest, pszFormat, argList);
}

// The variadic forms only wrap their arguments in a va_list and hand it to the same helper as the
// V forms, so both behave alike.
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

// Dividing here keeps Copy working in characters; passing bytes on would let it write twice the
// buffer's size.
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return Copy(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return Copy(pszDest, cbDest, pszSrc);
}
NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc);
}

// cbDest is the size of the whole destination, including the text already in it, not the space
// left.
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbCatA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return Cat(pszDest, cbDest, pszSrc);
}
NTSTATUS RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

// The limit goes in as characters and the result comes out as bytes: L"abc" with cbMax 8 is
// searched over 4 characters and gives 6. On failure cch is 0, so the caller gets 0 too.
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    NTSTATUS status = StringLength(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength != nullptr) {
        *pcbLength = cch * sizeof(WCHAR);
    }
    return status;
}
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    return StringLength(psz, cchMax, pcchLength);
}
NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t* pcbLength) {
    return StringLength(psz, cbMax, pcbLength);
}
NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t* pcchLength) {
    return StringLength(psz, cchMax, pcchLength);
}

}  // extern "C"
