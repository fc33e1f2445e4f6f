// The module's control-signal function on channels 18 (host-state messages in) and 19 (device-state
// messages out). Each message is one 20-byte data unit: preamble, message ID, the target channel it
// concerns, payload size 4 and the signal value. The host's messages are checked and their value kept
// per target channel; device-state messages are sent when a test or scenario asks.
//
// Threads: the ChannelFunction calls come from the module's worker; QueueDeviceState and HostState
// may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/module/channel_function.h"

namespace sim {

class ControlSignalFunction : public ChannelFunction {
  public:
    using HostErrorSink = std::function<void(const std::string&)>;
    explicit ControlSignalFunction(HostErrorSink hostError) : hostError_(std::move(hostError)) {}

    void OnOutbound(const uint8_t* data, size_t length) override;
    void Pump() override;

    void QueueDeviceState(uint8_t target, uint32_t value);
    std::optional<uint32_t> HostState(uint8_t target) const;

    // The 20-byte message as it travels.
    static std::vector<uint8_t> Encode(uint8_t messageId, uint8_t target, uint32_t value);

  private:
    HostErrorSink hostError_;
    mutable std::mutex mutex_;
    std::map<uint8_t, uint32_t> hostStates_;
    std::deque<std::vector<uint8_t>> outgoing_;
};

}  // namespace sim
