// Run-time library: version, GUID text, counted strings, random numbers, the system routine table,
// and debug output.
#include <km/kernel.h>
#include <km/test.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "format.h"
#include "plat/strings.h"
#include "plat/trace.h"

namespace {

// Holds the version numbers RtlGetVersion reports, together with the lock that guards them.
// ResetOsVersion repeats these defaults as literals, so a change here has to be made there too.
struct Version {
    std::mutex lock;
    ULONG major = 10, minor = 0, build = 19045, platform = VER_PLATFORM_WIN32_NT;
};

// Built on first use and never deleted, so a call made while static objects are being destroyed at
// exit still finds a live lock.
Version& V() {
    static Version* version = new Version;
    return *version;
}

// The routines MmGetSystemRoutineAddress finds.
struct Routines {
    // Guards both table and absent, so a lookup sees the two in step.
    std::mutex lock;
    // Keys are exact, case-sensitive names. The constructor enters the built-in routines and
    // RegisterSystemRoutine adds or replaces entries.
    std::map<std::string, void*> table;
    // Names that lookups must miss. They are kept apart from table so that hiding a routine
    // doesn't lose its address.
    std::set<std::string> absent;
    Routines();
};

// The first call runs the Routines constructor, which fills the table without taking the lock.
// That works because C++ makes other threads wait until a function-local static is initialised.
// For the same reason the constructor must not call anything that comes back to R().
Routines& R() {
    static Routines* routines = new Routines;
    return *routines;
}

// RtlStringFromGUID allocates with this tag and RtlFreeUnicodeString frees with it, so both must
// keep using the same one.
constexpr ULONG kStringTag = km::test::Tag("Strg");

// Accepts both letter cases: u'b' and u'B' give 1 + 10 = 11. The result is 0 to 15, or -1 for any
// other character, including the terminator.
int HexValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads `digits` hex digits at text[*pos]; false on a non-hex character.
bool ReadHex(const WCHAR* text, size_t* pos, int digits, uint64_t* value) {
    // The value is built in a local, so *pos and *value keep their old contents when a bad digit
    // ends the read early.
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        // There is no bounds check here; the caller must make sure that `digits` characters are
        // readable from *pos.
        int h = HexValue(text[*pos + i]);
        if (h < 0) {
            return false;
        }
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 1 << 4 | 15 = 31. A
        // 64-bit value has room for 16 digits, and the longest field read here has 8.
        v = v << 4 | static_cast<uint64_t>(h);
    }
    *pos += static_cast<size_t>(digits);
    *value = v;
    return true;
}

// Only a to z change. Accented and other non-ASCII letters come back as they are, so a
// case-insensitive comparison still tells their two cases apart.
WCHAR UpcaseAscii(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

void EmitDebug(const char* format, va_list args) {
    // Checked first so that no formatting is done when tracing is off.
    if (!plat::trace::Enabled()) {
        return;
    }
    std::string text;
    va_list copy;
    // A va_list parameter may decay to a pointer, as it does on x86-64, so &args need not be a
    // va_list*. The local copy gives the formatter an address of the right type and leaves the
    // caller's list for its own va_end.
    va_copy(copy, args);
    km::fmt::FormatNarrow(format, &copy, nullptr, text);
    va_end(copy);
    // Debug messages usually carry their own line ending. All trailing line breaks are dropped, so
    // "ready\r\n" is emitted as "ready", while breaks inside the text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    plat::trace::Emit("debug", 4, 0, std::move(text));
}

}  // namespace

namespace km {

// Registering a known name replaces its address, built-in routines included, because R() has
// filled the table before this assignment. A name marked absent stays hidden even after it is
// registered.
void RegisterSystemRoutine(const char* name, void* address) {
    Routines& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    r.table[name] = address;
}

namespace test {

void SetOsVersion(ULONG major, ULONG minor, ULONG build, ULONG platformId) {
    Version& v = V();
    // All four fields change under one lock, so RtlGetVersion can't report a mixture of two
    // versions.
    std::lock_guard<std::mutex> guard(v.lock);
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.platform = platformId;
}

// These values must match the initialisers in Version, or a reset would leave a different version
// from the one a fresh process starts with.
void ResetOsVersion() {
    SetOsVersion(10, 0, 19045, VER_PLATFORM_WIN32_NT);
}

// Marks or unmarks a name as missing without touching the table. Passing true only lifts an
// earlier hiding; it doesn't make an unregistered name resolvable. Repeated calls with the same
// arguments have no further effect.
void SetSystemRoutinePresent(const char* name, bool present) {
    Routines& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    if (present) {
        r.absent.erase(name);
    } else {
        r.absent.insert(name);
    }
}

}  // namespace test
}  // namespace km

