// Bounded string routines of the kernel's safe-string library, on UTF-16 (WCHAR = char16_t) and
// narrow strings. The printf forms follow the Windows format rules: in the wide forms %s and %c take
// WCHAR text, %S and %C narrow text; %hs/%hc are always narrow, %ls/%ws/%lc/%wc always wide; %wZ takes
// a UNICODE_STRING*, %Z an ANSI_STRING* (a UNICODE_STRING* in the wide forms); l is 32 bits (LLP64),
// ll/I64 64 bits, I/z/t pointer-sized; %p prints 16 upper-case hex digits.
//
// Every routine always terminates the destination when it is at least one character long. A result
// that does not fit is truncated and reported as STATUS_BUFFER_OVERFLOW; a zero or oversized
// destination, a NULL pointer or a bad format is STATUS_INVALID_PARAMETER.
#pragma once

#include <ntddk.h>
#include <stdarg.h>

#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

extern "C" {

NTKERNELAPI NTSTATUS RtlStringCbPrintfW(_Out_writes_bytes_(cbDest) PWSTR pszDest, _In_ size_t cbDest,
                                        _In_ _Printf_format_string_ PCWSTR pszFormat, ...);
NTKERNELAPI NTSTATUS RtlStringCchPrintfW(_Out_writes_(cchDest) PWSTR pszDest, _In_ size_t cchDest,
                                         _In_ _Printf_format_string_ PCWSTR pszFormat, ...);
NTKERNELAPI NTSTATUS RtlStringCbPrintfA(_Out_writes_bytes_(cbDest) PSTR pszDest, _In_ size_t cbDest,
                                        _In_ _Printf_format_string_ PCSTR pszFormat, ...);
NTKERNELAPI NTSTATUS RtlStringCchPrintfA(_Out_writes_(cchDest) PSTR pszDest, _In_ size_t cchDest,
                                         _In_ _Printf_format_string_ PCSTR pszFormat, ...);
NTKERNELAPI NTSTATUS RtlStringCbVPrintfW(_Out_writes_bytes_(cbDest) PWSTR pszDest, _In_ size_t cbDest,
                                         _In_ PCWSTR pszFormat, _In_ va_list argList);
NTKERNELAPI NTSTATUS RtlStringCchVPrintfW(_Out_writes_(cchDest) PWSTR pszDest, _In_ size_t cchDest,
                                          _In_ PCWSTR pszFormat, _In_ va_list argList);
NTKERNELAPI NTSTATUS RtlStringCbVPrintfA(_Out_writes_bytes_(cbDest) PSTR pszDest, _In_ size_t cbDest,
                                         _In_ PCSTR pszFormat, _In_ va_list argList);
NTKERNELAPI NTSTATUS RtlStringCchVPrintfA(_Out_writes_(cchDest) PSTR pszDest, _In_ size_t cchDest,
                                          _In_ PCSTR pszFormat, _In_ va_list argList);

NTKERNELAPI NTSTATUS RtlStringCbCopyW(_Out_writes_bytes_(cbDest) PWSTR pszDest, _In_ size_t cbDest,
                                      _In_ PCWSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCchCopyW(_Out_writes_(cchDest) PWSTR pszDest, _In_ size_t cchDest,
                                       _In_ PCWSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCbCopyA(_Out_writes_bytes_(cbDest) PSTR pszDest, _In_ size_t cbDest,
                                      _In_ PCSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCchCopyA(_Out_writes_(cchDest) PSTR pszDest, _In_ size_t cchDest,
                                       _In_ PCSTR pszSrc);

NTKERNELAPI NTSTATUS RtlStringCbCatW(_Inout_updates_bytes_(cbDest) PWSTR pszDest, _In_ size_t cbDest,
                                     _In_ PCWSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCchCatW(_Inout_updates_(cchDest) PWSTR pszDest, _In_ size_t cchDest,
                                      _In_ PCWSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCbCatA(_Inout_updates_bytes_(cbDest) PSTR pszDest, _In_ size_t cbDest,
                                     _In_ PCSTR pszSrc);
NTKERNELAPI NTSTATUS RtlStringCchCatA(_Inout_updates_(cchDest) PSTR pszDest, _In_ size_t cchDest,
                                      _In_ PCSTR pszSrc);

// Length without the terminator, in bytes (Cb) or characters (Cch); the text must end within the
// given maximum.
NTKERNELAPI NTSTATUS RtlStringCbLengthW(_In_ PCWSTR psz, _In_ size_t cbMax, _Out_opt_ size_t* pcbLength);
NTKERNELAPI NTSTATUS RtlStringCchLengthW(_In_ PCWSTR psz, _In_ size_t cchMax, _Out_opt_ size_t* pcchLength);
NTKERNELAPI NTSTATUS RtlStringCbLengthA(_In_ PCSTR psz, _In_ size_t cbMax, _Out_opt_ size_t* pcbLength);
NTKERNELAPI NTSTATUS RtlStringCchLengthA(_In_ PCSTR psz, _In_ size_t cchMax, _Out_opt_ size_t* pcchLength);

}  // extern "C"
