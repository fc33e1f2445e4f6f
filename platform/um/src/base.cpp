// Win32 base calls: last error, the handle table and events, time and threads, string conversion,
// debugger output, the module path, the environment, process end, GUIDs and security descriptors.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "combaseapi.h"
#include "internal.h"
#include "plat/clock.h"
#include "plat/strings.h"
#include "plat/trace.h"
#include "plat_um/um.h"
#include "sddl.h"

// LookupEnvironment scans this block but nothing below writes to it. SetEnvironmentVariableW
// records its changes in a separate map, so pointers into the block are not disturbed by that
// call.
extern char** environ;

namespace plat::um {
namespace {

// One value per thread, so a failure on one thread cannot overwrite the code another thread is
// about to read.
thread_local DWORD t_lastError = 0;

// Maps handle values to shared objects. Values start at 0x1000 and step by 4 (0x1000, 0x1004,
// 0x1008) and are not taken back when a handle closes, so a stale handle finds no entry instead of
// somebody else's object.
struct HandleTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x1000;
};

HandleTable& Handles() {
    // The heap object is deliberately not deleted, so threads or destructors still running at
    // process end can go on using the table.
    static HandleTable* table = new HandleTable;  // outlives static destructors of the program
    return *table;
}

// State behind an event handle. The lock guards signaled, and cv is notified while that lock is
// held. manualReset is set once, before the handle exists, and is read afterwards without being
// changed.
struct Event : Object {
    std::mutex lock;
    std::condition_variable cv;
    bool manualReset = false;
    bool signaled = false;
};

}  // namespace

HANDLE AddHandle(std::shared_ptr<Object> object) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a shared reference, so the object outlives a CloseHandle made by another thread while
// the caller still works on it. An unknown value, null included, gives a null pointer.
std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    // Locals are destroyed in reverse order, so being declared before the guard makes this
    // reference go after the unlock. A destructor that itself closes a handle would otherwise
    // block on the same non-recursive mutex.
    std::shared_ptr<Object> object;  // destroyed outside the lock
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) {
        return false;
    }
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

// A null string becomes an empty one, which lets OutputDebugStringW and FatalAppExitW pass their
// argument on unchecked.
std::string Narrow(LPCWSTR text) {
    if (text == nullptr) {
        return {};
    }
    return Utf16ToUtf8(std::u16string_view(text));
}

std::u16string Widen(std::string_view text) {
    return Utf8ToUtf16(text);
}

