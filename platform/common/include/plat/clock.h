// The platform clock: one time base for the kernel-mode and user-mode platform and the simulated
// machine. Platform time runs at 1/scale of real time, so at scale 0.01 a 5-second wait of a driver
// passes in 50 real milliseconds. The scale comes from PLATFORM_TIME_SCALE at first use, or from
// SetScale; changing it keeps platform time continuous.
//
// Units are 100-nanosecond ticks, as in the kernel's time values. Any thread may call any function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat::clock {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

// Platform ticks since the platform started.
int64_t Now();

// 1601-based system time in ticks: the real wall-clock time at start plus platform time elapsed.
int64_t SystemTime();

double Scale();
void SetScale(double scale);

// Real duration that a platform interval takes at the current scale.
std::chrono::nanoseconds ToReal(int64_t ticks);

// Sleeps the calling thread for a platform interval (<= 0 yields).
void SleepFor(int64_t ticks);

// Waits on `cv` until `pred` holds or the platform deadline (absolute, in platform ticks) passes.
// Returns the predicate's value at the end. The lock must be held.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline, Pred pred) {
    while (!pred()) {
        int64_t left = deadline - Now();
        if (left <= 0) {
            return pred();
        }
        cv.wait_for(lock, ToReal(left));
    }
    return true;
}

// Same for condition_variable_any (used with recursive locks).
template <typename Lock, typename Pred>
bool WaitUntilAny(std::condition_variable_any& cv, Lock& lock, int64_t deadline, Pred pred) {
    while (!pred()) {
        int64_t left = deadline - Now();
        if (left <= 0) {
            return pred();
        }
        cv.wait_for(lock, ToReal(left));
    }
    return true;
}

}  // namespace plat::clock
