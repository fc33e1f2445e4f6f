// The unhandled-exception filter over fatal signals, and the minidump writer.
#include <cpuid.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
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

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    if (g_inFilter.exchange(1) != 0) {
        _exit(128 + sig);  // a fault inside the filter (or a second thread's) ends the process
    }
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter != nullptr) {
        static EXCEPTION_RECORD record;
        static CONTEXT ctx;
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
        ContextFromUcontext(uc, &ctx);
        memset(&record, 0, sizeof(record));
        record.ExceptionCode = ExceptionCode(sig, info);
        record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        record.ExceptionAddress = reinterpret_cast<PVOID>(ctx.Rip);
        // A signal that another process (or kill/raise) sent (si_code <= 0) faulted nowhere: its
        // siginfo holds the sender, not an address.
        if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && info->si_code > 0) {
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;  // write fault
            record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
        }
        EXCEPTION_POINTERS pointers = {&record, &ctx};
        LONG verdict = filter(&pointers);
        if (verdict == EXCEPTION_EXECUTE_HANDLER) {
            _exit(static_cast<int>(record.ExceptionCode & 0xFF));
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The signal behind an exception code of ExceptionCode(); 0 (no signal) for any other code.
DWORD SignalOfException(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return SIGSEGV;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return SIGILL;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
            return SIGFPE;
        case STATUS_STACK_BUFFER_OVERRUN:
            return SIGABRT;
        default:
            return 0;
    }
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

// A mapping of /proc/self/maps.
struct Mapping {
    uint64_t lo, hi, offset;
    std::string path;
};

std::vector<Mapping> ReadMappings() {
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, path;
        in >> range >> perms >> offset >> device >> inode;
        std::getline(in, path);
        size_t start = path.find_first_not_of(' ');
        path = start == std::string::npos ? std::string() : path.substr(start);
        size_t dash = range.find('-');
        if (dash == std::string::npos) {
            continue;
        }
        mappings.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                            std::stoull(range.substr(dash + 1), nullptr, 16),
                            std::stoull(offset, nullptr, 16), path});
    }
    return mappings;
}

struct Module {
    uint64_t base;
    uint64_t end;
    std::string path;
    std::vector<uint8_t> buildId;  // the ELF file's NT_GNU_BUILD_ID note, empty when it has none
};

// The GNU build ID of the ELF file `path` (from its PT_NOTE segments), or false when it is no
// 64-bit ELF file.
bool ReadBuildId(const std::string& path, std::vector<uint8_t>* id) {
    std::ifstream file(path, std::ios::binary);
    unsigned char ident[64];
    if (!file.read(reinterpret_cast<char*>(ident), sizeof(ident)) ||
        memcmp(ident,
               "\x7F"
               "ELF",
               4) != 0 ||
        ident[4] != 2 /* ELFCLASS64 */ || ident[5] != 1 /* little-endian */) {
        return false;
    }
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(ident[at] | ident[at + 1] << 8); };
    auto u64 = [](const unsigned char* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = v << 8 | p[i];
        }
        return v;
    };
    uint64_t phoff = u64(ident + 32);
    uint16_t phentsize = u16(54), phnum = u16(56);
    if (phentsize < 56 || phnum > 256) {
        return true;
    }
    for (uint16_t i = 0; i < phnum; ++i) {
        unsigned char ph[56];
        file.seekg(static_cast<std::streamoff>(phoff + uint64_t(i) * phentsize));
        if (!file.read(reinterpret_cast<char*>(ph), sizeof(ph))) {
            return true;
        }
        uint32_t type = ph[0] | ph[1] << 8 | ph[2] << 16 | uint32_t(ph[3]) << 24;
        if (type != 4 /* PT_NOTE */) {
            continue;
        }
        uint64_t offset = u64(ph + 8), size = u64(ph + 32);
        if (size > (1u << 16)) {
            continue;
        }
        std::vector<unsigned char> notes(size);
        file.seekg(static_cast<std::streamoff>(offset));
        if (!file.read(reinterpret_cast<char*>(notes.data()), static_cast<std::streamsize>(size))) {
            file.clear();
            continue;
        }
        auto u32 = [&](size_t at) {
            return uint32_t(notes[at]) | notes[at + 1] << 8 | notes[at + 2] << 16 |
                   uint32_t(notes[at + 3]) << 24;
        };
        for (size_t at = 0; at + 12 <= notes.size();) {
            uint32_t nameSize = u32(at), descSize = u32(at + 4), noteType = u32(at + 8);
            size_t name = at + 12;
            size_t desc = name + ((nameSize + 3u) & ~3u);
            size_t next = desc + ((descSize + 3u) & ~3u);
            if (nameSize > notes.size() || descSize > notes.size() || next > notes.size()) {
                break;
            }
            if (noteType == 3 /* NT_GNU_BUILD_ID */ && nameSize == 4 && memcmp(&notes[name], "GNU", 4) == 0) {
                id->assign(notes.begin() + static_cast<std::ptrdiff_t>(desc),
                           notes.begin() + static_cast<std::ptrdiff_t>(desc + descSize));
                return true;
            }
            at = next;
        }
    }
    return true;
}

