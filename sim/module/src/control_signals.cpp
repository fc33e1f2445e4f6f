// Control-signal messages on channels 18 and 19.
#include "control_signals.h"

#include <cstdio>
#include <cstring>

#include "sim/module/mhi_wire.h"

namespace sim {

namespace {

// Builds the value byte by byte, so the result depends neither on this machine's byte order nor on
// the alignment of p. The caller must have checked that four bytes are readable.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// Bytes 5-7 and 9-11 keep the zero fill: ID and target each use only the low byte of a four-byte
// slot.
std::vector<uint8_t> ControlSignalFunction::Encode(uint8_t messageId, uint8_t target, uint32_t value) {
    std::vector<uint8_t> message(wire::kControlSignalMessageSize, 0);
    PutLe32(&message[0], wire::kControlSignalPreamble);
    message[4] = messageId;
    message[8] = target;
    PutLe32(&message[12], wire::kControlSignalPayloadSize);
    PutLe32(&message[16], value);
    return message;
}

void ControlSignalFunction::OnOutbound(const uint8_t* data, size_t length) {
    char why[128];
    // The length is checked first because the reads below reach byte 19.
    if (length != wire::kControlSignalMessageSize) {
        std::snprintf(why, sizeof why, "control-signal message of %zu bytes (expected 20) ignored", length);
        hostError_(why);
        return;
    }
    uint32_t preamble = Le32(data);
    uint32_t size = Le32(data + 12);
    if (preamble != wire::kControlSignalPreamble || data[4] != wire::kControlMessageHostState ||
        size != wire::kControlSignalPayloadSize) {
        std::snprintf(why, sizeof why,
                      "control-signal message ignored: preamble 0x%08x, id 0x%02x, payload size %u", preamble,
                      data[4], size);
        hostError_(why);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A later message for the same target replaces the earlier value, so HostState returns the
    // latest.
    hostStates_[data[8]] = Le32(data + 16);
}

void ControlSignalFunction::Pump() {
    ChannelPort* port = Port();
    if (port == nullptr) {
        return;
    }
    for (;;) {
        std::vector<uint8_t> message;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (outgoing_.empty()) {
                return;
            }
            // Copied under the lock but sent without it, so QueueDeviceState is not held up by the
            // port. The message is popped only after the port took it; a refused one stays first
            // for the next Pump.
            message = outgoing_.front();
        }
        if (!port->WriteInbound(message.data(), message.size())) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        outgoing_.pop_front();
    }
}

void ControlSignalFunction::QueueDeviceState(uint8_t target, uint32_t value) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        outgoing_.push_back(Encode(wire::kControlMessageDeviceState, target, value));
    }
    // The wake comes after the lock is released. Without a port the message just waits in the
    // queue.
    if (ChannelPort* port = Port()) {
        port->Wake();
    }
}

std::optional<uint32_t> ControlSignalFunction::HostState(uint8_t target) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = hostStates_.find(target);
    if (it == hostStates_.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace sim
