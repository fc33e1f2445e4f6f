// Physically contiguous memory over the simulated physical address space, and the device side of the
// HAL: mapped I/O space, register access and I/O ports over the simulated PCI bus.
//
// MmMapIoSpace reserves an inaccessible (PROT_NONE) address range of the mapped length for a physical
// range, so that a plain dereference of a register pointer crashes at once; READ_REGISTER_* and
// WRITE_REGISTER_* translate such an address back to its physical address and reach the device model
// synchronously on the calling thread. A register access outside every mapping is a bug check.
#include <km/irql.h>
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "plat/pcibus.h"
#include "plat/physmem.h"

namespace {

// Hands out contiguous memory from plat::phys and routes register and port accesses to plat::pci.
// MmMapIoSpace records each mapping under its returned address in one process-wide map; the
// register routines look an address up there through Translate and pass the physical address on to
// the bus. MmUnmapIoSpace removes the record and then releases the range. Lookups share the lock,
// while changes to the map take it exclusively.
bool CacheOf(MEMORY_CACHING_TYPE type, plat::phys::CacheType* out) {
    switch (type) {
        case MmNonCached:
        case MmNonCachedUnordered:
            *out = plat::phys::CacheType::NonCached;
            return true;
        case MmCached:
        case MmHardwareCoherentCached:
            *out = plat::phys::CacheType::Cached;
            return true;
        case MmWriteCombined:
        case MmUSWCCached:
            *out = plat::phys::CacheType::WriteCombined;
            return true;
        default:
            return false;
    }
}

// Two sizes are kept because they serve different ends: reserved is what munmap must release,
// length is the caller's byte count, used for bounds checks and compared again on unmapping.
struct Mapping {
    uintptr_t reservation;  // page-aligned start of the PROT_NONE range
    size_t reserved;
    size_t length;  // mapped bytes from the returned address
    uint64_t phys;  // physical address of the returned address
};

// The map has to be ordered, since Translate searches for the nearest mapping at or below an
// address. The shared lock lets register accesses on several threads look up at the same time.
struct IoSpace {
    std::shared_mutex lock;
    std::map<uintptr_t, Mapping> mappings;  // by returned address
};

IoSpace& Io() {
    static IoSpace* io = new IoSpace;  // never destroyed: device threads may run past main()
    return *io;
}

// Returns the physical address behind a mapped register address. The whole access must lie in one
// mapping, and the lock is dropped on return, so it is not held while the device model runs.
uint64_t Translate(const volatile void* address, unsigned width, const char* call) {
    auto a = reinterpret_cast<uintptr_t>(address);
    IoSpace& io = Io();
    std::shared_lock<std::shared_mutex> guard(io.lock);
    // upper_bound finds the first mapping that starts after the address, so the entry before it is
    // the only one that can contain it. If the result is begin(), no mapping starts at or below
    // the address.
    auto it = io.mappings.upper_bound(a);
    if (it != io.mappings.begin()) {
        --it;
        // Includes the access width: in a mapping of 0x10 bytes, a 4-byte access at offset 0xC
        // ends at 0x10 and passes, while one at 0xE would end at 0x12 and fails.
        if (a >= it->first && a - it->first + width <= it->second.length) {
            return it->second.phys + (a - it->first);
        }
    }
    km::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "%s at %p: not inside mapped I/O space", call,
                 const_cast<void*>(address));
}

uint64_t RegisterRead(const volatile void* address, unsigned width, const char* call) {
    uint64_t phys = Translate(address, width, call);
    uint64_t value = 0;
    // Full-width accesses go through in one call, so a 64-bit read is not split into two.
    if (width >= 4) {
        plat::pci::MmioRead(phys, width, &value);
        return value;
    }
    // Device models decode 32- and 64-bit accesses: a narrower read takes its bytes from the dword.
    plat::pci::MmioRead(phys & ~3ULL, 4, &value);
    // Shifts the wanted bytes down and masks off the rest. A 2-byte read at a physical address
    // ending in 6 reads the dword at 4 and shifts by 16, so 0xAABBCCDD yields 0xAABB.
    return (value >> (8 * (phys & 3))) & ((1ULL << (8 * width)) - 1);
}

