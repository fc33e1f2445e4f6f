// Platform clock: platform time = anchor + (real time since the anchor) / scale.
#include "plat/clock.h"

#include <cstdlib>
#include <thread>

namespace plat::clock {
namespace {

using Real = std::chrono::steady_clock;

// The anchor is a matching pair: at anchorReal the platform clock read anchorTicks. Both, together
// with scale, change under lock; wallAtStart is set once in the constructor.
struct State {
    std::mutex lock;
    Real::time_point anchorReal;
    int64_t anchorTicks = 0;
    double scale = 1.0;
    int64_t wallAtStart = 0;  // 1601-based ticks

    State() {
        anchorReal = Real::now();
        if (const char* env = std::getenv("PLATFORM_TIME_SCALE")) {
            double s = std::strtod(env, nullptr);
            if (s > 0.0) {
                scale = s;
            }
        }
        // 11644473600 seconds between 1601-01-01 and 1970-01-01.
        auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        wallAtStart = sinceUnix / 100 + 11644473600LL * kTicksPerSecond;
    }

    // The caller holds lock. At scale 0.01, 50 real ms are 50,000,000 ns, or 500,000 ticks, which
    // divide to 50,000,000 platform ticks: 5 seconds.
    int64_t NowLocked(Real::time_point real) const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(real - anchorReal).count();
        return anchorTicks + static_cast<int64_t>(static_cast<double>(ns) / 100.0 / scale);
    }
};

State& Get() {
    static State state;
    return state;
}

}  // namespace

int64_t Now() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.NowLocked(Real::now());
}

// wallAtStart needs no lock because nothing writes it after construction. Now takes the lock
// itself.
int64_t SystemTime() {
    return Get().wallAtStart + Now();
}

double Scale() {
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.scale;
}

void SetScale(double scale) {
    // Written as a negation so that NaN is refused along with zero and negative scales.
    if (!(scale > 0.0)) {
        return;
    }
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    auto real = Real::now();
    // NowLocked must run before the anchor and scale are replaced, since it converts the elapsed
    // time at the old scale; otherwise platform time would jump.
    s.anchorTicks = s.NowLocked(real);
    s.anchorReal = real;
    s.scale = scale;
}

std::chrono::nanoseconds ToReal(int64_t ticks) {
    if (ticks <= 0) {
        return std::chrono::nanoseconds(0);
    }
    double ns = static_cast<double>(ticks) * 100.0 * Scale();
    // Keeps the cast below in range, as int64_t ends near 9.22e18.
    if (ns > 9.0e18) {
        ns = 9.0e18;
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void SleepFor(int64_t ticks) {
    if (ticks <= 0) {
        std::this_thread::yield();
        return;
    }
    int64_t deadline = Now() + ticks;
    for (;;) {
        // Recomputed after each sleep, so an early wake-up or a scale changed meanwhile still ends
        // at the platform deadline.
        int64_t left = deadline - Now();
        if (left <= 0) {
            return;
        }
        std::this_thread::sleep_for(ToReal(left));
    }
}

}  // namespace plat::clock