// Many errno values share one Win32 code, so the mapping cannot be reversed. An errno without a
// case of its own, such as EIO, ends up as ERROR_INVALID_FUNCTION.
DWORD ErrnoToWin32(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

std::optional<uint32_t> ParseU32(std::string_view text) {
    // Ten digits are enough for the largest 32-bit value and keep the sum at or below 9999999999,
    // so the 64-bit accumulator cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: "4294967295" is accepted, "4294967296" is refused.
    if (value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// ---- debugger output ----

void WriteDebugLine(std::string_view text) {
    std::string line(text);
    // Together with the loop below, this makes one call produce exactly one line in the log:
    // "a\nb\r\n" is stored as "a b". DebugOutput relies on that when it splits the file at
    // newlines.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    plat::trace::Emit("debug", 4, 0, line);
    std::string record = std::to_string(getpid()) + ": " + line + "\n";
    // O_APPEND makes the kernel place each write at the current end of the file, even with several
    // processes writing. If the open fails the record is dropped silently, though the trace has
    // already received the line.
    int fd = open((StateDir() + "/debug.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // One write per line, so that lines of several processes do not interleave.
        (void)!write(fd, record.data(), record.size());
        close(fd);
    }
}

// Returns the lines with their process id prefix still on them. A log that does not exist yet
// yields an empty list.
std::vector<std::string> DebugOutput() {
    std::vector<std::string> lines;
    std::ifstream in(StateDir() + "/debug.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void ClearDebugOutput() {
    (void)unlink((StateDir() + "/debug.log").c_str());
}

// ---- security descriptors ----

namespace {

// What a PSECURITY_DESCRIPTOR points to here: Unix permission bits in the usual owner, group,
// other layout, for example 0750.
struct Descriptor {
    unsigned mode;
};

// Guards the set of live descriptors and also the lifetime of the descriptors in it: LocalFree
// deletes, and DescriptorMode reads, while holding it.
std::mutex g_descriptorLock;
// Addresses handed out and not yet freed. Looking a pointer up here lets a foreign or already
// freed one be turned down without dereferencing it.
std::set<const void*>& LiveDescriptors() {
    static auto* live = new std::set<const void*>;
    return *live;
}

// Parses "D:[P|AI|AR...](A;flags;rights;;;SID)..." into permission bits.
std::optional<unsigned> ParseSddl(std::string_view text) {
    if (text.substr(0, 2) != "D:") {
        return std::nullopt;
    }
    text.remove_prefix(2);
    // Skips the control flags between "D:" and the first entry. They are checked for known letters
    // but do not affect the resulting mode.
    while (!text.empty() && text.front() != '(') {
        if (text.front() != 'P' && text.front() != 'A' && text.front() != 'I' && text.front() != 'R') {
            return std::nullopt;
        }
        text.remove_prefix(1);
    }
    // Entries are combined with OR, so their order does not matter.
    // "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)" gives 0700, then 0770, then 0774. A string without
    // entries gives mode 0, which differs from the nullopt of a parse failure.
    unsigned mode = 0;
    while (!text.empty()) {
        if (text.front() != '(') {
            return std::nullopt;
        }
        size_t close = text.find(')');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view ace = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        std::vector<std::string_view> parts;
        // Splits at semicolons and keeps empty fields, because fields are identified by position:
        // "A;;GA;;;SY" becomes six parts with the rights at index 2 and the account at index 5.
        for (size_t start = 0;;) {
            size_t semi = ace.find(';', start);
            parts.push_back(
                ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
            if (semi == std::string_view::npos) {
                break;
            }
            start = semi + 1;
        }
        // Anything other than an allow entry fails the whole string. A deny entry cannot be
        // expressed by OR-ing bits, and ignoring it would grant more than the text says.
        if (parts.size() != 6 || parts[0] != "A") {
            return std::nullopt;
        }
        unsigned bits = 0;
        std::string_view rights = parts[2];
        // Rights are read as two-letter codes, so "GRGX" gives 4 | 1 = 5. An odd length or an
        // unknown pair fails the parse; a hexadecimal mask is therefore refused at its "0x".
        if (rights.size() % 2 != 0) {
            return std::nullopt;
        }
        for (size_t i = 0; i < rights.size(); i += 2) {
            std::string_view r = rights.substr(i, 2);
            if (r == "GA" || r == "FA") {
                bits |= 7;
            } else if (r == "GR" || r == "FR") {
                bits |= 4;
            } else if (r == "GW" || r == "FW") {
                bits |= 2;
            } else if (r == "GX" || r == "FX") {
                bits |= 1;
            } else {
                return std::nullopt;
            }
        }
        std::string_view sid = parts[5];
        // The local system account takes the owner bits, administrators the group bits, and
        // everyone, users and authenticated users share the other bits. With rights of 5, BA adds
        // 050.
        if (sid == "SY") {
            mode |= bits << 6;
        } else if (sid == "BA") {
            mode |= bits << 3;
        } else if (sid == "WD" || sid == "BU" || sid == "AU") {
            mode |= bits;
        } else {
            return std::nullopt;
        }
    }
    return mode;
}

}  // namespace

// Gives nullopt for null or for a pointer that did not come from the conversion function below.
// The mode is read under the lock so that LocalFree cannot delete the descriptor between lookup
// and read.
std::optional<unsigned> DescriptorMode(const void* descriptor) {
    std::lock_guard<std::mutex> guard(g_descriptorLock);
    if (LiveDescriptors().count(descriptor) == 0) {
        return std::nullopt;
    }
    return static_cast<const Descriptor*>(descriptor)->mode;
}

}  // namespace plat::um

using namespace plat::um;

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD error) {
    t_lastError = error;
}

BOOL CloseHandle(HANDLE handle) {
    if (!RemoveHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    // Events are reachable through the handle alone, so a named one is refused rather than
    // silently created as a private event that another process would wait on in vain.
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto event = std::make_shared<Event>();
    event->manualReset = manualReset != FALSE;
    event->signaled = initialState != FALSE;
    // Win32 callers may inspect the last error even after success, to see whether the event
    // already existed, so an old code must not remain.
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    auto event = HandleAs<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The flag changes under the lock that waiters hold while testing it, so a set cannot slip in
    // between a waiter's test and its going to sleep.
    std::lock_guard<std::mutex> guard(event->lock);
    event->signaled = true;
    // A manual-reset event releases every waiter. An auto-reset event can satisfy one, so one is
    // woken. With nobody waiting the flag stays set for the next wait, and repeated sets before it
    // count as one.
    if (event->manualReset) {
        event->cv.notify_all();
    } else {
        event->cv.notify_one();
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = HandleAs<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(event->lock);
    event->signaled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // This reference keeps the event alive for the whole wait, even if its handle is closed
    // meanwhile. Closing does not wake the waiter.
    auto event = HandleAs<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(event->lock);
    if (milliseconds == INFINITE) {
        event->cv.wait(lock, [&] { return event->signaled; });
    } else {
        // The timeout becomes an absolute deadline, so waking up early does not restart it.
        // Widening to 64 bits first keeps a long timeout from overflowing in the multiplication.
        int64_t deadline = plat::clock::Now() + int64_t(milliseconds) * plat::clock::kTicksPerMillisecond;
        if (!plat::clock::WaitUntil(event->cv, lock, deadline, [&] { return event->signaled; })) {
            return WAIT_TIMEOUT;
        }
    }
    // An auto-reset event is consumed here, still under the lock, so one SetEvent lets one wait
    // succeed. A timeout returns earlier and leaves the flag alone.
    if (!event->manualReset) {
        event->signaled = false;
    }
    return WAIT_OBJECT_0;
}

// ---- time and threads ----

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        // pause returns whenever a signal handler has run, so the loop is needed to keep the
        // thread asleep.
        for (;;) {
            pause();
        }
    }
    plat::clock::SleepFor(int64_t(milliseconds) * plat::clock::kTicksPerMillisecond);
}

ULONGLONG GetTickCount64() {
    // Uses the same clock as the deadlines in WaitForSingleObject, so measured intervals and
    // timeouts agree.
    return static_cast<ULONGLONG>(plat::clock::Now() / plat::clock::kTicksPerMillisecond);
}

namespace {

// 134774 days of 86400 seconds, counted in units of 100 nanoseconds.
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;

void FillSystemTime(const struct tm& t, int milliseconds, LPSYSTEMTIME out) {
    // struct tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3. Weekdays
    // need no shift, as both sides start with Sunday as 0.
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    out->wSecond = static_cast<WORD>(t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(milliseconds);
}

void SystemTimeParts(bool local, LPSYSTEMTIME out) {
    // Moves the count from the 1601 epoch to the Unix one that time_t uses. Whole seconds go
    // through the C library; the remainder supplies the milliseconds, with finer fractions cut
    // off.
    int64_t ticks = plat::clock::SystemTime() - kTicksFrom1601To1970;
    time_t seconds = static_cast<time_t>(ticks / plat::clock::kTicksPerSecond);
    int milliseconds =
        static_cast<int>((ticks % plat::clock::kTicksPerSecond) / plat::clock::kTicksPerMillisecond);
    struct tm t {};
    if (local) {
        localtime_r(&seconds, &t);
    } else {
        gmtime_r(&seconds, &t);
    }
    FillSystemTime(t, milliseconds, out);
}

}  // namespace

void GetLocalTime(LPSYSTEMTIME time) {
    if (time != nullptr) {
        SystemTimeParts(true, time);
    }
}

void GetSystemTime(LPSYSTEMTIME time) {
    if (time != nullptr) {
        SystemTimeParts(false, time);
    }
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    if (time == nullptr) {
        return;
    }
    // The clock already counts from 1601 as FILETIME does, so no shift is needed. The value is
    // split into halves: 0x01DA000012345678 gives low 0x12345678 and high 0x01DA0000.
    uint64_t ticks = static_cast<uint64_t>(plat::clock::SystemTime());
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

DWORD GetCurrentThreadId() {
    // The kernel's thread id, unique across processes while the thread lives. On the main thread
    // it equals the process id.
    return static_cast<DWORD>(syscall(SYS_gettid));
}
DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
HANDLE GetCurrentProcess() {
    // A pseudo handle with no entry in the handle table. Table values are multiples of 4, so none
    // can equal -1.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
BOOL SwitchToThread() {
    return sched_yield() == 0 ? TRUE : FALSE;
}

// ---- strings ----

namespace {

// Both accepted code pages are converted as UTF-8; the ANSI page has no separate conversion.
bool CodePageSupported(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR source, int sourceLength, LPWSTR destination,
                        int destinationLength) {
    if (!CodePageSupported(codePage) || source == nullptr || sourceLength < -1 || destinationLength < 0 ||
        (destination == nullptr && destinationLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is counted and converted too, so "abc" yields 4. With an explicit
    // length nothing is appended, and the caller must terminate the result.
    size_t length = sourceLength == -1 ? strlen(source) + 1 : static_cast<size_t>(sourceLength);
    std::u16string wide = plat::Utf8ToUtf16(std::string_view(source, length));
    if (wide.size() > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A destination length of 0 asks for the needed size in UTF-16 units. A buffer that is too
    // small gets nothing written, not a shortened string.
    if (destinationLength == 0) {
        return static_cast<int>(wide.size());
    }
    if (wide.size() > static_cast<size_t>(destinationLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(destination, wide.data(), wide.size() * sizeof(WCHAR));
    return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR source, int sourceLength, LPSTR destination,
                        int destinationLength, LPCSTR, LPBOOL usedDefaultChar) {
    if (!CodePageSupported(codePage) || source == nullptr || sourceLength < -1 || destinationLength < 0 ||
        (destination == nullptr && destinationLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The source length counts UTF-16 units, while the result and the destination length count
    // bytes: u"é" with -1 is 2 units and gives 3 bytes.
    size_t length =
        sourceLength == -1 ? std::u16string_view(source).size() + 1 : static_cast<size_t>(sourceLength);
    std::string narrow = plat::Utf16ToUtf8(std::u16string_view(source, length));
    // UTF-8 can represent every Unicode character, so no default character is substituted. This is
    // filled in before the size checks, so size queries receive it as well.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = FALSE;
    }
    if (narrow.size() > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (destinationLength == 0) {
        return static_cast<int>(narrow.size());
    }
    if (narrow.size() > static_cast<size_t>(destinationLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(destination, narrow.data(), narrow.size());
    return static_cast<int>(narrow.size());
}

namespace {
// Folds A to Z without consulting the locale. Bytes of 0x80 and above pass through unchanged, so
// accented letters compare case-sensitively.
int LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
}  // namespace

int _stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // The cast to unsigned char keeps bytes above 0x7F positive, so they sort after ASCII
        // whether or not plain char is signed.
        int ca = LowerAscii(static_cast<unsigned char>(*a));
        int cb = LowerAscii(static_cast<unsigned char>(*b));
        // Equal bytes end the loop only at the terminator. If one string is a prefix of the other,
        // its 0 differs from the other's byte and decides the order, so "ab" sorts before "abc".
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

// Unlike _stricmp this goes on past zero bytes, so both blocks must hold count readable bytes. A
// count of 0 compares equal.
int _memicmp(const void* a, const void* b, size_t count) {
    const unsigned char* pa = static_cast<const unsigned char*>(a);
    const unsigned char* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < count; ++i) {
        int ca = LowerAscii(pa[i]);
        int cb = LowerAscii(pb[i]);
        if (ca != cb) {
            return ca - cb;
        }
    }
    return 0;
}

// ---- debugger output, module path, environment ----

void OutputDebugStringW(LPCWSTR text) {
    WriteDebugLine(Narrow(text));
}
void OutputDebugStringA(LPCSTR text) {
    WriteDebugLine(text ? text : "");
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (module != nullptr || fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path;
    // An image path in the real environment takes precedence. getenv does not see values stored by
    // SetEnvironmentVariableW.
    if (const char* image = getenv(kEnvImagePath); image != nullptr && *image != '\0') {
        path = image;
    } else {
        char exe[PATH_MAX];
        // readlink does not terminate its result, so the string is built from the returned length.
        // "/usr/bin/agent" becomes "C:\Windows\System32\agent.exe"; if the link cannot be read,
        // the base name is "program".
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        std::string base = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("program");
        base = base.substr(base.find_last_of('/') + 1);
        path = "C:\\Windows\\System32\\" + base + ".exe";
    }
    std::u16string wide = Widen(path);
    // Must precede the truncation below, where size - 1 would wrap around for 0.
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equality counts as too small because the terminator needs a place: a path of 10 characters
    // needs a size of 11. A return value equal to size tells the caller that the path was cut.
    if (wide.size() >= size) {
        // Cut to the buffer with its terminator, as Windows does.
        memcpy(fileName, wide.data(), (size - 1) * sizeof(WCHAR));
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, wide.data(), wide.size() * sizeof(WCHAR));
    fileName[wide.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

namespace {

std::mutex g_envLock;
// An entry with no value marks a deleted variable, which is different from having no entry.
// g_envLock must be held while the map is used.
std::map<std::string, std::optional<std::string>>& EnvOverrides() {  // upper-case name -> value
    static auto* overrides = new std::map<std::string, std::optional<std::string>>;
    return *overrides;
}

// The first source that knows the name wins: overrides, then the process environment, then the
// built-in defaults. A deleted override ends the search with nothing, so it also hides a default
// such as WINDIR.
std::optional<std::string> LookupEnvironment(const std::string& name) {
    std::string upper = plat::ToUpperAscii(name);
    std::lock_guard<std::mutex> guard(g_envLock);
    auto it = EnvOverrides().find(upper);
    if (it != EnvOverrides().end()) {
        return it->second;
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = strchr(*entry, '=');
        if (eq != nullptr &&
            plat::EqualsIgnoreCase(std::string_view(*entry, static_cast<size_t>(eq - *entry)), name)) {
            return std::string(eq + 1);
        }
    }
    static const std::map<std::string, std::string> kDefaults = {
        {"PROGRAMDATA", "C:\\ProgramData"},
        {"ALLUSERSPROFILE", "C:\\ProgramData"},
        {"SYSTEMROOT", "C:\\Windows"},
        {"WINDIR", "C:\\Windows"},
        {"SYSTEMDRIVE", "C:"},
    };
    auto found = kDefaults.find(upper);
    if (found != kDefaults.end()) {
        return found->second;
    }
    return std::nullopt;
}

template <typename Char>
DWORD CopyOut(const std::basic_string<Char>& value, Char* buffer, DWORD size) {
    // Sizes are in characters. For "C:" a size of 2 copies nothing and returns 3, the room needed
    // with terminator; a size of 3 copies and returns 2. A result below size therefore means
    // success.
    if (buffer == nullptr || value.size() >= size) {
        return static_cast<DWORD>(value.size() + 1);
    }
    memcpy(buffer, value.data(), value.size() * sizeof(Char));
    buffer[value.size()] = 0;
    return static_cast<DWORD>(value.size());
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    std::optional<std::string> value = name ? LookupEnvironment(name) : std::nullopt;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return CopyOut(*value, buffer, size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::optional<std::string> value = name ? LookupEnvironment(Narrow(name)) : std::nullopt;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Widened before CopyOut so that the sizes it compares and returns are in UTF-16 units rather
    // than UTF-8 bytes.
    return CopyOut(Widen(*value), buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_envLock);
    // A null value stores the deletion mark instead of erasing the entry. Erasing would let the
    // variable from the process environment or the defaults show through again.
    EnvOverrides()[plat::ToUpperAscii(Narrow(name))] =
        value ? std::optional<std::string>(Narrow(value)) : std::nullopt;
    return TRUE;
}

void FatalAppExitW(UINT, LPCWSTR messageText) {
    WriteDebugLine("FatalAppExit: " + Narrow(messageText));
    // _exit ends the process at once, without atexit handlers or static destructors. The mask is
    // there because a Unix exit status carries 8 bits.
    _exit(static_cast<int>(STATUS_FATAL_APP_EXIT & 0xFF));
}

// ---- GUIDs, descriptors, local memory ----

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) {
        return E_INVALIDARG;
    }
    uint8_t bytes[16];
    // A short read counts as failure, so a GUID is never built from partly filled bytes.
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return E_FAIL;
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Bytes are combined with the highest first, so the printed GUID shows them in order. Byte 6
    // is the top of Data3: a random 0xAB was turned into 0x4B above, and the third group then
    // starts with 4.
    guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
    memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<unsigned> mode = ParseSddl(Narrow(text));
    if (!mode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller owns the result and releases it with LocalFree. It is registered before being
    // handed out, since DescriptorMode and LocalFree accept registered addresses alone.
    auto* made = new Descriptor{*mode};
    {
        std::lock_guard<std::mutex> guard(g_descriptorLock);
        LiveDescriptors().insert(made);
    }
    *descriptor = made;
    if (size != nullptr) {
        *size = sizeof(Descriptor);
    }
    return TRUE;
}

// Follows the Win32 convention: null means freed, and getting the pointer back means failure. It
// handles descriptors made by the conversion above and no other memory.
HLOCAL LocalFree(HLOCAL memory) {
    if (memory == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_descriptorLock);
    // The address leaves the set before the delete, all under one lock, so DescriptorMode cannot
    // reach a freed descriptor. An address that is not registered is returned untouched.
    if (LiveDescriptors().erase(memory) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    delete static_cast<Descriptor*>(memory);
    return nullptr;
}