extern "C" {

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlGetVersion");
    if (VersionInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller must set this field before the call, since it tells which of the two structure
    // layouts the buffer has. Any other size is refused before anything is written.
    ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        return STATUS_INVALID_PARAMETER;
    }
    Version& v = V();
    std::lock_guard<std::mutex> guard(v.lock);
    VersionInformation->dwMajorVersion = v.major;
    VersionInformation->dwMinorVersion = v.minor;
    VersionInformation->dwBuildNumber = v.build;
    VersionInformation->dwPlatformId = v.platform;
    std::memset(VersionInformation->szCSDVersion, 0, sizeof(VersionInformation->szCSDVersion));
    // The extended fields lie beyond the end of the basic structure, so they may be written only
    // when the caller declared the larger size.
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0x100;  // VER_SUITE_SINGLEUSERTS
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlGUIDFromString");
    // Length counts bytes without a terminator: 38 characters are 32 hex digits, 4 dashes and 2
    // braces. This exact check also keeps every fixed index and ReadHex call below inside the
    // buffer.
    if (GuidString == nullptr || Guid == nullptr || GuidString->Buffer == nullptr ||
        GuidString->Length != 38 * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* t = GuidString->Buffer;
    if (t[0] != u'{' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-' || t[37] != u'}') {
        return STATUS_INVALID_PARAMETER;
    }
    // Parsed into a local and copied out at the end, so the caller's GUID is unchanged if any
    // field is malformed.
    GUID g;
    uint64_t v;
    // Starts just past the opening brace. ReadHex moves pos over the digits, and each pos += 1
    // steps over a dash already checked above: Data1 is at 1 to 8, Data2 at 10 to 13, Data3 at 15
    // to 18.
    size_t pos = 1;
    if (!ReadHex(t, &pos, 8, &v)) {
        return STATUS_INVALID_PARAMETER;
    }
    g.Data1 = static_cast<ULONG>(v);
    pos += 1;
    if (!ReadHex(t, &pos, 4, &v)) {
        return STATUS_INVALID_PARAMETER;
    }
    g.Data2 = static_cast<USHORT>(v);
    pos += 1;
    if (!ReadHex(t, &pos, 4, &v)) {
        return STATUS_INVALID_PARAMETER;
    }
    g.Data3 = static_cast<USHORT>(v);
    pos += 1;
    // Data4 is read byte by byte in text order. In "{00112233-4455-6677-8899-AABBCCDDEEFF}",
    // Data4[0] is 0x88 from position 20 and Data4[2] is 0xAA from position 25.
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            pos += 1;  // the dash after the first two bytes
        }
        if (!ReadHex(t, &pos, 2, &v)) {
            return STATUS_INVALID_PARAMETER;
        }
        g.Data4[i] = static_cast<UCHAR>(v);
    }
    *Guid = g;
    return STATUS_SUCCESS;
}

// On success the caller owns the new buffer and releases it with RtlFreeUnicodeString. If the
// allocation fails, GuidString is left as it was.
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlStringFromGUID");
    if (GuidString == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The text takes 38 characters and a terminator, 39 in all, so it fits.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1,
                  Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                  Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, 39 * sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // Widening by cast is enough because the text is pure ASCII. The 39th element copied is the
    // terminator, which MaximumLength counts and Length does not.
    for (int i = 0; i < 39; ++i) {
        buffer[i] = static_cast<WCHAR>(text[i]);
    }
    GuidString->Buffer = buffer;
    GuidString->Length = 38 * sizeof(WCHAR);
    GuidString->MaximumLength = 39 * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

// Only for buffers allocated with kStringTag, such as those from RtlStringFromGUID. A string set
// up by RtlInitUnicodeString points at the caller's own text and must not be passed here.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlFreeUnicodeString");
    if (UnicodeString == nullptr) {
        return;
    }
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
    }
    // Clearing the fields means a second call on the same structure finds no buffer and frees
    // nothing.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

