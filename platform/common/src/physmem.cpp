/*
 * Hands out physical ranges that are only numbers, backs each with host heap memory, and
 * translates between the two through a pair of maps. Allocate and Free change the maps under an
 * exclusive lock, while lookups and DMA copies share it, so copies may run side by side but never
 * while a block is being removed. A refused DMA first lets go of that lock, then goes to
 * ReportFault, which checks the history of freed ranges, stores the fault under a second lock and
 * calls the observer with no lock held.
 */
#include "plat/physmem.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "plat/trace.h"

namespace plat::phys {
namespace {

// RAM starts at 1 MiB (nothing lives at physical 0) and reaches to 1 TiB.
constexpr uint64_t kRamBase = 0x100000;
constexpr uint64_t kRamEnd = 0x10000000000ULL;
// Bounds the history: a fault on a range freed more than 4096 frees ago is reported without the
// freed mark.
constexpr size_t kFreedHistory = 4096;

struct Range {
    uint64_t phys;
    size_t size;
};

// byPhys and byVirt describe the same set of blocks and must change together under the exclusive
// lock; Free and PhysicalOf rely on finding a partner entry.
struct Memory {
    std::shared_mutex lock;
    std::map<uint64_t, Block> byPhys;      // key: phys
    std::map<uintptr_t, uint64_t> byVirt;  // key: virt -> phys
    std::deque<Range> freed;
    size_t liveBytes = 0;

    // Guards the fault list and the observer, apart from the memory lock, so reading faults does
    // not hold up DMA.
    std::mutex faultLock;
    std::vector<Fault> faults;
    std::function<void(const Fault&)> observer;

