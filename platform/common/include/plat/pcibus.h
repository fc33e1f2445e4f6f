// The simulated PCI bus: the slots into which device models (sim/module) plug their functions, and the
// host's view of them: configuration space by bus/device/function, memory-mapped BARs by physical
// address, and MSI messages delivered to whoever connected the function's interrupts.
//
// Device models implement pci::Function; they are called synchronously on the host's accessing thread
// and must do their own locking. A model raises MSI with RaiseMsi and must not hold its own locks while
// it does. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plat::pci {

struct Address {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    bool operator==(const Address&) const = default;
};

constexpr unsigned kMaxBars = 6;

class Function {
  public:
    virtual ~Function() = default;
    // Configuration space access; width 1, 2 or 4, naturally aligned offsets below 4096.
    virtual uint32_t ConfigRead(uint32_t offset, unsigned width) = 0;
    virtual void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) = 0;
    // BAR access; width 4 or 8; offset inside BarSize(bar).
    virtual uint64_t BarRead(unsigned bar, uint64_t offset, unsigned width) = 0;
    virtual void BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) = 0;
    // Size of a memory BAR, 0 when the BAR is not implemented.
    virtual uint64_t BarSize(unsigned bar) const = 0;
    // Number of MSI messages the function asks for.
    virtual unsigned MsiMessages() const = 0;
    // Called once the bus has placed the function; BAR addresses are assigned by then.
    virtual void Attached(Address) {}
};

// Plugs a function into a slot and assigns its BARs' physical addresses. Replaces what was there.
void Attach(Address address, std::shared_ptr<Function> function);
// Unplugs the function: from now on its configuration space and BARs read all ones.
void Detach(Address address);
std::shared_ptr<Function> Find(Address address);
std::vector<Address> Enumerate();
// Physical base of a BAR of the function in a slot, 0 when there is none.
uint64_t BarPhysical(Address address, unsigned bar);

// Host side. An access that no function decodes reads all ones and writes nothing (returns false).
bool MmioRead(uint64_t phys, unsigned width, uint64_t* value);
bool MmioWrite(uint64_t phys, unsigned width, uint64_t value);
uint32_t ConfigRead(Address address, uint32_t offset, unsigned width);
void ConfigWrite(Address address, uint32_t offset, unsigned width, uint32_t value);
// Configuration mechanism #1: port 0xCF8 holds the address, 0xCFC..0xCFF the data.
void PortWrite(uint16_t port, unsigned width, uint32_t value);
uint32_t PortRead(uint16_t port, unsigned width);

// MSI. The host connects a sink per function; RaiseMsi with no sink connected drops the message.
using MsiSink = std::function<void(unsigned message)>;
void ConnectMsi(Address address, MsiSink sink);
void DisconnectMsi(Address address);
void RaiseMsi(Address address, unsigned message);

}  // namespace plat::pci
