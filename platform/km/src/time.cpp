// Time on the platform clock: system time, the performance counter (10 MHz: one count per platform
// tick of 100 ns), stalls and NDIS sleeps.
#include <km/irql.h>
#include <ndis.h>

#include <thread>

#include "plat/clock.h"

extern "C" {

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Busy, as on a processor: the caller may hold a spin lock or run at device IRQL.
    int64_t deadline = plat::clock::Now() + static_cast<int64_t>(MicroSeconds) * 10;
    while (plat::clock::Now() < deadline) {
        std::this_thread::yield();
    }
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = plat::clock::SystemTime();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = plat::clock::SystemTime();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = plat::clock::kTicksPerSecond;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = plat::clock::Now();
    return counter;
}

ULONGLONG KeQueryInterruptTime(VOID) {
    return static_cast<ULONGLONG>(plat::clock::Now());
}

VOID NdisMSleep(ULONG MicrosecondsToSleep) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "NdisMSleep");
    plat::clock::SleepFor(static_cast<int64_t>(MicrosecondsToSleep) * 10);
}

}  // extern "C"
