// The unhandled-exception filter over fatal signals, and the minidump writer.
#include <cpuid.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "dbghelp.h"
#include "internal.h"

namespace plat::um {
namespace {

// Turns a fatal POSIX signal into a Windows-style exception and writes Windows minidumps of the
// running process. SetUnhandledExceptionFilter stores the caller's filter and, on its first call,
// installs one handler for the listed signals. On a fault that handler translates the signal and
// saved registers into an exception record and context, passes both to the filter, and acts on its
// verdict. MiniDumpWriteDump can be given those same pointers, or captures the caller's own
// registers; it builds the dump in memory and hands it to WriteFile. Both paths share the register
// translation.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<int> g_inFilter{0};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Zeroes the context first, so a field not copied below reads as zero. Both the signal handler and
// CaptureContext depend on this to fill a whole CONTEXT.
void ContextFromUcontext(const ucontext_t* uc, CONTEXT* ctx) {
    memset(ctx, 0, sizeof(*ctx));
    const greg_t* g = uc->uc_mcontext.gregs;
    ctx->ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    ctx->Rax = g[REG_RAX];
    ctx->Rcx = g[REG_RCX];
    ctx->Rdx = g[REG_RDX];
    ctx->Rbx = g[REG_RBX];
    ctx->Rsp = g[REG_RSP];
    ctx->Rbp = g[REG_RBP];
    ctx->Rsi = g[REG_RSI];
    ctx->Rdi = g[REG_RDI];
    ctx->R8 = g[REG_R8];
    ctx->R9 = g[REG_R9];
    ctx->R10 = g[REG_R10];
    ctx->R11 = g[REG_R11];
    ctx->R12 = g[REG_R12];
    ctx->R13 = g[REG_R13];
    ctx->R14 = g[REG_R14];
    ctx->R15 = g[REG_R15];
    ctx->Rip = g[REG_RIP];
    ctx->EFlags = static_cast<DWORD>(g[REG_EFL]);
    // One 64-bit slot packs the segment registers 16 bits apiece: cs lowest, then gs, then fs. A
    // value of 0x002B000000000033 gives SegCs 0x33 and zero for SegGs and SegFs.
    uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    ctx->SegCs = static_cast<WORD>(csgsfs);
    ctx->SegGs = static_cast<WORD>(csgsfs >> 16);
    ctx->SegFs = static_cast<WORD>(csgsfs >> 32);
    // The pointer may be null when no floating-point state was saved; that area then stays zero.
    // The block copy works only because both sides use the FXSAVE layout, and the assertion checks
    // that their sizes agree. MxCsr has a second home in CONTEXT, so it is copied out as well.
    if (uc->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(XMM_SAVE_AREA32), "FXSAVE layout");
        memcpy(&ctx->FltSave, uc->uc_mcontext.fpregs, sizeof(XMM_SAVE_AREA32));
        ctx->MxCsr = ctx->FltSave.MxCsr;
    }
}

// SIGBUS is reported as an access violation too, so the handler also fills in the fault address
// for it. SIGFPE is split by si_code: only integer division by zero has its own code here, and
// other causes become an invalid floating-point operation.
DWORD ExceptionCode(int sig, const siginfo_t* info) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
            return EXCEPTION_ACCESS_VIOLATION;
        case SIGILL:
            return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            return info->si_code == FPE_INTDIV ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                               : EXCEPTION_FLT_INVALID_OPERATION;
        default:
            return STATUS_STACK_BUFFER_OVERRUN;  // abort: a fail-fast end of the process
    }
}

// Runs on the faulting thread. With no filter set, or with a verdict other than
// EXCEPTION_EXECUTE_HANDLER, it falls through to the default action at the end, so the process
// still dies from the original signal.
void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    // The flag is never cleared, so the filter is entered at most once per process. A second entry
    // leaves at once with the shell's convention for signals: SIGSEGV, number 11, gives exit
    // status 139.
    if (g_inFilter.exchange(1) != 0) {
        _exit(128 + sig);  // a fault inside the filter (or a second thread's) ends the process
    }
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter != nullptr) {
        // Static storage keeps these structures off the 64 KiB signal stack. Sharing them is
        // possible because g_inFilter lets a single entry get this far.
        static EXCEPTION_RECORD record;
        static CONTEXT ctx;
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
        ContextFromUcontext(uc, &ctx);
        memset(&record, 0, sizeof(record));
        record.ExceptionCode = ExceptionCode(sig, info);
        record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        record.ExceptionAddress = reinterpret_cast<PVOID>(ctx.Rip);
        if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
            record.NumberParameters = 2;
            // Bit 1 of the x86 page-fault error code marks a write. An error code of 6 (user mode,
            // write) gives 1, and 4 (user mode, read) gives 0.
            record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;  // write fault
            record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
        }
        EXCEPTION_POINTERS pointers = {&record, &ctx};
        LONG verdict = filter(&pointers);
        if (verdict == EXCEPTION_EXECUTE_HANDLER) {
            // Only the low byte of an exit status reaches the parent. An access violation,
            // 0xC0000005 on Windows, therefore ends the process with status 5.
            _exit(static_cast<int>(record.ExceptionCode & 0xFF));
        }
    }
    // The default action must be restored before raising, or the raise would come straight back
    // into this handler. Since SA_NODEFER leaves the signal unblocked, it takes effect during the
    // raise.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace
}  // namespace plat::um

