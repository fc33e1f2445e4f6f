// Platform clock: platform time = anchor + (real time since the anchor) / scale.
#include "plat/clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace plat::clock {
namespace {

using Real = std::chrono::steady_clock;

int64_t RealNs(Real::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The anchor is read without a lock (every wait and timer of every thread reads the clock): a
// sequence count, odd while SetScale rewrites the fields, tells a reader to read them again.
struct State {
    // Held by SetScale from before it reads the old anchor until the new one is complete; readers
    // never take it.
    std::mutex lock;  // serialises writers
    std::atomic<uint64_t> sequence{0};
    std::atomic<int64_t> anchorRealNs{0};
    std::atomic<int64_t> anchorTicks{0};
    std::atomic<double> scale{1.0};
    // Written once in the constructor and constant afterwards, so SystemTime reads it without the
    // sequence check.
    int64_t wallAtStart = 0;  // 1601-based ticks

    State() {
        anchorRealNs.store(RealNs(Real::now()));
        if (const char* env = std::getenv("PLATFORM_TIME_SCALE")) {
            // strtod gives 0 for text that is not a number, so the test below leaves the scale at
            // 1.0.
            double s = std::strtod(env, nullptr);
            if (s > 0.0) {
                scale.store(s);
            }
        }
        // 11644473600 seconds between 1601-01-01 and 1970-01-01.
        auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        wallAtStart = sinceUnix / 100 + 11644473600LL * kTicksPerSecond;
    }

    struct Anchor {
        int64_t realNs;
        int64_t ticks;
        double scale;
    };

    // Retries until the sequence is even and unchanged across the three loads, so a caller never
    // combines an old tick count with a new scale.
    Anchor Read() const {
        for (;;) {
            uint64_t before = sequence.load(std::memory_order_acquire);
            Anchor a{anchorRealNs.load(std::memory_order_relaxed),
                     anchorTicks.load(std::memory_order_relaxed), scale.load(std::memory_order_relaxed)};
            // Keeps the field loads ahead of the second sequence load; otherwise the check could
            // pass before the fields are read.
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence.load(std::memory_order_relaxed) == before) {
                return a;
            }
        }
    }

    // Example: 50 real ms at scale 0.01 is 50,000,000 ns / 100 / 0.01 = 50,000,000 ticks, or 5
    // platform seconds.
    static int64_t TicksAt(const Anchor& a, int64_t realNs) {
        return a.ticks + static_cast<int64_t>(static_cast<double>(realNs - a.realNs) / 100.0 / a.scale);
    }
};

State& Get() {
    static State state;
    return state;
}

}  // namespace

int64_t Now() {
    State& s = Get();
    return State::TicksAt(s.Read(), RealNs(Real::now()));
}

int64_t SystemTime() {
    return Get().wallAtStart + Now();
}

double Scale() {
    return Get().Read().scale;
}

void SetScale(double scale) {
    // Written as a negation so that NaN is rejected along with zero and negative values.
    if (!(scale > 0.0)) {
        return;
    }
    State& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    int64_t real = RealNs(Real::now());
    // Must come before the sequence turns odd: Read would otherwise spin forever on this thread's
    // own update.
    int64_t ticks = State::TicksAt(s.Read(), real);
    uint64_t sequence = s.sequence.load(std::memory_order_relaxed);
    s.sequence.store(sequence + 1, std::memory_order_relaxed);
    // Orders the odd sequence before the field stores, so a reader that sees a new field also sees
    // that the sequence has changed.
    std::atomic_thread_fence(std::memory_order_release);
    s.anchorTicks.store(ticks, std::memory_order_relaxed);
    s.anchorRealNs.store(real, std::memory_order_relaxed);
    s.scale.store(scale, std::memory_order_relaxed);
    s.sequence.store(sequence + 2, std::memory_order_release);
}

std::chrono::nanoseconds ToReal(int64_t ticks) {
    if (ticks <= 0) {
        return std::chrono::nanoseconds(0);
    }
    double ns = static_cast<double>(ticks) * 100.0 * Scale();
    // Converting a double beyond the int64_t range (about 9.22e18) is undefined, so long waits are
    // capped first.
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
    // The deadline is in platform ticks and each pass converts what is left again, so a scale
    // changed during one sleep counts from the next pass.
    int64_t deadline = Now() + ticks;
    for (;;) {
        int64_t left = deadline - Now();
        if (left <= 0) {
            return;
        }
        std::this_thread::sleep_for(ToReal(left));
    }
}

}  // namespace plat::clock
