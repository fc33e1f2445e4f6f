// The MBIM control round trip through the whole stack: a query of the vendor device service's CFUN
// command from the Mobile Broadband API (as the service makes it) to the module's MBIM function and
// back, over the road the service's requests take on the simulated PC: the API's MBIM channel, the
// host's MBIM class driver (served on the machine's MBIM socket), the host's USB stack, Wendrel's
// control endpoint and interrupt-IN notifications, Pelmark's MHI channels 12/13 and the module. One PC
// is booted to mission mode with Wendrel on Pelmark's child, at time scale 1.
//
// Each iteration is one query; the median and 99th percentile of its time (from QueryCommand to the
// end of the wait on the event its completion sets) are reported against the platform's floor measured
// in the same run: one wake-up of a thread that waits on a Win32 event by another thread's SetEvent,
// the very wake-up that ends each query's wait (`wakeup_us`, and the ratios `median_in_wakeups`,
// `p99_in_wakeups`). The kernel's own wake-up (KeSetEvent of a synchronization event that another
// thread waits on with KeWaitForSingleObject, the drivers' hand-off) is reported beside it
// (`ke_wakeup_us`).
//
// trace:1 runs the PC as the machine runs it, every trace line of the drivers and the host recorded for
// its timeline; trace:0 runs it with the trace store off, as on a PC where no trace session listens.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ntddk.h>

#include "mbim_api_client.h"
#include "bench_util.h"
#include "plat/clock.h"
#include "plat/trace.h"
#include "sim/machine/machine.h"

namespace {

using bench::Percentile;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 10000;  // platform (= real) milliseconds

// What the benchmark's PC is made of; built once, kept to the end of the process.
struct Road {
    std::string folder;
    std::unique_ptr<sim::machine::Machine> machine;
};

Road* road = nullptr;

Road* TheRoad(benchmark::State& state) {
    static std::string failure;
    if (road == nullptr && failure.empty()) {
        plat::clock::SetScale(1.0);
        road = new Road;  // never destroyed: the machine's threads may run past main()
        char pattern[] = "/tmp/mbim-bench-XXXXXX";
        road->folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        sim::machine::MachineConfig config;
        config.child = sim::machine::ChildDriver::kWendrel;
        config.mbimSocket = road->folder + "/mbim.sock";
        config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
        road->machine = std::make_unique<sim::machine::Machine>(config);
        std::string reason;
        if (!road->machine->PowerOn(&reason) || !road->machine->BootToMissionMode(&reason)) {
            failure = "the PC did not boot: " + reason;
        } else if (!road->machine->WaitMbimServed(&reason) ||
                   !mbimbench::OpenVendorService(config.mbimSocket, &reason)) {
            failure = reason;
        }
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return nullptr;
    }
    return road;
}

int64_t Nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Wake-ups of a thread waiting in KeWaitForSingleObject (with a time-out) on a synchronization event
// by another thread's KeSetEvent, timed as the Win32 event's are: each sample from the KeSetEvent call
// to the end of the other thread's wait, the two threads taking turns.
std::vector<double> KernelEventWakeUps(size_t count) {
    KEVENT events[2];
    KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
    std::vector<double> samples(count);
    std::atomic<int64_t> setAt{0};
    auto wait = [](KEVENT* event) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -int64_t(kWaitMs) * 10000;  // relative, in 100 ns units
        return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    };
    std::thread partner([&] {
        for (size_t i = 0; i < count; i += 2) {
            if (!wait(&events[1])) {
                return;
            }
            samples[i] = double(Nanoseconds() - setAt.load()) * 1e-9;
            if (i + 1 < count) {
                setAt.store(Nanoseconds());
                (void)KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE);
            }
        }
    });
    for (size_t i = 0; i < count; i += 2) {
        // Lets the partner reach its wait, so that each sample is a wake-up of a sleeping thread.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        setAt.store(Nanoseconds());
        (void)KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
        if (i + 1 < count) {
            if (!wait(&events[0])) {
                break;
            }
            samples[i + 1] = double(Nanoseconds() - setAt.load()) * 1e-9;
        }
    }
    partner.join();
    return samples;
}

void ReportAgainstFloor(benchmark::State& state, const std::vector<double>& trips) {
    size_t samples = std::max<size_t>(trips.size(), 2000);
    std::vector<double> win32 = mbimbench::Win32EventWakeUps(samples);
    std::vector<double> kernel = KernelEventWakeUps(samples);
    double median = Percentile(trips, 0.5), p99 = Percentile(trips, 0.99);
    double floor = Percentile(win32, 0.5);
    state.counters["median_us"] = median * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["wakeup_us"] = floor * 1e6;
    state.counters["wakeup_p99_us"] = Percentile(win32, 0.99) * 1e6;
    state.counters["ke_wakeup_us"] = Percentile(kernel, 0.5) * 1e6;
    state.counters["median_in_wakeups"] = floor > 0 ? median / floor : 0;
    state.counters["p99_in_wakeups"] = floor > 0 ? p99 / floor : 0;
}

// One query at a time: each iteration's time is its round trip.
void BM_VendorQueryRoundTrip(benchmark::State& state) {
    Road* road = TheRoad(state);
    if (road == nullptr) {
        return;
    }
    const bool traced = state.range(0) != 0;
    plat::trace::Enable(traced);
    std::vector<double> trips;
    for (auto _ : state) {
        double seconds = 0;
        uint32_t level = 0;
        std::string reason;
        if (!mbimbench::QueryCfun(&seconds, &level, &reason)) {
            plat::trace::Enable(true);
            state.SkipWithError(reason.c_str());
            return;
        }
        if (level != road->machine->mbim().FunctionalityLevel()) {
            plat::trace::Enable(true);
            state.SkipWithError(("the answer says level " + std::to_string(level)).c_str());
            return;
        }
        state.SetIterationTime(seconds);
        trips.push_back(seconds);
    }
    plat::trace::Enable(true);  // the machine's timeline records again
    ReportAgainstFloor(state, trips);
}

BENCHMARK(BM_VendorQueryRoundTrip)
    ->ArgNames({"trace"})
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The session is closed while the PC still runs (it is never taken down: its threads may run past
    // main()); the socket's folder goes with the process.
    mbimbench::CloseVendorService();
    if (road != nullptr && road->folder != "/tmp") {
        std::error_code error;
        std::filesystem::remove_all(road->folder, error);
    }
    return 0;
}