// The ELF files mapped into the process, each from the start of its first mapping.
std::vector<Module> ReadModules(const std::vector<Mapping>& mappings) {
    std::vector<Module> modules;
    std::map<std::string, size_t> index;
    std::map<std::string, bool> elf;
    for (const Mapping& m : mappings) {
        if (m.path.empty() || m.path[0] != '/') {
            continue;
        }
        auto known = elf.find(m.path);
        std::vector<uint8_t> id;
        if (known == elf.end()) {
            known = elf.emplace(m.path, ReadBuildId(m.path, &id)).first;
        }
        if (!known->second) {
            continue;  // a mapped data file, not a module
        }
        auto it = index.find(m.path);
        if (it == index.end()) {
            index[m.path] = modules.size();
            modules.push_back({m.lo, m.hi, m.path, std::move(id)});
        } else {
            Module& module = modules[it->second];
            module.base = std::min(module.base, m.lo);
            module.end = std::max(module.end, m.hi);
        }
    }
    return modules;
}

MINIDUMP_SYSTEM_INFO SystemInfo(std::string* version) {
    MINIDUMP_SYSTEM_INFO info{};
    info.ProcessorArchitecture = 9;  // PROCESSOR_ARCHITECTURE_AMD64
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        info.Cpu.X86CpuInfo.VendorId[0] = b;
        info.Cpu.X86CpuInfo.VendorId[1] = d;
        info.Cpu.X86CpuInfo.VendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        info.Cpu.X86CpuInfo.VersionInformation = a;
        info.Cpu.X86CpuInfo.FeatureInformation = d;
        // The display family and model: the extended fields count for families 6 and 15.
        unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF, stepping = a & 0xF;
        if (family == 0xF) {
            family += (a >> 20) & 0xFF;
        }
        if (family == 0x6 || family >= 0xF) {
            model |= ((a >> 16) & 0xF) << 4;
        }
        info.ProcessorLevel = static_cast<USHORT>(family);
        info.ProcessorRevision = static_cast<USHORT>(model << 8 | stepping);
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        info.Cpu.X86CpuInfo.AMDExtendedCpuFeatures = d;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.NumberOfProcessors = static_cast<UCHAR>(cpus > 255 ? 255 : (cpus < 1 ? 1 : cpus));
    // The process runs as an ELF program on Linux, and its modules are ELF files: the platform is
    // the one minidumps of Linux processes name (0x8201), with the kernel's release as the version,
    // so that a debugger takes the modules' paths and symbols as they are. (A Windows platform
    // made debuggers read the paths as Windows paths and find no module.)
    info.ProductType = 1;  // VER_NT_WORKSTATION
    info.PlatformId = 0x8201;
    struct utsname name {};
    if (uname(&name) == 0) {
        unsigned major = 0, minor = 0, build = 0;
        (void)sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
        info.MajorVersion = major;
        info.MinorVersion = minor;
        info.BuildNumber = build;
        if (version != nullptr) {
            *version = std::string("Linux ") + name.release + " " + name.version + " " + name.machine;
        }
    }
    return info;
}

// The process's identity and times: its ID, its start (seconds since 1970) and the processor time
// it has used in user and in kernel mode (seconds).
MINIDUMP_MISC_INFO MiscInfo() {
    MINIDUMP_MISC_INFO info{};
    info.SizeOfInfo = sizeof(info);
    info.Flags1 = MINIDUMP_MISC1_PROCESS_ID;
    info.ProcessId = static_cast<ULONG>(getpid());
    long ticks = sysconf(_SC_CLK_TCK);
    uint64_t bootTime = 0;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("btime ", 0) == 0) {
            bootTime = std::stoull(line.substr(6));
        }
    }
    std::ifstream self("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the command name may hold spaces
    if (ticks > 0 && bootTime != 0 && close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) {
            f.push_back(field);
        }
        // Fields from the state on (the 3rd of the file): utime is the 14th, stime the 15th and
        // starttime the 22nd of the file.
        if (f.size() > 19) {
            info.ProcessUserTime = static_cast<ULONG>(std::stoull(f[11]) / ticks);
            info.ProcessKernelTime = static_cast<ULONG>(std::stoull(f[12]) / ticks);
            info.ProcessCreateTime = static_cast<ULONG>(bootTime + std::stoull(f[19]) / ticks);
            info.Flags1 |= MINIDUMP_MISC1_PROCESS_TIMES;
        }
    }
    return info;
}

