/*
 * Keeps a process-wide table of software PCI functions, keyed by bus address, and routes MMIO,
 * config-space, port and MSI traffic to them. Attach gives a function its BAR addresses; later
 * accesses look the function up under the bus lock, copy its shared_ptr and call it after the lock
 * is released. Port accesses latch an address at 0xCF8 and then go through the same config path as
 * direct calls. Interrupts travel the other way, from RaiseMsi to the sink connected for that
 * address.
 */
#include "plat/pcibus.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "plat/trace.h"

namespace plat::pci {
namespace {

// BARs live far above RAM so that no DMA check can ever take them for host memory.
constexpr uint64_t kMmioBase = 0x20000000000ULL;
constexpr uint64_t kSlotWindow = 0x100000000ULL;  // 4 GiB of address space per slot

// Packs the address so that map order is bus, then device, then function: 02:03.1 becomes 0x20301.
// Attach also uses the key as the index of the slot's address window.
uint32_t Key(Address a) {
    return (uint32_t(a.bus) << 16) | (uint32_t(a.device) << 8) | a.function;
}

// A slot may hold a function, a sink, both or neither, because the two are attached and connected
// independently. A null function means nothing answers at this address.
struct Slot {
    Address address;
    std::shared_ptr<Function> function;
    uint64_t bars[kMaxBars] = {};
    // A size of zero marks a BAR that decodes nothing.
    uint64_t sizes[kMaxBars] = {};
    MsiSink sink;
};

struct Bus {
    std::shared_mutex lock;
    std::map<uint32_t, Slot> slots;
    // Guards cf8 only, and is released before a config access takes the bus lock.
    std::mutex portLock;
    uint32_t cf8 = 0;
};

// The bus is never destroyed, so calls made during static destruction still find it.
Bus& Get() {
    static Bus* bus = new Bus;
    return *bus;
}

// Gives the value mask for a width in bytes, so 2 yields 0xFFFF. Widths of 8 and up are handled
// apart because shifting a 64-bit value by 64 is undefined.
uint64_t AllOnes(unsigned width) {
    return width >= 8 ? ~0ULL : ((1ULL << (width * 8)) - 1);
}

// Finds the function decoding a physical address; fills bar and offset.
std::shared_ptr<Function> Decode(Bus& b, uint64_t phys, unsigned* bar, uint64_t* offset) {
    for (auto& [key, slot] : b.slots) {
        if (!slot.function) {
            continue;
        }
        for (unsigned i = 0; i < kMaxBars; ++i) {
            // Subtracting after the lower-bound test avoids computing bar + size, which could
            // wrap.
            if (slot.sizes[i] != 0 && phys >= slot.bars[i] && phys - slot.bars[i] < slot.sizes[i]) {
                *bar = i;
                *offset = phys - slot.bars[i];
                return slot.function;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Reuses an existing slot, so a sink connected before the function arrives is kept.
void Attach(Address address, std::shared_ptr<Function> function) {
    Bus& b = Get();
    {
        std::unique_lock<std::shared_mutex> guard(b.lock);
        Slot& slot = b.slots[Key(address)];
        slot.address = address;
        slot.function = function;
        uint64_t next = kMmioBase + uint64_t(Key(address)) * kSlotWindow;
        for (unsigned i = 0; i < kMaxBars; ++i) {
            // BarSize runs with the bus lock held exclusively, so it must not call back into the
            // bus.
            uint64_t size = function->BarSize(i);
            slot.sizes[i] = size;
            slot.bars[i] = size ? next : 0;
            // Natural alignment, as BAR sizing gives.
            uint64_t align = size < 0x1000 ? 0x1000 : size;
            next += (size + align - 1) / align * align;
        }
    }
    // Called without the lock and with the BARs already assigned, so the function can query its
    // own addresses from here.
    function->Attached(address);
}

// Empties the slot but leaves it in the map, which preserves the MSI sink. An access that has
// already copied the shared_ptr may still be running in the function when this returns.
void Detach(Address address) {
    Bus& b = Get();
    std::shared_ptr<Function> gone;
    std::unique_lock<std::shared_mutex> guard(b.lock);
    auto it = b.slots.find(Key(address));
    if (it != b.slots.end()) {
        gone = std::move(it->second.function);
        it->second.function.reset();
        for (auto& s : it->second.sizes) {
            s = 0;
        }
    }
    guard.unlock();
    // `gone` is released here, outside the bus lock.
}

std::shared_ptr<Function> Find(Address address) {
    Bus& b = Get();
    std::shared_lock<std::shared_mutex> guard(b.lock);
    auto it = b.slots.find(Key(address));
    return it == b.slots.end() ? nullptr : it->second.function;
}

// Slots that hold only a sink, or whose function was detached, are left out.
std::vector<Address> Enumerate() {
    Bus& b = Get();
    std::shared_lock<std::shared_mutex> guard(b.lock);
    std::vector<Address> out;
    for (auto& [key, slot] : b.slots) {
        if (slot.function) {
            out.push_back(slot.address);
        }
    }
    return out;
}

// Returns 0 for a missing function, a bad index or a BAR of size zero. Assigned BARs start at
// kMmioBase or above, so 0 is unambiguous.
uint64_t BarPhysical(Address address, unsigned bar) {
    Bus& b = Get();
    std::shared_lock<std::shared_mutex> guard(b.lock);
    auto it = b.slots.find(Key(address));
    if (it == b.slots.end() || bar >= kMaxBars || !it->second.function) {
        return 0;
    }
    return it->second.bars[bar];
}

bool MmioRead(uint64_t phys, unsigned width, uint64_t* value) {
    Bus& b = Get();
    unsigned bar = 0;
    uint64_t offset = 0;
    std::shared_ptr<Function> f;
    {
        std::shared_lock<std::shared_mutex> guard(b.lock);
        f = Decode(b, phys, &bar, &offset);
    }
    // An undecoded read yields all ones, as on a real bus: a 4-byte read gives 0xFFFFFFFF.
    if (!f) {
        *value = AllOnes(width);
        return false;
    }
    *value = f->BarRead(bar, offset, width) & AllOnes(width);
    return true;
}

bool MmioWrite(uint64_t phys, unsigned width, uint64_t value) {
    Bus& b = Get();
    unsigned bar = 0;
    uint64_t offset = 0;
    std::shared_ptr<Function> f;
    {
        std::shared_lock<std::shared_mutex> guard(b.lock);
        f = Decode(b, phys, &bar, &offset);
    }
    if (!f) {
        return false;
    }
    f->BarWrite(bar, offset, width, value & AllOnes(width));
    return true;
}

uint32_t ConfigRead(Address address, uint32_t offset, unsigned width) {
    std::shared_ptr<Function> f = Find(address);
    // The width test comes before the modulo, so a width of 0 is rejected without dividing by it.
    if (!f || offset >= 4096 || (width != 1 && width != 2 && width != 4) || offset % width != 0) {
        return static_cast<uint32_t>(AllOnes(width > 4 ? 4 : width));
    }
    return f->ConfigRead(offset, width);
}

void ConfigWrite(Address address, uint32_t offset, unsigned width, uint32_t value) {
    std::shared_ptr<Function> f = Find(address);
    if (!f || offset >= 4096 || (width != 1 && width != 2 && width != 4) || offset % width != 0) {
        return;
    }
    f->ConfigWrite(offset, width, value);
}

void PortWrite(uint16_t port, unsigned width, uint32_t value) {
    Bus& b = Get();
    uint32_t cf8;
    {
        std::lock_guard<std::mutex> guard(b.portLock);
        // Only a 4-byte write latches the address; the latch keeps its value until the next one.
        if (port == 0xCF8 && width == 4) {
            b.cf8 = value;
            return;
        }
        cf8 = b.cf8;
    }
    if (port >= 0xCFC && port <= 0xCFF && (cf8 & 0x80000000u)) {
        // For example, 0x80010810 selects 01:01.0 at offset 0x10, and port 0xCFE then reaches
        // offset 0x12. The 0xFC mask limits this path to the first 256 bytes of config space.
        Address a{uint8_t(cf8 >> 16), uint8_t((cf8 >> 11) & 0x1F), uint8_t((cf8 >> 8) & 7)};
        ConfigWrite(a, (cf8 & 0xFC) + (port - 0xCFC), width, value);
    }
}

// Shares the latch with PortWrite, so a caller must keep its address write and data access
// together if other threads use these ports.
uint32_t PortRead(uint16_t port, unsigned width) {
    Bus& b = Get();
    uint32_t cf8;
    {
        std::lock_guard<std::mutex> guard(b.portLock);
        if (port == 0xCF8 && width == 4) {
            return b.cf8;
        }
        cf8 = b.cf8;
    }
    if (port >= 0xCFC && port <= 0xCFF && (cf8 & 0x80000000u)) {
        Address a{uint8_t(cf8 >> 16), uint8_t((cf8 >> 11) & 0x1F), uint8_t((cf8 >> 8) & 7)};
        return ConfigRead(a, (cf8 & 0xFC) + (port - 0xCFC), width);
    }
    return static_cast<uint32_t>(AllOnes(width));
}

void ConnectMsi(Address address, MsiSink sink) {
    Bus& b = Get();
    std::unique_lock<std::shared_mutex> guard(b.lock);
    Slot& slot = b.slots[Key(address)];
    slot.address = address;
    slot.sink = std::move(sink);
}

void DisconnectMsi(Address address) {
    Bus& b = Get();
    // Declared before the guard and so destroyed after it, which lets the old sink's captures be
    // released without the bus lock held.
    MsiSink old;
    std::unique_lock<std::shared_mutex> guard(b.lock);
    auto it = b.slots.find(Key(address));
    if (it != b.slots.end()) {
        old = std::move(it->second.sink);
        it->second.sink = nullptr;
    }
}

// Works on a copy of the sink, called without the lock, so the sink may use the bus itself. A call
// already under way can therefore continue after DisconnectMsi returns.
void RaiseMsi(Address address, unsigned message) {
    Bus& b = Get();
    MsiSink sink;
    {
        std::shared_lock<std::shared_mutex> guard(b.lock);
        auto it = b.slots.find(Key(address));
        if (it != b.slots.end()) {
            sink = it->second.sink;
        }
    }
    if (!sink) {
        trace::Emitf("pcibus", 4, 0, "MSI %u of %02x:%02x.%u dropped: not connected", message, address.bus,
                     address.device, address.function);
        return;
    }
    sink(message);
}

}  // namespace plat::pci
