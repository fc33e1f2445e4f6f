// What runs behind a pair of the module's MHI channels: a channel function receives the data units
// that the host sends on the pair's outbound channel and produces data units for its inbound channel.
// A data unit is one transfer: the bytes of TREs chained together, up to the TRE without CHAIN.
//
// The module binds each function to a ChannelPort. Threads: the module calls Bind, Unbind,
// OnOutbound, Pump and OnReset on its own worker thread, one call at a time, holding none of its
// locks. WriteInbound may only be called on that thread, from inside those calls; Wake may be called
// from any thread (including from inside them) and only asks the worker to call Pump soon.
//
// Built in: LoopbackFunction (the default on every channel pair), ByteSink and ByteSource (tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

constexpr unsigned kNoChannel = 0xFFFFFFFFu;

// An allocator whose resize leaves new bytes uninitialised: the module sizes a data unit and then
// fills it by DMA, so zero-filling it first would only be one more pass over the bytes.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// One outbound data unit as the module gathered it, handed over whole to a function that keeps it.
using DataUnit = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

class ChannelPort {
  public:
    virtual ~ChannelPort() = default;
    // Places one data unit into the host buffers posted on the inbound channel and posts its transfer
    // event. False when it cannot be placed now (the channel is not running, the module is not in M0,
    // or the host has posted no buffer): the function keeps the unit and offers it at the next Pump.
    // True when the unit was consumed: placed, placed in part because it overflowed the host's
    // transfer (the excess is dropped, the event says OVERFLOW), or dropped because a host buffer lay
    // outside host memory (the channel stops with an error event). Worker thread only.
    virtual bool WriteInbound(const uint8_t* data, size_t length) = 0;
    // Asks the module to call the function's Pump on its worker thread soon. Any thread.
    virtual void Wake() = 0;
    virtual unsigned OutChannel() const = 0;  // kNoChannel for an inbound-only function
    virtual unsigned InChannel() const = 0;   // kNoChannel for an outbound-only function
};

class ChannelFunction {
  public:
    virtual ~ChannelFunction() = default;
    // The port stays valid for the module's lifetime; after Unbind its calls do nothing.
    virtual void Bind(ChannelPort* port) { port_.store(port); }
    virtual void Unbind() { port_.store(nullptr); }
    // One outbound data unit; the bytes are valid only during the call.
    virtual void OnOutbound(const uint8_t* data, size_t length) = 0;
    // The same unit handed over: a function that keeps units takes it without a copy. By default it
    // is offered to OnOutbound.
    virtual void OnOutboundUnit(DataUnit&& unit) { OnOutbound(unit.data(), unit.size()); }
    // Offer pending inbound data units with WriteInbound until it returns false or none are left.
    virtual void Pump() {}
    // The host reset or stopped one of the function's channels, or the module reset its MHI side.
    virtual void OnReset(unsigned channel) { (void)channel; }

  protected:
    ChannelPort* Port() const { return port_.load(); }

  private:
    std::atomic<ChannelPort*> port_{nullptr};
};

// Sends every outbound data unit back, unchanged, as one inbound data unit. Units wait in a bounded
// queue while the host has posted no inbound buffer; beyond the bound the newest unit is dropped. A
// unit handed over is moved through the queue, never copied.
class LoopbackFunction : public ChannelFunction {
  public:
    explicit LoopbackFunction(size_t maxQueuedUnits = 256) : maxQueued_(maxQueuedUnits) {}
    void OnOutbound(const uint8_t* data, size_t length) override;
    void OnOutboundUnit(DataUnit&& unit) override;
    void Pump() override;
    void OnReset(unsigned channel) override;
    size_t Queued() const;
    uint64_t Dropped() const;

  private:
    const size_t maxQueued_;
    mutable std::mutex mutex_;
    std::deque<DataUnit> queue_;
    uint64_t dropped_ = 0;
};

// Records every outbound data unit. Any thread may read the records.
class ByteSink : public ChannelFunction {
  public:
    void OnOutbound(const uint8_t* data, size_t length) override;
    std::vector<std::vector<uint8_t>> Units() const;
    // Waits up to `timeoutMs` of platform time until at least `count` units have arrived.
    bool WaitForUnits(size_t count, uint32_t timeoutMs) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> units_;
};

// Produces the data units a test pushes, in order, as the host posts inbound buffers.
class ByteSource : public ChannelFunction {
  public:
    void OnOutbound(const uint8_t* data, size_t length) override;
    void Pump() override;
    // Queues one unit and wakes the module. Any thread.
    void Push(std::vector<uint8_t> unit);
    size_t Pending() const;
    uint64_t Delivered() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> queue_;
    uint64_t delivered_ = 0;
};

}  // namespace sim