// The stack of a thread from `sp` (less the red zone) to the top of the mapping that holds it, at
// most 1 MiB, read by the kernel so that unmapped pages end the copy instead of faulting.
std::vector<uint8_t> ReadStack(const std::vector<Mapping>& mappings, uint64_t sp, uint64_t* start) {
    std::vector<uint8_t> bytes;
    uint64_t from = sp >= 128 ? sp - 128 : sp;
    for (const Mapping& m : mappings) {
        if (sp < m.lo || sp >= m.hi) {
            continue;
        }
        from = std::max(from, m.lo);
        uint64_t to = std::min<uint64_t>(m.hi, from + (1u << 20));
        bytes.resize(to - from);
        struct iovec local = {bytes.data(), bytes.size()};
        struct iovec remote = {reinterpret_cast<void*>(from), bytes.size()};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        *start = from;
        break;
    }
    return bytes;
}

// ---- the other threads' registers ----
// The writer signals every other thread of the process; each one's handler copies the registers
// it was interrupted with and waits there, so that its stack holds still while the writer copies
// it, until the writer releases it. A thread that does not answer in time (it blocks the signal)
// is listed without registers; one that ended meanwhile is left out.

constexpr size_t kMaxThreads = 1024;

struct ThreadSlot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{0};  // 0 signalled, 1 registers copied, 2 left the handler, -1 gone
    ucontext_t context;
};

// One capture at a time (dumps are written one after the other), never freed: a handler that runs
// late, after its writer gave up on it, still finds valid slots.
struct Capture {
    ThreadSlot slots[kMaxThreads];
    std::atomic<size_t> count{0};
    std::atomic<bool> release{false};
};

Capture& TheCapture() {
    static Capture* capture = new Capture;
    return *capture;
}

int CaptureSignal() {
    return SIGRTMIN + 7;
}

void OnCaptureSignal(int, siginfo_t*, void* context) {
    int saved = errno;
    Capture& capture = TheCapture();
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    size_t count = capture.count.load();
    for (size_t i = 0; i < count && i < kMaxThreads; ++i) {
        ThreadSlot& slot = capture.slots[i];
        int waiting = 0;
        if (slot.tid.load() == self && slot.state.compare_exchange_strong(waiting, 3)) {
            memcpy(&slot.context, context, sizeof(ucontext_t));
            slot.state.store(1);
            while (!capture.release.load()) {
                sched_yield();
            }
            slot.state.store(2);
            break;
        }
    }
    errno = saved;
}

std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(static_cast<pid_t>(atoi(entry->d_name)));
            }
        }
        closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool WaitFor(const std::function<bool()>& done, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        sched_yield();
    }
    return true;
}