// For widths below 4 the device sees a 4-byte read followed by a 4-byte write, both at the
// dword-aligned address.
void RegisterWrite(volatile void* address, unsigned width, uint64_t value, const char* call) {
    uint64_t phys = Translate(address, width, call);
    if (width >= 4) {
        plat::pci::MmioWrite(phys, width, value);
        return;
    }
    // A narrower write is merged into the dword it belongs to.
    uint64_t dword = 0;
    plat::pci::MmioRead(phys & ~3ULL, 4, &dword);
    unsigned shift = 8 * (phys & 3);
    uint64_t mask = ((1ULL << (8 * width)) - 1) << shift;
    // Replaces only the addressed bytes. Writing the byte 0x5A at offset 1 gives shift 8 and mask
    // 0xFF00, so 0x11223344 becomes 0x11225A44.
    plat::pci::MmioWrite(phys & ~3ULL, 4, (dword & ~mask) | ((value << shift) & mask));
}

// The pointer is only a carrier for the port number and is not dereferenced: pointer value 0x3F8
// means port 0x3F8.
uint16_t PortOf(const void* port, const char* call) {
    auto p = reinterpret_cast<uintptr_t>(port);
    if (p > 0xFFFF) {
        km::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "%s: %p is not an I/O port", call, const_cast<void*>(port));
    }
    return static_cast<uint16_t>(p);
}

}  // namespace

extern "C" {

//
// Contiguous memory.
//
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemorySpecifyCache");
    plat::phys::CacheType cache;
    // QuadPart is signed, so negative values are refused before the casts below would turn them
    // into huge unsigned addresses. Bad arguments give NULL, whereas a wrong IRQL ends in a bug
    // check.
    if (NumberOfBytes == 0 || !CacheOf(CacheType, &cache) || LowestAcceptableAddress.QuadPart < 0 ||
        HighestAcceptableAddress.QuadPart < 0 || BoundaryAddressMultiple.QuadPart < 0) {
        return nullptr;
    }
    // Filled in by the allocator but not handed to the caller, who can ask MmGetPhysicalAddress
    // for it.
    uint64_t phys = 0;
    return plat::phys::Allocate(NumberOfBytes, static_cast<uint64_t>(LowestAcceptableAddress.QuadPart),
                                static_cast<uint64_t>(HighestAcceptableAddress.QuadPart),
                                static_cast<uint64_t>(BoundaryAddressMultiple.QuadPart), cache, &phys);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    // Checked here as well as in the routine it forwards to, so that the bug check names the
    // function the driver really called.
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemory");
    PHYSICAL_ADDRESS zero;
    zero.QuadPart = 0;
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero,
                                                  MmCached);
}

// Freeing demands PASSIVE_LEVEL, which is stricter than allocating, allowed up to DISPATCH_LEVEL.
VOID MmFreeContiguousMemory(PVOID BaseAddress) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "MmFreeContiguousMemory");
    if (BaseAddress == nullptr || !plat::phys::Free(BaseAddress)) {
        km::BugCheck(BAD_POOL_CALLER, "MmFreeContiguousMemory of %p, which is not a contiguous allocation",
                     BaseAddress);
    }
}

// Only the base address identifies the allocation; size and cache type are not compared with those
// it was made with.
VOID MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes,
                                        MEMORY_CACHING_TYPE CacheType) {
    (void)NumberOfBytes;
    (void)CacheType;
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "MmFreeContiguousMemorySpecifyCache");
    if (BaseAddress == nullptr || !plat::phys::Free(BaseAddress)) {
        km::BugCheck(BAD_POOL_CALLER,
                     "MmFreeContiguousMemorySpecifyCache of %p, which is not a contiguous allocation",
                     BaseAddress);
    }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS result;
    result.QuadPart = static_cast<LONGLONG>(plat::phys::PhysicalOf(BaseAddress));
    return result;
}

PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS PhysicalAddress) {
    return plat::phys::VirtualOf(static_cast<uint64_t>(PhysicalAddress.QuadPart));
}