ULONG RtlRandomEx(PULONG Seed) {
    // Seed must not be null: it is both input and output, and successive calls continue the
    // sequence through it. A seed of 0 gives 0x7FFFFFC3, as the product vanishes. The 64-bit
    // arithmetic holds the full product of any 32-bit seed.
    km::RequireIrqlAtMost(APC_LEVEL, "RtlRandomEx");
    // A multiplicative congruential generator modulo 2^31 - 1: results lie in [0, MAXLONG - 1].
    uint64_t next = (static_cast<uint64_t>(*Seed) * 0x7FFFFFEDULL + 0x7FFFFFC3ULL) % 0x7FFFFFFFULL;
    *Seed = static_cast<ULONG>(next);
    return static_cast<ULONG>(next);
}

// Copies no text: the destination points into SourceString, which must outlive it. A null source
// gives an empty string with a null Buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t length = 0;
    if (SourceString != nullptr) {
        while (SourceString[length] != 0) {
            ++length;
        }
        if (length > 32766) {
            length = 32766;  // MaximumLength must fit in a USHORT together with the terminator
        }
    }
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    // At the cap, Length is 32766 * 2 = 65532 and MaximumLength 65534, both within a USHORT.
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength =
        SourceString == nullptr ? 0 : static_cast<USHORT>((length + 1) * sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    size_t length = SourceString == nullptr ? 0 : std::strlen(SourceString);
    // One character is one byte here, so the cap leaves room for the terminator: MaximumLength
    // reaches 65535 at most.
    if (length > 65534) {
        length = 65534;
    }
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength = SourceString == nullptr ? 0 : static_cast<USHORT>(length + 1);
}

// Copies as much as fits and reports no truncation. The destination must already have its Buffer
// and MaximumLength set.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    // Clears the low bit so that half a character is never copied: a MaximumLength of 7 allows 6
    // bytes, or 3 characters.
    bytes &= static_cast<USHORT>(~1u);
    // memmove, because the two strings may share a buffer.
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The terminator is a courtesy added only when it fits; a copy that fills the buffer ends
    // without one, and Length alone marks its end.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// The first differing character decides, and its difference gives the sign. If one string is a
// prefix of the other, the shorter sorts first: "ab" against "abcd" gives 2 - 4 = -2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = UpcaseAscii(a);
            b = UpcaseAscii(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Strings of different lengths can't be equal, even ignoring case, so the character loop is
    // skipped.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

// Returns the number of leading bytes that match, not an ordering: equal blocks return Length, and
// a difference in the first byte returns 0.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress");
    if (SystemRoutineName == nullptr || SystemRoutineName->Buffer == nullptr) {
        return nullptr;
    }
    std::string name = plat::Utf16ToUtf8(
        std::u16string_view(SystemRoutineName->Buffer, SystemRoutineName->Length / sizeof(WCHAR)));
    Routines& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    // Checked before the table, so hiding a name wins over a built-in or registered address.
    if (r.absent.count(name) != 0) {
        return nullptr;
    }
    auto it = r.table.find(name);
    return it == r.table.end() ? nullptr : it->second;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    EmitDebug(Format, args);
    va_end(args);
    // The result is the same whether or not tracing was on and the text was emitted.
    return STATUS_SUCCESS;
}

