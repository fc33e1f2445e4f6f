// Simulated physical memory. Host code allocates physically contiguous blocks here (through the
// kernel's Mm* calls) and gets a virtual address and a physical address for each; device models reach
// host memory only through DmaRead/DmaWrite by physical address. Every DMA is checked against the live
// allocations: an access that is not wholly inside one block (outside all of them, across two, or into
// a block already freed) is not performed and is recorded as a fault that tests can read.
//
// Blocks are page aligned and separated by an unmapped guard page, so an overrun by one byte is a fault.
// Thread-safe. DMA copies are not instrumented by ThreadSanitizer: like a bus master, the device
// touches memory outside the host's synchronisation, and the host orders its side with doorbells and
// interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::phys {

constexpr uint64_t kPageSize = 0x1000;

enum class CacheType { NonCached, Cached, WriteCombined };

struct Block {
    uint64_t phys;
    void* virt;
    size_t size;
    CacheType cache;
};

// Allocates `size` bytes whose physical range lies in [lowest, highest] (inclusive; highest 0 means no
// limit) and does not cross a multiple of `boundary` (0: no boundary). Zero-filled. Returns nullptr
// when no such range exists.
void* Allocate(size_t size, uint64_t lowest, uint64_t highest, uint64_t boundary, CacheType cache,
               uint64_t* physOut);
// Frees a block by the virtual address Allocate returned. False when it is not a live block.
bool Free(void* virt);

// Physical address of a host virtual address inside a live block; 0 when it is in none.
uint64_t PhysicalOf(const void* virt);
// Host virtual address of a physical address inside a live block; nullptr when in none.
void* VirtualOf(uint64_t phys);
std::optional<Block> FindBlock(uint64_t phys);

size_t LiveBlocks();
size_t LiveBytes();

// Device side. `who` names the device model for the fault record.
bool DmaRead(uint64_t phys, void* destination, size_t length, const char* who);
bool DmaWrite(uint64_t phys, const void* source, size_t length, const char* who);

struct Fault {
    uint64_t phys;
    size_t length;
    bool write;
    bool afterFree;  // the range was inside a block that has been freed
    std::string who;
};
std::vector<Fault> Faults();
void ClearFaults();
// Called (outside the memory lock) for every fault as it happens.
void SetFaultObserver(std::function<void(const Fault&)> observer);

}  // namespace plat::phys