//
// I/O space.
//
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    plat::phys::CacheType cache;
    // The cache type only has to be a known one; it has no effect on the mapping that is made.
    if (NumberOfBytes == 0 || PhysicalAddress.QuadPart < 0 || !CacheOf(CacheType, &cache)) {
        return nullptr;
    }
    uint64_t phys = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    // Keeps the offset within the page, so the returned address has the same low bits as the
    // physical one. With 4 KiB pages, 0x100 bytes at physical 0xFEB00010 reserve one page and
    // return its start plus 0x10.
    size_t offset = phys & (PAGE_SIZE - 1);
    // Keeps the rounding below from wrapping around, which would reserve a tiny range for a huge
    // recorded length.
    if (NumberOfBytes > SIZE_MAX - offset - PAGE_SIZE) {
        return nullptr;
    }
    size_t reserved = ROUND_TO_PAGES(offset + NumberOfBytes);
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(base) + offset;
    IoSpace& io = Io();
    std::unique_lock<std::shared_mutex> guard(io.lock);
    io.mappings[start] = Mapping{reinterpret_cast<uintptr_t>(base), reserved, NumberOfBytes, phys};
    return reinterpret_cast<PVOID>(start);
}

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpaceEx");
    // PAGE_NOCACHE wins when both cache flags are set; with neither, the mapping counts as cached.
    MEMORY_CACHING_TYPE cache = (Protect & PAGE_NOCACHE) != 0        ? MmNonCached
                                : (Protect & PAGE_WRITECOMBINE) != 0 ? MmWriteCombined
                                                                     : MmCached;
    return MmMapIoSpace(PhysicalAddress, NumberOfBytes, cache);
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace");
    IoSpace& io = Io();
    Mapping m;
    {
        std::unique_lock<std::shared_mutex> guard(io.lock);
        auto it = io.mappings.find(reinterpret_cast<uintptr_t>(BaseAddress));
        // Start and length must both match the original call, so unmapping part of a range is a
        // bug check.
        if (it == io.mappings.end() || it->second.length != NumberOfBytes) {
            km::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "MmUnmapIoSpace of %p (%zu bytes): no such mapping",
                         BaseAddress, static_cast<size_t>(NumberOfBytes));
        }
        m = it->second;
        // The record goes before the range is released. In the other order, a concurrent
        // MmMapIoSpace could receive the same addresses from mmap, and this erase would then
        // delete its new record. The copy in m is needed because erase invalidates the iterator.
        io.mappings.erase(it);
    }
    munmap(reinterpret_cast<void*>(m.reservation), m.reserved);
}

//
// Registers.
//
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return static_cast<UCHAR>(RegisterRead(Register, 1, "READ_REGISTER_UCHAR"));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    return static_cast<USHORT>(RegisterRead(Register, 2, "READ_REGISTER_USHORT"));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    return static_cast<ULONG>(RegisterRead(Register, 4, "READ_REGISTER_ULONG"));
}
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) {
    return RegisterRead(Register, 8, "READ_REGISTER_ULONG64");
}
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    RegisterWrite(Register, 1, Value, "WRITE_REGISTER_UCHAR");
}
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    RegisterWrite(Register, 2, Value, "WRITE_REGISTER_USHORT");
}
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    RegisterWrite(Register, 4, Value, "WRITE_REGISTER_ULONG");
}
VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value) {
    RegisterWrite(Register, 8, Value, "WRITE_REGISTER_ULONG64");
}

// Each element is translated on its own, in ascending order. A count that runs past the mapping
// therefore stops with a bug check at the first element outside, after the earlier ones were read.
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        Buffer[i] = static_cast<ULONG>(RegisterRead(Register + i, 4, "READ_REGISTER_BUFFER_ULONG"));
    }
}

// As with the buffer read, elements before the first one outside the mapping have already reached
// the device when the bug check comes.
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        RegisterWrite(Register + i, 4, Buffer[i], "WRITE_REGISTER_BUFFER_ULONG");
    }
}

//
// Ports.
//
UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    // Ports need no mapping: the number goes straight to the bus, together with the access width
    // in bytes.
    return static_cast<UCHAR>(plat::pci::PortRead(PortOf(Port, "READ_PORT_UCHAR"), 1));
}
USHORT READ_PORT_USHORT(PUSHORT Port) {
    return static_cast<USHORT>(plat::pci::PortRead(PortOf(Port, "READ_PORT_USHORT"), 2));
}
ULONG READ_PORT_ULONG(PULONG Port) {
    return plat::pci::PortRead(PortOf(Port, "READ_PORT_ULONG"), 4);
}
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    plat::pci::PortWrite(PortOf(Port, "WRITE_PORT_UCHAR"), 1, Value);
}
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    plat::pci::PortWrite(PortOf(Port, "WRITE_PORT_USHORT"), 2, Value);
}
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    plat::pci::PortWrite(PortOf(Port, "WRITE_PORT_ULONG"), 4, Value);
}

}  // extern "C"