    // Blocks do not overlap, so only the last one starting at or below phys can hold it. The
    // caller must hold the lock for as long as it uses the pointer. With a block at 0x100000 of
    // size 0x1800, 0x1017ff is found and 0x101800 is not, although both lie in the same page.
    const Block* Containing(uint64_t phys) const {
        auto it = byPhys.upper_bound(phys);
        if (it == byPhys.begin()) {
            return nullptr;
        }
        --it;
        const Block& b = it->second;
        return phys - b.phys < b.size ? &b : nullptr;
    }
};

Memory& Get() {
    static Memory* memory = new Memory;  // lives for the process: device threads may outlive statics
    return *memory;
}

// Works by masking, so `a` must be a power of two: 0x1001 with 0x1000 gives 0x2000.
uint64_t AlignUp(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}

// Compares the first and last byte, so a range may end right at a boundary. Start 0x10f000, size
// 0x2000 and boundary 0x10000 give 0x10 and 0x11: crossed.
bool CrossesBoundary(uint64_t start, uint64_t size, uint64_t boundary) {
    if (boundary == 0 || size == 0) {
        return false;
    }
    return (start / boundary) != ((start + size - 1) / boundary);
}

#if defined(__SANITIZE_THREAD__)
#define PLAT_PHYS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_PHYS_TSAN 1
#endif
#endif

#if defined(PLAT_PHYS_TSAN)
// Copies without ThreadSanitizer instrumentation; see the header. A byte loop, as memcpy would be
// intercepted (and instrumented) by the sanitizer's runtime.
__attribute__((no_sanitize("thread"))) void DeviceCopy(void* dst, const void* src, size_t n) {
    // volatile keeps the compiler from turning the loop back into a memcpy call.
    auto* d = static_cast<volatile unsigned char*>(dst);
    auto* s = static_cast<const volatile unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}
#else
void DeviceCopy(void* dst, const void* src, size_t n) {
    std::memcpy(dst, src, n);
}
#endif

// Takes the memory lock itself, so the caller must have released it. Only the first address of the
// access is looked up in the freed ranges.
void ReportFault(Memory& m, uint64_t phys, size_t length, bool write, const char* who) {
    Fault fault{phys, length, write, false, who ? who : "?"};
    {
        std::shared_lock<std::shared_mutex> guard(m.lock);
        for (const Range& r : m.freed) {
            if (phys >= r.phys && phys - r.phys < r.size) {
                fault.afterFree = true;
                break;
            }
        }
    }
    trace::Emitf("physmem", 2, 0, "DMA fault: %s %s %zu bytes at 0x%llx%s", fault.who.c_str(),
                 write ? "write" : "read", length, static_cast<unsigned long long>(phys),
                 fault.afterFree ? " (freed memory)" : "");
    std::function<void(const Fault&)> observer;
    {
        std::lock_guard<std::mutex> guard(m.faultLock);
        m.faults.push_back(fault);
        // Copied so that it can be called after the lock is released; an observer may then call
        // Faults or SetFaultObserver without deadlock.
        observer = m.observer;
    }
    if (observer) {
        observer(fault);
    }
}

}  // namespace

void* Allocate(size_t size, uint64_t lowest, uint64_t highest, uint64_t boundary, CacheType cache,
               uint64_t* physOut) {
    if (size == 0) {
        return nullptr;
    }
    if (highest == 0 || highest >= kRamEnd) {
        highest = kRamEnd - 1;
    }
    // A byte count rounded up to whole pages, not a number of pages.
    uint64_t pages = AlignUp(size, kPageSize);
    Memory& m = Get();
    std::unique_lock<std::shared_mutex> guard(m.lock);

    // First fit over the gaps between blocks, each block followed by one guard page.
    uint64_t candidate = AlignUp(lowest < kRamBase ? kRamBase : lowest, kPageSize);
    // The candidate only grows, so the iterator never has to go back and the search passes over
    // the blocks once.
    auto it = m.byPhys.begin();
    for (;;) {
        if (CrossesBoundary(candidate, size, boundary)) {
            // Moves the start up to the next multiple: 0x10f000 with boundary 0x10000 becomes
            // 0x110000.
            candidate = AlignUp(candidate + 1, boundary);
        }
        // The first test keeps the unsigned subtraction from wrapping; the +1 is there because
        // highest is inclusive.
        if (candidate > highest || highest - candidate + 1 < pages) {
            return nullptr;
        }
        // Skip blocks that end before the candidate.
        while (it != m.byPhys.end() &&
               it->second.phys + AlignUp(it->second.size, kPageSize) + kPageSize <= candidate) {
            ++it;
        }
        if (it == m.byPhys.end() || candidate + pages + kPageSize <= it->second.phys) {
            break;  // fits before the next block, leaving a guard page
        }
        // Steps over the block in the way and its guard page, then tests boundary and limit again
        // for the new start. Two unrestricted one-page requests on an empty map thus get 0x100000
        // and 0x102000.
        candidate = it->second.phys + AlignUp(it->second.size, kPageSize) + kPageSize;
    }

    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounded count.
    // Page alignment also gives virtual and physical addresses the same offset within a page.
    void* virt = std::aligned_alloc(kPageSize, pages);
    if (virt == nullptr) {
        return nullptr;
    }
    std::memset(virt, 0, pages);
    // Records the requested size, not the rounded one, so a DMA into the unused tail of the last
    // page is a fault too.
    m.byPhys[candidate] = Block{candidate, virt, size, cache};
    m.byVirt[reinterpret_cast<uintptr_t>(virt)] = candidate;
    m.liveBytes += size;
    if (physOut) {
        *physOut = candidate;
    }
    return virt;
}

// Accepts only the exact pointer from Allocate; null or an address inside a block returns false
// and changes nothing.
bool Free(void* virt) {
    Memory& m = Get();
    std::unique_lock<std::shared_mutex> guard(m.lock);
    auto it = m.byVirt.find(reinterpret_cast<uintptr_t>(virt));
    if (it == m.byVirt.end()) {
        return false;
    }
    uint64_t phys = it->second;
    auto blockIt = m.byPhys.find(phys);
    size_t size = blockIt->second.size;
    m.liveBytes -= size;
    m.byPhys.erase(blockIt);
    m.byVirt.erase(it);
    m.freed.push_back(Range{phys, size});
    if (m.freed.size() > kFreedHistory) {
        m.freed.pop_front();
    }
    guard.unlock();
    // Can run unlocked: the exclusive lock waited for running copies to end, and with both entries
    // gone no new DMA finds the block.
    std::free(virt);
    return true;
}

// Same search as Containing, but by virtual address: the nearest block starting at or below the
// pointer, then a check against its size.
uint64_t PhysicalOf(const void* virt) {
    Memory& m = Get();
    std::shared_lock<std::shared_mutex> guard(m.lock);
    auto v = reinterpret_cast<uintptr_t>(virt);
    auto it = m.byVirt.upper_bound(v);
    if (it == m.byVirt.begin()) {
        return 0;
    }
    --it;
    const Block& b = m.byPhys.at(it->second);
    uintptr_t base = reinterpret_cast<uintptr_t>(b.virt);
    if (v - base >= b.size) {
        return 0;
    }
    return b.phys + (v - base);
}

// The lock ends with the call, so the returned pointer is good only until the block is freed.
void* VirtualOf(uint64_t phys) {
    Memory& m = Get();
    std::shared_lock<std::shared_mutex> guard(m.lock);
    const Block* b = m.Containing(phys);
    return b ? static_cast<unsigned char*>(b->virt) + (phys - b->phys) : nullptr;
}

std::optional<Block> FindBlock(uint64_t phys) {
    Memory& m = Get();
    std::shared_lock<std::shared_mutex> guard(m.lock);
    const Block* b = m.Containing(phys);
    if (b == nullptr) {
        return std::nullopt;
    }
    return *b;
}

size_t LiveBlocks() {
    Memory& m = Get();
    std::shared_lock<std::shared_mutex> guard(m.lock);
    return m.byPhys.size();
}

// Sum of the requested sizes, without page rounding or guard pages.
size_t LiveBytes() {
    Memory& m = Get();
    std::shared_lock<std::shared_mutex> guard(m.lock);
    return m.liveBytes;
}

namespace {

// `write` is seen from the device: true copies from hostSide into the block. A zero length
// succeeds without looking at the address.
bool Dma(uint64_t phys, void* hostSide, size_t length, bool write, const char* who) {
    Memory& m = Get();
    if (length == 0) {
        return true;
    }
    {
        std::shared_lock<std::shared_mutex> guard(m.lock);
        // For a block at 0x100000 of size 0x1000, 0x10 bytes at 0x100ff0 just fit, while 0x11
        // bytes are refused whole.
        const Block* b = m.Containing(phys);
        // phys + length must not wrap and must stay inside the one block.
        if (b != nullptr && phys + length > phys && phys + length - b->phys <= b->size) {
            // The copy stays under the shared lock, so Free cannot release the bytes halfway
            // through.
            unsigned char* at = static_cast<unsigned char*>(b->virt) + (phys - b->phys);
            if (write) {
                DeviceCopy(at, hostSide, length);
            } else {
                DeviceCopy(hostSide, at, length);
            }
            return true;
        }
    }
    ReportFault(m, phys, length, write, who);
    return false;
}

}  // namespace

bool DmaRead(uint64_t phys, void* destination, size_t length, const char* who) {
    return Dma(phys, destination, length, false, who);
}

bool DmaWrite(uint64_t phys, const void* source, size_t length, const char* who) {
    // The cast is sound because Dma only reads from hostSide when write is true.
    return Dma(phys, const_cast<void*>(source), length, true, who);
}

std::vector<Fault> Faults() {
    Memory& m = Get();
    std::lock_guard<std::mutex> guard(m.faultLock);
    return m.faults;
}

void ClearFaults() {
    Memory& m = Get();
    std::lock_guard<std::mutex> guard(m.faultLock);
    m.faults.clear();
}

// A fault being reported on another thread may already hold a copy of the old observer and call it
// after this returns.
void SetFaultObserver(std::function<void(const Fault&)> observer) {
    Memory& m = Get();
    std::lock_guard<std::mutex> guard(m.faultLock);
    m.observer = std::move(observer);
}

}  // namespace plat::phys
