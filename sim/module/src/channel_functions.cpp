// The built-in channel functions: loopback, byte sink and byte source.
#include "sim/module/channel_function.h"

#include "plat/clock.h"

namespace sim {

void LoopbackFunction::OnOutbound(const uint8_t* data, size_t length) {
    OnOutboundUnit(DataUnit(data, data + length));
}

void LoopbackFunction::OnOutboundUnit(DataUnit&& unit) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.size() >= maxQueued_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(unit));
    }
    if (ChannelPort* port = Port()) {
        port->Wake();
    }
}

void LoopbackFunction::Pump() {
    ChannelPort* port = Port();
    if (port == nullptr) {
        return;
    }
    for (;;) {
        // The front unit is offered in place: only the worker (this thread) adds or removes units, and
        // a deque's elements stay where they are while others are appended.
        const DataUnit* unit;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) {
                return;
            }
            unit = &queue_.front();
        }
        if (!port->WriteInbound(unit->data(), unit->size())) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.pop_front();
    }
}

void LoopbackFunction::OnReset(unsigned channel) {
    // Units that were on their way back belong to transfers the host has abandoned.
    ChannelPort* port = Port();
    // Only a reset of the inbound channel empties the queue; a reset of the outbound one leaves
    // the units to be returned.
    if (port != nullptr && channel == port->InChannel()) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.clear();
    }
}

size_t LoopbackFunction::Queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

uint64_t LoopbackFunction::Dropped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_;
}

void ByteSink::OnOutbound(const uint8_t* data, size_t length) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        units_.emplace_back(data, data + length);
    }
    // Notified after the mutex is released, so a woken waiter can take it at once.
    cv_.notify_all();
}

std::vector<std::vector<uint8_t>> ByteSink::Units() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return units_;
}

// The count is the total stored, not new arrivals: with 3 units present, a wait for 3 is already
// met, and waiting for one more means passing 4.
bool ByteSink::WaitForUnits(size_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    return plat::clock::WaitUntil(cv_, lock, deadline, [&] { return units_.size() >= count; });
}

void ByteSource::OnOutbound(const uint8_t*, size_t) {
    // A source has no use for outbound data; the transfer still completes.
}

void ByteSource::Pump() {
    ChannelPort* port = Port();
    if (port == nullptr) {
        return;
    }
    for (;;) {
        std::vector<uint8_t> unit;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) {
                return;
            }
            unit = queue_.front();
        }
        if (!port->WriteInbound(unit.data(), unit.size())) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.pop_front();
        // Counted in the same locked step as the removal, and only after the port took the unit,
        // so a refused write leaves both figures unchanged.
        ++delivered_;
    }
}

// With no port attached the unit simply stays queued until a later Pump finds one.
void ByteSource::Push(std::vector<uint8_t> unit) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(unit));
    }
    if (ChannelPort* port = Port()) {
        port->Wake();
    }
}

size_t ByteSource::Pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

uint64_t ByteSource::Delivered() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivered_;
}

}  // namespace sim
