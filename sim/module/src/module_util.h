// Small helpers of the module's worker code: deadlines on the platform clock and the printf form of
// 64-bit values.
#pragma once

#include <cstdint>

#include "plat/clock.h"

namespace sim {

// The platform time `ms` milliseconds from now; never 0, which the worker reads as "no deadline".
inline int64_t DueIn(uint32_t ms) {
    int64_t due = plat::clock::Now() + int64_t(ms) * plat::clock::kTicksPerMillisecond;
    return due == 0 ? 1 : due;
}

// A 64-bit value for a %llx or %llu.
inline unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

}  // namespace sim