using namespace plat::um;

// Returns the filter that was set before, or null if there was none. Handlers are installed once
// and stay installed: passing null later only empties g_filter, and OnFatalSignal then goes
// directly to the default action.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    static std::once_flag once;
    std::call_once(once, [] {
        // An alternate stack for the thread that installs the filter, so that a stack overflow there
        // still reaches it.
        static char* altStack = new char[64 * 1024];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = 64 * 1024;
        (void)sigaltstack(&ss, nullptr);
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        // SA_NODEFER lets a fault inside the filter re-enter OnFatalSignal, where g_inFilter ends
        // the process; with the signal blocked, that branch would not be reached for the same
        // signal. SA_ONSTACK selects the alternate stack, and SA_SIGINFO supplies the siginfo and
        // register arguments.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int sig : kSignals) {
            (void)sigaction(sig, &action, nullptr);
        }
    });
    return g_filter.exchange(filter);
}

namespace {

// Grows the dump as one byte vector and names places in it by offset (RVA) from the start. Offsets
// stay valid while the vector grows, whereas a pointer into it may dangle after the next Add.
// Structures whose content depends on later data are added first and overwritten with Put.
class DumpBuilder {
  public:
    ULONG Rva() const { return static_cast<ULONG>(m_bytes.size()); }
    template <typename T>
    ULONG Add(const T& value) {
        ULONG rva = Rva();
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
        m_bytes.insert(m_bytes.end(), p, p + sizeof(T));
        return rva;
    }
    ULONG AddBytes(const void* data, size_t size) {
        ULONG rva = Rva();
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return rva;
    }
    // Writes a byte length without the terminator, then the UTF-16 text, then a zero unit. For
    // u"ab" that is a length of 4, four bytes of text and two of terminator, ten bytes in all.
    ULONG AddString(const std::u16string& text) {
        ULONG rva = Rva();
        ULONG length = static_cast<ULONG>(text.size() * sizeof(WCHAR));
        Add(length);
        AddBytes(text.data(), length);
        WCHAR nul = 0;
        Add(nul);
        return rva;
    }
    void Align(size_t alignment) {
        while (m_bytes.size() % alignment) {
            m_bytes.push_back(0);
        }
    }
    template <typename T>
    void Put(ULONG rva, const T& value) {
        memcpy(m_bytes.data() + rva, &value, sizeof(T));
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

  private:
    std::vector<uint8_t> m_bytes;
};

struct Module {
    uint64_t base;
    uint64_t end;
    std::string path;
};

std::vector<Module> ReadModules() {
    std::vector<Module> modules;
    std::map<std::string, size_t> index;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, path;
        in >> range >> perms >> offset >> device >> inode;
        // Takes the rest of the line rather than one word, because a path may contain spaces; the
        // column padding before it is stripped next.
        std::getline(in, path);
        size_t start = path.find_first_not_of(' ');
        path = start == std::string::npos ? std::string() : path.substr(start);
        // Skips anonymous memory, which has no path, and special regions such as [heap] or
        // [stack].
        if (path.empty() || path[0] != '/') {
            continue;
        }
        size_t dash = range.find('-');
        uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        auto it = index.find(path);
        if (it == index.end()) {
            index[path] = modules.size();
            modules.push_back({lo, hi, path});
        } else {
            Module& m = modules[it->second];
            m.base = std::min(m.base, lo);
            m.end = std::max(m.end, hi);
        }
    }
    return modules;
}

MINIDUMP_SYSTEM_INFO SystemInfo() {
    MINIDUMP_SYSTEM_INFO info{};
    info.ProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, so the indexes do not
        // follow the register letters.
        info.Cpu.X86CpuInfo.VendorId[0] = b;
        info.Cpu.X86CpuInfo.VendorId[1] = d;
        info.Cpu.X86CpuInfo.VendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        info.Cpu.X86CpuInfo.VersionInformation = a;
        info.Cpu.X86CpuInfo.FeatureInformation = d;
        // Level is the family field, and revision puts the model in the high byte and the stepping
        // in the low one. An EAX of 0x000906EA gives level 6 and revision 0x0E0A.
        info.ProcessorLevel = static_cast<USHORT>((a >> 8) & 0xF);
        info.ProcessorRevision = static_cast<USHORT>(((a >> 4) & 0xF) << 8 | (a & 0xF));
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        info.Cpu.X86CpuInfo.AMDExtendedCpuFeatures = d;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte wide: 300 processors are stored as 255, and a failed sysconf, which
    // returns -1, as 1.
    info.NumberOfProcessors = static_cast<UCHAR>(cpus > 255 ? 255 : (cpus < 1 ? 1 : cpus));
    info.ProductType = 1;  // VER_NT_WORKSTATION
    info.MajorVersion = 10;
    info.MinorVersion = 0;
    info.BuildNumber = 19045;
    info.PlatformId = 2;  // VER_PLATFORM_WIN32_NT
    return info;
}

// The stack of the calling thread from `sp` (less the red zone) to its top, at most 1 MiB, read by the
// kernel so that unmapped pages end the copy instead of faulting.
std::vector<uint8_t> ReadStack(uint64_t sp, uint64_t* start) {
    std::vector<uint8_t> bytes;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bytes;
    }
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    uint64_t lo = reinterpret_cast<uint64_t>(low);
    uint64_t hi = lo + size;
    // Starts 128 bytes below sp, since x86-64 leaf functions may keep live data in that red zone.
    // An address outside this thread's stack, for instance on an alternate signal stack, yields an
    // empty result and leaves *start untouched.
    uint64_t from = sp >= 128 ? sp - 128 : sp;
    if (from < lo || from >= hi) {
        return bytes;
    }
    uint64_t to = std::min<uint64_t>(hi, from + (1u << 20));
    bytes.resize(to - from);
    struct iovec local = {bytes.data(), bytes.size()};
    struct iovec remote = {reinterpret_cast<void*>(from), bytes.size()};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // Trims the buffer to what the kernel copied; a failed read leaves it empty.
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    *start = from;
    return bytes;
}

