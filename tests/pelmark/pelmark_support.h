// Helpers shared by the bus driver's suites on the simulated PC: waits in platform time, the control
// codes as a tool writes them, the statuses the tests expect, and numbers read out of an answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "plat/clock.h"

namespace pelmark_support {

// Generous limit in platform milliseconds for anything a test waits for.
constexpr uint32_t kWaitMs = 600000;

constexpr int32_t kSuccess = 0;
constexpr int32_t kUnsuccessful = int32_t(0xC0000001);
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr int32_t kInvalidDeviceRequest = int32_t(0xC0000010);
constexpr int32_t kAccessDenied = int32_t(0xC0000022);
constexpr int32_t kInvalidDeviceState = int32_t(0xC0000184);

// CTL_CODE(type, function, method, FILE_ANY_ACCESS); the bus driver's own codes are
// FILE_DEVICE_CONTROLLER (4) and METHOD_BUFFERED (0).
constexpr uint32_t Code(uint32_t function, uint32_t type = 4, uint32_t method = 0) {
    return (type << 16) | (function << 2) | method;
}

// A little-endian number at `offset` of an answer; 0 when the answer is too short to hold it.
template <typename T>
T ReadNumber(const std::vector<uint8_t>& bytes, size_t offset) {
    T value = 0;
    if (bytes.size() >= offset + sizeof(value)) {
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
    }
    return value;
}
inline uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset) {
    return ReadNumber<uint32_t>(bytes, offset);
}
inline uint64_t U64(const std::vector<uint8_t>& bytes, size_t offset) {
    return ReadNumber<uint64_t>(bytes, offset);
}

// Waits in platform time until `done` holds; false when it still does not at the limit.
inline bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs = kWaitMs) {
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    while (!done()) {
        if (plat::clock::Now() >= deadline) {
            return done();
        }
        plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
    }
    return true;
}

}  // namespace pelmark_support