// ComponentId and Level filter nothing here; the message takes the same path as one from DbgPrint.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    (void)ComponentId;
    (void)Level;
    va_list args;
    va_start(args, Format);
    EmitDebug(Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// The macro uses each name twice, as the text key and as the function whose address is stored, so
// the two can't drift apart. A routine missing from this list is found only if
// RegisterSystemRoutine adds it.
Routines::Routines() {
#define KM_ROUTINE(name) table[#name] = reinterpret_cast<void*>(&name)
    KM_ROUTINE(KeGetCurrentIrql);
    KM_ROUTINE(KeRaiseIrql);
    KM_ROUTINE(KeLowerIrql);
    KM_ROUTINE(KeInitializeSpinLock);
    KM_ROUTINE(KeAcquireSpinLockRaiseToDpc);
    KM_ROUTINE(KeReleaseSpinLock);
    KM_ROUTINE(KeAcquireSpinLockAtDpcLevel);
    KM_ROUTINE(KeReleaseSpinLockFromDpcLevel);
    KM_ROUTINE(KeInitializeEvent);
    KM_ROUTINE(KeSetEvent);
    KM_ROUTINE(KeClearEvent);
    KM_ROUTINE(KeResetEvent);
    KM_ROUTINE(KeReadStateEvent);
    KM_ROUTINE(KeInitializeMutex);
    KM_ROUTINE(KeReleaseMutex);
    KM_ROUTINE(KeWaitForSingleObject);
    KM_ROUTINE(KeWaitForMultipleObjects);
    KM_ROUTINE(KeDelayExecutionThread);
    KM_ROUTINE(KeStallExecutionProcessor);
    KM_ROUTINE(KeQuerySystemTime);
    KM_ROUTINE(KeQuerySystemTimePrecise);
    KM_ROUTINE(KeQueryPerformanceCounter);
    KM_ROUTINE(KeQueryInterruptTime);
    KM_ROUTINE(KeInitializeDpc);
    KM_ROUTINE(KeInsertQueueDpc);
    KM_ROUTINE(KeRemoveQueueDpc);
    KM_ROUTINE(KeFlushQueuedDpcs);
    KM_ROUTINE(KeInitializeTimer);
    KM_ROUTINE(KeInitializeTimerEx);
    KM_ROUTINE(KeSetTimer);
    KM_ROUTINE(KeSetTimerEx);
    KM_ROUTINE(KeCancelTimer);
    KM_ROUTINE(KeGetCurrentThread);
    KM_ROUTINE(KeSetPriorityThread);
    KM_ROUTINE(KeBugCheckEx);
    KM_ROUTINE(PsCreateSystemThread);
    KM_ROUTINE(PsTerminateSystemThread);
    KM_ROUTINE(PsGetCurrentThread);
    KM_ROUTINE(PsGetCurrentThreadId);
    KM_ROUTINE(ObReferenceObjectByHandle);
    KM_ROUTINE(ObfReferenceObject);
    KM_ROUTINE(ObfDereferenceObject);
    KM_ROUTINE(ZwClose);
    KM_ROUTINE(ExAllocatePoolWithTag);
    KM_ROUTINE(ExAllocatePool2);
    KM_ROUTINE(ExFreePoolWithTag);
    KM_ROUTINE(ExFreePool);
    KM_ROUTINE(MmAllocateContiguousMemorySpecifyCache);
    KM_ROUTINE(MmAllocateContiguousMemory);
    KM_ROUTINE(MmFreeContiguousMemory);
    KM_ROUTINE(MmGetPhysicalAddress);
    KM_ROUTINE(MmGetVirtualForPhysical);
    KM_ROUTINE(MmMapIoSpace);
    KM_ROUTINE(MmMapIoSpaceEx);
    KM_ROUTINE(MmUnmapIoSpace);
    KM_ROUTINE(MmGetSystemRoutineAddress);
    KM_ROUTINE(RtlGetVersion);
    KM_ROUTINE(RtlGUIDFromString);
    KM_ROUTINE(RtlStringFromGUID);
    KM_ROUTINE(RtlFreeUnicodeString);
    KM_ROUTINE(RtlRandomEx);
    KM_ROUTINE(RtlInitUnicodeString);
    KM_ROUTINE(RtlCopyUnicodeString);
    KM_ROUTINE(RtlCompareUnicodeString);
    KM_ROUTINE(RtlEqualUnicodeString);
    KM_ROUTINE(RtlCompareMemory);
    KM_ROUTINE(DbgPrint);
    KM_ROUTINE(DbgPrintEx);
#undef KM_ROUTINE
}

}  // namespace