// The calling thread's registers now; kept out of line so that getcontext's return does not clobber
// the caller's variables.
__attribute__((noinline)) void CaptureContext(CONTEXT* context) {
    ucontext_t uc;
    getcontext(&uc);
    ContextFromUcontext(&uc, context);
}

}  // namespace

// Supports just one form: a normal dump of the current process, with no user streams or callback.
// The whole image is assembled in memory before anything is written to the file.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                       PMINIDUMP_CALLBACK_INFORMATION callback) {
    if ((process != GetCurrentProcess() && processId != GetCurrentProcessId()) ||
        processId != GetCurrentProcessId() || dumpType != MiniDumpNormal || userStreams != nullptr ||
        callback != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Checks the handle before any work is done. The descriptor itself is not used further, since
    // the output goes through WriteFile.
    int fd = WritableFileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    CONTEXT context;
    DWORD threadId = GetCurrentThreadId();
    const EXCEPTION_RECORD* record = nullptr;
    if (exceptionParam != nullptr && exceptionParam->ExceptionPointers != nullptr &&
        exceptionParam->ExceptionPointers->ContextRecord != nullptr) {
        context = *exceptionParam->ExceptionPointers->ContextRecord;
        record = exceptionParam->ExceptionPointers->ExceptionRecord;
        threadId = exceptionParam->ThreadId;
    } else {
        CaptureContext(&context);
    }
    // ReadStack looks up the stack of the thread it runs on, so a dump for another thread carries
    // registers but no stack memory.
    bool ownThread = threadId == GetCurrentThreadId();

    // Must equal the number of directory entries pushed below. That many slots are reserved right
    // behind the header, and an extra entry would overwrite the system information that follows
    // them.
    const int streamCount = record ? 5 : 4;
    DumpBuilder dump;
    MINIDUMP_HEADER header{};
    dump.Add(header);
    ULONG directoryRva = dump.Rva();
    std::vector<MINIDUMP_DIRECTORY> directory;
    for (int i = 0; i < streamCount; ++i) {
        dump.Add(MINIDUMP_DIRECTORY{});
    }

    // System information.
    MINIDUMP_SYSTEM_INFO system = SystemInfo();
    ULONG systemRva = dump.Add(system);
    // The string's offset is known only once it has been appended, so the structure is added first
    // and patched afterwards.
    system.CSDVersionRva = dump.AddString(u"");
    dump.Put(systemRva, system);
    directory.push_back({SystemInfoStream, {sizeof(MINIDUMP_SYSTEM_INFO), systemRva}});

    // The thread's context, shared by the exception stream and the thread list.
    dump.Align(16);
    ULONG contextRva = dump.Add(context);
    MINIDUMP_LOCATION_DESCRIPTOR contextLocation = {sizeof(CONTEXT), contextRva};

    if (record) {
        MINIDUMP_EXCEPTION_STREAM exception{};
        exception.ThreadId = threadId;
        exception.ExceptionRecord.ExceptionCode = record->ExceptionCode;
        exception.ExceptionRecord.ExceptionFlags = record->ExceptionFlags;
        exception.ExceptionRecord.ExceptionAddress = reinterpret_cast<ULONG64>(record->ExceptionAddress);
        // The clamp keeps the loop below inside the fixed parameter array, whatever count the
        // caller's record holds.
        exception.ExceptionRecord.NumberParameters =
            std::min<DWORD>(record->NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
        for (DWORD i = 0; i < exception.ExceptionRecord.NumberParameters; ++i) {
            exception.ExceptionRecord.ExceptionInformation[i] = record->ExceptionInformation[i];
        }
        exception.ThreadContext = contextLocation;
        ULONG rva = dump.Add(exception);
        directory.push_back({ExceptionStream, {sizeof(exception), rva}});
    }

    // The stack memory of the thread (only the calling thread's own stack can be read here).
    uint64_t stackStart = 0;
    std::vector<uint8_t> stack = ownThread ? ReadStack(context.Rsp, &stackStart) : std::vector<uint8_t>();
    ULONG stackRva = dump.AddBytes(stack.data(), stack.size());
    // The stack bytes are stored once; the thread list and the memory list both point to them
    // through this descriptor.
    MINIDUMP_MEMORY_DESCRIPTOR stackMemory = {stackStart, {static_cast<ULONG>(stack.size()), stackRva}};

    // A list stream is a count followed directly by its entries, so nothing may be added or
    // aligned between the two.
    ULONG threadListRva = dump.Add(ULONG{1});
    MINIDUMP_THREAD thread{};
    thread.ThreadId = threadId;
    thread.PriorityClass = 0x20;  // NORMAL_PRIORITY_CLASS
    thread.Stack = stackMemory;
    thread.ThreadContext = contextLocation;
    dump.Add(thread);
    directory.push_back({ThreadListStream, {sizeof(ULONG) + sizeof(MINIDUMP_THREAD), threadListRva}});

    ULONG memoryListRva = dump.Add(ULONG{stack.empty() ? 0u : 1u});
    if (!stack.empty()) {
        dump.Add(stackMemory);
    }
    directory.push_back(
        {MemoryListStream,
         {static_cast<ULONG>(sizeof(ULONG) + (stack.empty() ? 0 : sizeof(stackMemory))), memoryListRva}});

    std::vector<Module> modules = ReadModules();
    ULONG moduleListRva = dump.Add(static_cast<ULONG>(modules.size()));
    std::vector<ULONG> moduleRvas;
    for (const Module& m : modules) {
        MINIDUMP_MODULE entry{};
        entry.BaseOfImage = m.base;
        entry.SizeOfImage = static_cast<ULONG>(std::min<uint64_t>(m.end - m.base, 0xFFFFFFFFu));
        moduleRvas.push_back(dump.Add(entry));
    }
    directory.push_back(
        {ModuleListStream,
         {static_cast<ULONG>(sizeof(ULONG) + modules.size() * sizeof(MINIDUMP_MODULE)), moduleListRva}});
    // Names go in after the last entry because the module entries must stay contiguous. Each entry
    // is read back, given its name's offset and stored again; Bytes() is asked afresh on every
    // pass, as AddString may have moved the buffer.
    for (size_t i = 0; i < modules.size(); ++i) {
        MINIDUMP_MODULE entry;
        memcpy(&entry, dump.Bytes().data() + moduleRvas[i], sizeof(entry));
        entry.ModuleNameRva = dump.AddString(Widen(modules[i].path));
        dump.Put(moduleRvas[i], entry);
    }

    header.Signature = MINIDUMP_SIGNATURE;
    header.Version = MINIDUMP_VERSION;
    header.NumberOfStreams = static_cast<ULONG>(directory.size());
    header.StreamDirectoryRva = directoryRva;
    header.TimeDateStamp = static_cast<ULONG>(time(nullptr));
    header.Flags = dumpType;
    // Replaces the zeroed header added at the start, now that the stream count is known. The
    // directory slots are filled the same way, entry i at directoryRva plus i entry sizes.
    dump.Put(0, header);
    for (size_t i = 0; i < directory.size(); ++i) {
        dump.Put(static_cast<ULONG>(directoryRva + i * sizeof(MINIDUMP_DIRECTORY)), directory[i]);
    }

    const std::vector<uint8_t>& bytes = dump.Bytes();
    DWORD written = 0;
    // A short write counts as a failure, and the specific error set by WriteFile is replaced by
    // ERROR_WRITE_FAULT.
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
