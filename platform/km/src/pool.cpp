// Pool: every block is counted under its tag until it is freed, so a test can ask what a driver still
// holds. Blocks come from the host heap at their exact size (so AddressSanitizer sees overruns) and are
// not zeroed unless asked for. Freeing an unknown block (never allocated or already freed) or with
// another tag than it was allocated with is a bug check. Tests can inject allocation failures.
#include <km/irql.h>
#include <km/test.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

// Puts the kernel pool calls on top of the host heap and keeps a table of live blocks. The
// ExAllocate routines work out the pool kind; Allocate then checks the IRQL, consults the failure
// injector, takes the memory and records it. Free finds the record, verifies it and removes it
// before giving the memory back. The km::test functions read the same table and set up the
// injector, all under the one pool lock.
struct Block {
    ULONG tag;
    // The size asked for, so a zero-byte request counts as 0 although one byte is taken from the
    // heap.
    size_t size;
    bool paged;
    // Position in allocation order, which the unordered map does not preserve; PoolBlocks sorts by
    // it.
    uint64_t sequence;
};

struct Pool {
    std::mutex lock;
    std::unordered_map<void*, Block> blocks;
    uint64_t sequence = 0;
    // Injected failures.
    bool failing = false;
    // 0 applies the failures to every tag.
    ULONG failTag = 0;
    uint64_t failSkip = 0;
    // Failures still to inject; UINT64_MAX means no limit and is not counted down.
    uint64_t failCount = 0;
    uint64_t injected = 0;
};

Pool& P() {
    static Pool* pool = new Pool;  // never destroyed: threads may free blocks during exit
    return *pool;
}

// Reads the tag from its lowest byte up, the order it has in little-endian memory: 0x74736554
// gives "Test". Bytes outside printable ASCII become '?'.
void TagText(ULONG tag, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    out[4] = 0;
}

// True when this allocation is to fail. Pool lock held.
bool InjectFailureLocked(Pool& p, ULONG tag) {
    if (!p.failing || (p.failTag != 0 && p.failTag != tag)) {
        return false;
    }
    // Only allocations with a matching tag use up the skip. With skip 2 and count 1, the first two
    // matching allocations succeed, the third fails and later ones succeed again.
    if (p.failSkip > 0) {
        p.failSkip -= 1;
        return false;
    }
    if (p.failCount == 0) {
        return false;
    }
    if (p.failCount != UINT64_MAX) {
        p.failCount -= 1;
    }
    p.injected += 1;
    return true;
}

PVOID Allocate(bool paged, bool cacheAligned, SIZE_T size, ULONG tag, const char* call) {
    // Paged pool may be allocated only up to APC_LEVEL, nonpaged pool up to DISPATCH_LEVEL.
    km::RequireIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, call);
    Pool& p = P();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (InjectFailureLocked(p, tag)) {
            return nullptr;
        }
    }
    void* memory = nullptr;
    // At least one byte, so that a zero-byte request still gets an address of its own to serve as
    // key in the table.
    size_t bytes = size == 0 ? 1 : size;
    if (posix_memalign(&memory, cacheAligned ? 64 : 16, bytes) != 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(p.lock);
    p.blocks[memory] = Block{tag, size, paged, ++p.sequence};
    return memory;
}

void Free(PVOID pointer, bool checkTag, ULONG tag, const char* call) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, call);
    if (pointer == nullptr) {
        km::BugCheck(BAD_POOL_CALLER, "%s of a NULL pointer", call);
    }
    Pool& p = P();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        auto it = p.blocks.find(pointer);
        if (it == p.blocks.end()) {
            km::BugCheck(BAD_POOL_CALLER,
                         "%s of %p, which is not an allocated pool block (freed twice or never allocated)",
                         call, pointer);
        }
        if (checkTag && it->second.tag != tag) {
            char given[5], owned[5];
            TagText(tag, given);
            TagText(it->second.tag, owned);
            km::BugCheck(BAD_POOL_CALLER, "%s of %p with tag '%s', allocated with tag '%s'", call, pointer,
                         given, owned);
        }
        // Whether the stricter limit for paged blocks applies is known only once the record is
        // found, hence this second IRQL check.
        if (it->second.paged) {
            km::RequireIrqlAtMost(APC_LEVEL, call);
        }
        // Erased before the memory is released. Otherwise the heap could hand the same address to
        // another thread, whose new record this erase would remove.
        p.blocks.erase(it);
    }
    std::free(pointer);
}