// The calling thread's registers now and its stack from there, read in the same frame: what lies
// above that frame's stack pointer stays as it was until the function returns, while a copy taken
// later would hold the frames of later calls under the registers' return addresses.
__attribute__((noinline)) void CaptureOwnThread(const std::vector<Mapping>& mappings, CONTEXT* context,
                                                std::vector<uint8_t>* stack, uint64_t* start) {
    ucontext_t uc;
    getcontext(&uc);
    ContextFromUcontext(&uc, context);
    *stack = ReadStack(mappings, context->Rsp, start);
}

}  // namespace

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
    int fd = WritableFileDescriptor(file);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    static std::mutex writing;
    std::lock_guard<std::mutex> oneAtATime(writing);
    static std::once_flag handlerOnce;
    std::call_once(handlerOnce, [] {
        struct sigaction action {};
        action.sa_sigaction = OnCaptureSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        (void)sigaction(CaptureSignal(), &action, nullptr);
    });

    CONTEXT ownContext;
    const CONTEXT* exceptionContext = nullptr;
    const DWORD self = GetCurrentThreadId();
    DWORD exceptionThread = self;
    const EXCEPTION_RECORD* record = nullptr;
    if (exceptionParam != nullptr && exceptionParam->ExceptionPointers != nullptr &&
        exceptionParam->ExceptionPointers->ContextRecord != nullptr) {
        exceptionContext = exceptionParam->ExceptionPointers->ContextRecord;
        record = exceptionParam->ExceptionPointers->ExceptionRecord;
        exceptionThread = exceptionParam->ThreadId;
    }
    std::vector<uint8_t> ownStack;
    uint64_t ownStackStart = 0;
    CaptureOwnThread(ReadMappings(), &ownContext, &ownStack, &ownStackStart);

    // Stop every other thread in its signal handler, registers copied.
    Capture& capture = TheCapture();
    capture.release.store(false);
    capture.count.store(0);
    std::vector<pid_t> tids = ThreadIds();
    size_t others = 0;
    for (pid_t tid : tids) {
        if (static_cast<DWORD>(tid) != self && others < kMaxThreads) {
            capture.slots[others].state.store(0);
            capture.slots[others].tid.store(tid);
            ++others;
        }
    }
    capture.count.store(others);
    for (size_t i = 0; i < others; ++i) {
        if (syscall(SYS_tgkill, getpid(), capture.slots[i].tid.load(), CaptureSignal()) != 0) {
            capture.slots[i].state.store(-1);  // it has ended meanwhile
        }
    }
    (void)WaitFor(
        [&] {
            for (size_t i = 0; i < others; ++i) {
                int state = capture.slots[i].state.load();
                if (state == 0 || state == 3) {
                    return false;
                }
            }
            return true;
        },
        500);

    struct ThreadEntry {
        DWORD id;
        CONTEXT context;
        bool hasContext;
        bool ownStack = false;  // the calling thread's, taken with its registers
    };
    std::vector<ThreadEntry> threads;
    threads.push_back({self, ownContext, true, true});
    for (size_t i = 0; i < others; ++i) {
        ThreadEntry entry{static_cast<DWORD>(capture.slots[i].tid.load()), {}, false};
        int state = capture.slots[i].state.load();
        if (state == -1) {
            continue;
        }
        // A thread that never answered and no longer exists ended while the dump was written: it is
        // not one of the process's threads any more (and has no stack to show).
        if (state != 1 && syscall(SYS_tgkill, getpid(), entry.id, 0) != 0 && errno == ESRCH) {
            continue;
        }
        if (state == 1) {
            ContextFromUcontext(&capture.slots[i].context, &entry.context);
            entry.hasContext = true;
        }
        threads.push_back(entry);
    }
    for (ThreadEntry& t : threads) {
        if (exceptionContext != nullptr && t.id == exceptionThread) {
            t.context = *exceptionContext;  // where it faulted, not where it handles the fault
            t.hasContext = true;
            t.ownStack = false;  // the faulting frames lie above the handler's, unchanged
        }
    }
    if (exceptionContext != nullptr &&
        std::none_of(threads.begin(), threads.end(),
                     [&](const ThreadEntry& t) { return t.id == exceptionThread; })) {
        threads.push_back({exceptionThread, *exceptionContext, true});
    }

    const std::vector<Mapping> mappings = ReadMappings();  // with the stacks of threads started meanwhile
    const int streamCount = record ? 6 : 5;
    DumpBuilder dump;
    MINIDUMP_HEADER header{};
    dump.Add(header);
    ULONG directoryRva = dump.Rva();
    std::vector<MINIDUMP_DIRECTORY> directory;
    for (int i = 0; i < streamCount; ++i) {
        dump.Add(MINIDUMP_DIRECTORY{});
    }

    // System information.
    std::string version;
    MINIDUMP_SYSTEM_INFO system = SystemInfo(&version);
    ULONG systemRva = dump.Add(system);
    system.CSDVersionRva = dump.AddString(Widen(version));
    dump.Put(systemRva, system);
    directory.push_back({SystemInfoStream, {sizeof(MINIDUMP_SYSTEM_INFO), systemRva}});

    MINIDUMP_MISC_INFO misc = MiscInfo();
    ULONG miscRva = dump.Add(misc);
    directory.push_back({MiscInfoStream, {sizeof(misc), miscRva}});

    // Each thread's context and stack (copied while the other threads wait in their handlers).
    std::vector<MINIDUMP_THREAD> entries;
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR> memory;
    MINIDUMP_LOCATION_DESCRIPTOR exceptionContextLocation{};
    for (const ThreadEntry& t : threads) {
        MINIDUMP_THREAD thread{};
        thread.ThreadId = t.id;
        thread.PriorityClass = 0x20;  // NORMAL_PRIORITY_CLASS
        dump.Align(16);
        thread.ThreadContext = {sizeof(CONTEXT), dump.Add(t.context)};
        if (exceptionContext != nullptr && t.id == exceptionThread) {
            exceptionContextLocation = thread.ThreadContext;
        }
        uint64_t start = 0;
        std::vector<uint8_t> stack;
        if (t.ownStack) {
            stack = ownStack;
            start = ownStackStart;
        } else if (t.hasContext) {
            stack = ReadStack(mappings, t.context.Rsp, &start);
        }
        thread.Stack = {start, {static_cast<ULONG>(stack.size()), dump.AddBytes(stack.data(), stack.size())}};
        if (!stack.empty()) {
            memory.push_back(thread.Stack);
        }
        entries.push_back(thread);
    }
    capture.release.store(true);
    (void)WaitFor(
        [&] {
            for (size_t i = 0; i < others; ++i) {
                int state = capture.slots[i].state.load();
                if (state == 1 || state == 3) {
                    return false;
                }
            }
            return true;
        },
        500);
    capture.count.store(0);  // a handler that comes only now has nothing to do

    if (record) {
        MINIDUMP_EXCEPTION_STREAM exception{};
        exception.ThreadId = exceptionThread;
        // Debuggers read the code of a Linux process's dump as the number of the signal that
        // stopped it (a Windows status there stalls them); each status the filter reports comes
        // from one signal.
        exception.ExceptionRecord.ExceptionCode = SignalOfException(record->ExceptionCode);
        exception.ExceptionRecord.ExceptionFlags = record->ExceptionFlags;
        exception.ExceptionRecord.ExceptionAddress = reinterpret_cast<ULONG64>(record->ExceptionAddress);
        exception.ExceptionRecord.NumberParameters =
            std::min<DWORD>(record->NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
        for (DWORD i = 0; i < exception.ExceptionRecord.NumberParameters; ++i) {
            exception.ExceptionRecord.ExceptionInformation[i] = record->ExceptionInformation[i];
        }
        exception.ThreadContext = exceptionContextLocation;
        ULONG rva = dump.Add(exception);
        directory.push_back({ExceptionStream, {sizeof(exception), rva}});
    }

    ULONG threadListRva = dump.Add(static_cast<ULONG>(entries.size()));
    for (const MINIDUMP_THREAD& thread : entries) {
        dump.Add(thread);
    }
    directory.push_back(
        {ThreadListStream,
         {static_cast<ULONG>(sizeof(ULONG) + entries.size() * sizeof(MINIDUMP_THREAD)), threadListRva}});

    ULONG memoryListRva = dump.Add(static_cast<ULONG>(memory.size()));
    for (const MINIDUMP_MEMORY_DESCRIPTOR& range : memory) {
        dump.Add(range);
    }
    directory.push_back(
        {MemoryListStream,
         {static_cast<ULONG>(sizeof(ULONG) + memory.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR)),
          memoryListRva}});

    std::vector<Module> modules = ReadModules(mappings);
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
    for (size_t i = 0; i < modules.size(); ++i) {
        MINIDUMP_MODULE entry;
        memcpy(&entry, dump.Bytes().data() + moduleRvas[i], sizeof(entry));
        entry.ModuleNameRva = dump.AddString(Widen(modules[i].path));
        if (!modules[i].buildId.empty()) {
            // The CodeView record of an ELF module: "BpEL" and the build ID.
            dump.Align(4);
            ULONG cv = dump.Add(ULONG{0x4270454Cu});
            dump.AddBytes(modules[i].buildId.data(), modules[i].buildId.size());
            entry.CvRecord = {static_cast<ULONG>(4 + modules[i].buildId.size()), cv};
        }
        dump.Put(moduleRvas[i], entry);
    }

    header.Signature = MINIDUMP_SIGNATURE;
    header.Version = MINIDUMP_VERSION;
    header.NumberOfStreams = static_cast<ULONG>(directory.size());
    header.StreamDirectoryRva = directoryRva;
    header.TimeDateStamp = static_cast<ULONG>(time(nullptr));
    header.Flags = dumpType;
    dump.Put(0, header);
    for (size_t i = 0; i < directory.size(); ++i) {
        dump.Put(static_cast<ULONG>(directoryRva + i * sizeof(MINIDUMP_DIRECTORY)), directory[i]);
    }

    const std::vector<uint8_t>& bytes = dump.Bytes();
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