// The result is false for an unknown type too, so callers must look at known before they use it.
bool IsPagedType(POOL_TYPE type, bool* known, bool* cacheAligned) {
    *known = true;
    *cacheAligned = false;
    switch (type) {
        case NonPagedPool:
        case NonPagedPoolMustSucceed:
        case NonPagedPoolNx:
        case NonPagedPoolSessionNx:
            return false;
        case NonPagedPoolCacheAligned:
        case NonPagedPoolCacheAlignedMustS:
        case NonPagedPoolNxCacheAligned:
            *cacheAligned = true;
            return false;
        case PagedPool:
            return true;
        case PagedPoolCacheAligned:
            *cacheAligned = true;
            return true;
        default:
            *known = false;
            return false;
    }
}

}  // namespace

namespace km::test {

// Tag 0 counts the blocks of every tag.
PoolUsage PoolInUse(ULONG tag) {
    Pool& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    PoolUsage usage;
    for (const auto& [address, block] : p.blocks) {
        (void)address;
        if (tag == 0 || block.tag == tag) {
            usage.blocks += 1;
            usage.bytes += block.size;
        }
    }
    return usage;
}

// Returns sizes from the oldest live block to the newest. Sequence numbers are unique, so the size
// never decides the sort, which works on a copy after the lock is released.
std::vector<size_t> PoolBlocks(ULONG tag) {
    Pool& p = P();
    std::vector<std::pair<uint64_t, size_t>> found;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        for (const auto& [address, block] : p.blocks) {
            (void)address;
            if (tag == 0 || block.tag == tag) {
                found.emplace_back(block.sequence, block.size);
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<size_t> sizes;
    for (const auto& entry : found) {
        sizes.push_back(entry.second);
    }
    return sizes;
}

// Replaces any earlier setting and restarts the count of injected failures.
void FailPoolAllocations(ULONG tag, uint64_t skip, uint64_t count) {
    Pool& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    p.failing = true;
    p.failTag = tag;
    p.failSkip = skip;
    p.failCount = count;
    p.injected = 0;
}

// Leaves the injected count alone, so a test can still read it after switching the failures off.
void ClearPoolFailures() {
    Pool& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    p.failing = false;
    p.failCount = 0;
}

uint64_t PoolFailuresInjected() {
    Pool& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.injected;
}

}  // namespace km::test

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    bool known, cacheAligned;
    bool paged = IsPagedType(PoolType, &known, &cacheAligned);
    if (!known) {
        km::BugCheck(BAD_POOL_CALLER, "ExAllocatePoolWithTag with pool type %d", static_cast<int>(PoolType));
    }
    return Allocate(paged, cacheAligned, NumberOfBytes, Tag, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    constexpr POOL_FLAGS kKnown = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                  POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | POOL_FLAG_NON_PAGED |
                                  POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
    // Isolates the pool kind so that the comparisons below accept exactly one bit: nonpaged and
    // paged together equal none of the three values and give NULL, as does no kind at all.
    POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    if ((Flags & ~kKnown) != 0 ||
        (kinds != POOL_FLAG_NON_PAGED && kinds != POOL_FLAG_NON_PAGED_EXECUTE && kinds != POOL_FLAG_PAGED)) {
        return nullptr;  // exactly one pool kind is required
    }
    PVOID p = Allocate(kinds == POOL_FLAG_PAGED, (Flags & POOL_FLAG_CACHE_ALIGNED) != 0, NumberOfBytes, Tag,
                       "ExAllocatePool2");
    // Memory is zeroed unless the caller opts out, unlike in ExAllocatePoolWithTag, which leaves
    // the contents undefined.
    if (p != nullptr && (Flags & POOL_FLAG_UNINITIALIZED) == 0) {
        std::memset(p, 0, NumberOfBytes);
    }
    return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, true, Tag, "ExFreePoolWithTag");
}

// Frees without comparing tags; the block must still be in the table.
VOID ExFreePool(PVOID P) {
    Free(P, false, 0, "ExFreePool");
}

}  // extern "C"
