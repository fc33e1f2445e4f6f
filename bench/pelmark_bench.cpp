// Pelmark's data path: transfers through the client interface on the loopback pair 100/101, burst mode
// on and off. One simulated PC is booted to mission mode at time scale 1 and shared by every benchmark;
// a change of burst mode restarts the bus driver with the new device value.
//
// Throughput (1500 B, 4 KiB, 16 KiB and 65535 B (the largest TRE; channel 101 takes no chains) transfers, a
// sliding window of 1, 16 or 64 in flight) is reported as a ratio to two baselines measured in the same run:
// the copy bound, one thread doing the copies that the path cannot avoid (client in, DMA read, DMA write,
// client out) over buffers of the same sizes, and one plain memcpy of the same bytes (both in the
// copying thread's processor time). The round trip of one
// 1500-byte transfer (median and 99th percentile) is reported as a ratio to the platform's floor: a relay
// through five threads, each waking the next with a mutex and a condition variable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "plat/clock.h"
#include "plat/registry.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

using bench::BaselineSeconds;
using bench::MemcpySeconds;
using bench::Percentile;
using bench::ThreadSeconds;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWaitMs = 10000;  // platform (= real) milliseconds for a transfer to come back

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The calling thread's processor time: a baseline is what one thread can do, so the time other
// processes on the machine take from it does not count.
// The shared PC, with the bus driver running in burst mode `burst`.
sim::machine::Machine* BootedMachine(bool burst, benchmark::State& state) {
    static std::unique_ptr<sim::machine::Machine> machine;
    static bool burstOn = true;  // the driver's default with no device value
    std::string reason;
    if (!machine) {
        plat::clock::SetScale(1.0);
        sim::machine::MachineConfig config;
        config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
        machine = std::make_unique<sim::machine::Machine>(config);
        if (!machine->PowerOn(&reason) || !machine->BootToMissionMode(&reason)) {
            std::fprintf(stderr, "pelmark_bench: the PC did not boot: %s\n", reason.c_str());
            std::exit(1);
        }
    }
    if (burst != burstOn) {
        if (!machine->RestartWithDeviceValues({{"BurstMode", plat::reg::kDword, burst ? 1u : 0u}}, &reason)) {
            state.SkipWithError(("burst mode not changed: " + reason).c_str());
            return nullptr;
        }
        burstOn = burst;
    }
    return machine.get();
}

// Opens the pair with receive buffers for twice the window (a buffer goes back to the module only after
// its completion was counted).
bool Open(benchmark::State& state, bool burst, size_t size, unsigned window) {
    if (BootedMachine(burst, state) == nullptr) {
        return false;
    }
    pelmark_test::ClientClosePair();
    (void)pelmark_test::ClientTakeReceived();
    if (pelmark_test::ClientOpenPair(100, 101, 2 * window, ULONG(size)) != MHI_STATUS_SUCCESS) {
        state.SkipWithError("channels 100/101 not opened");
        return false;
    }
    return true;
}

struct Completions {
    uint64_t sends = 0;
    uint64_t receives = 0;
};

Completions Completed() {
    pelmark_test::ClientStatus s = pelmark_test::ClientSnapshot();
    return {s.sendsCompleted, s.receivesCompleted};
}

// Waits until more sends or receives than `seen` have completed; false on a time-out.
bool WaitBeyond(Completions* seen) {
    Completions now;
    bool ok = pelmark_test::ClientWaitFor(
        [&](const pelmark_test::ClientStatus& s) {
            now = {s.sendsCompleted, s.receivesCompleted};
            return now.sends > seen->sends || now.receives > seen->receives;
        },
        kWaitMs);
    *seen = now;
    return ok;
}

// Seconds that one thread takes for the copies the path cannot avoid, `transfers` times over
// `window` slots of `size` bytes: the client's copy in, the DMA read into the module's unit, the DMA
// write into the receive buffer and the client's copy out.
double CopyBoundSeconds(size_t size, unsigned window, uint64_t transfers) {
    std::vector<uint8_t> unit(size, 0xA5);
    std::vector<std::vector<uint8_t>> send(window, std::vector<uint8_t>(size)), module = send, receive = send,
                                                                                out = send;
    double start = ThreadSeconds();
    for (uint64_t t = 0; t < transfers; t++) {
        unsigned slot = unsigned(t % window);
        std::memcpy(send[slot].data(), unit.data(), size);
        std::memcpy(module[slot].data(), send[slot].data(), size);
        std::memcpy(receive[slot].data(), module[slot].data(), size);
        std::memcpy(out[slot].data(), receive[slot].data(), size);
        benchmark::DoNotOptimize(out[slot].data());
        benchmark::ClobberMemory();
    }
    return ThreadSeconds() - start;
}

// One iteration is one transfer come back. Before each, the window is topped up: a new transfer is
// sent while fewer than `window` sends and fewer than `window` receives are outstanding.
void BM_Throughput(benchmark::State& state) {
    bool burst = state.range(0) != 0;
    size_t size = size_t(state.range(1));
    unsigned window = unsigned(state.range(2));
    if (!Open(state, burst, size, window)) {
        return;
    }
    std::vector<uint8_t> unit(size, 0xA5);
    Completions base = Completed();
    Completions seen = base;
    uint64_t sent = 0, done = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (;;) {
            while (sent - (seen.sends - base.sends) < window &&
                   sent - (seen.receives - base.receives) < window) {
                MHI_STATUS status = pelmark_test::ClientSend(unit);
                if (status != MHI_STATUS_SUCCESS) {
                    state.SkipWithError(("transfer not queued: status " + std::to_string(status)).c_str());
                    return;
                }
                sent++;
            }
            if (seen.receives - base.receives > done) {
                break;
            }
            if (!WaitBeyond(&seen)) {
                state.SkipWithError("transfers did not come back");
                return;
            }
        }
        done++;
        if (done % 64 == 0) {
            (void)pelmark_test::ClientTakeReceived();
        }
    }
    double seconds = Seconds(Clock::now() - start);
    // What is still in flight comes back before the next benchmark reopens the pair.
    while (seen.receives - base.receives < sent || seen.sends - base.sends < sent) {
        if (!WaitBeyond(&seen)) {
            state.SkipWithError("the last transfers did not come back");
            break;
        }
    }
    (void)pelmark_test::ClientTakeReceived();
    uint64_t transfers = state.iterations();
    state.SetBytesProcessed(int64_t(transfers * size));
    double bound =
        BaselineSeconds(transfers, 4096, [&](uint64_t n) { return CopyBoundSeconds(size, window, n); });
    double memcpySeconds =
        BaselineSeconds(transfers, 4096, [&](uint64_t n) { return MemcpySeconds(size, n); });
    state.counters["ratio_to_copy_bound"] = seconds > 0 ? bound / seconds : 0;
    state.counters["ratio_to_memcpy"] = seconds > 0 ? memcpySeconds / seconds : 0;
}

// A relay through five threads: the first wakes the second, ..., the fifth wakes the first. Returns
// the time of each lap.
std::vector<double> RelayLaps(size_t laps) {
    constexpr unsigned kThreads = 5;
    struct Stage {
        std::mutex mutex;
        std::condition_variable cv;
        uint64_t turn = 0;
    };
    std::vector<Stage> stages(kThreads);
    auto pass = [&](unsigned to, uint64_t lap) {
        {
            std::lock_guard<std::mutex> guard(stages[to].mutex);
            stages[to].turn = lap;
        }
        stages[to].cv.notify_one();
    };
    auto await = [&](unsigned at, uint64_t lap) {
        std::unique_lock<std::mutex> guard(stages[at].mutex);
        stages[at].cv.wait(guard, [&] { return stages[at].turn >= lap; });
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (uint64_t lap = 1; lap <= laps; lap++) {
                await(i, lap);
                pass((i + 1) % kThreads, lap);
            }
        });
    }
    std::vector<double> times;
    times.reserve(laps);
    for (uint64_t lap = 1; lap <= laps; lap++) {
        auto start = Clock::now();
        pass(1, lap);
        await(0, lap);
        times.push_back(Seconds(Clock::now() - start));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return times;
}

// One 1500-byte transfer at a time: each iteration's time is its round trip.
void BM_RoundTrip1500(benchmark::State& state) {
    bool burst = state.range(0) != 0;
    if (!Open(state, burst, 1500, 1)) {
        return;
    }
    std::vector<uint8_t> unit(1500, 0x3C);
    std::vector<double> trips;
    Completions seen = Completed();
    const uint64_t sendsBase = seen.sends, receivesBase = seen.receives;
    for (auto _ : state) {
        auto start = Clock::now();
        MHI_STATUS status = pelmark_test::ClientSend(unit);
        if (status != MHI_STATUS_SUCCESS) {
            state.SkipWithError(("transfer not queued: status " + std::to_string(status)).c_str());
            return;
        }
        uint64_t receives = seen.receives;
        while (seen.receives == receives) {
            if (!WaitBeyond(&seen)) {
                state.SkipWithError("the transfer did not come back");
                return;
            }
        }
        double trip = Seconds(Clock::now() - start);
        state.SetIterationTime(trip);
        trips.push_back(trip);
        // One transfer in flight: its send's completion too (it normally came first) before the next.
        while (seen.sends < seen.receives - receivesBase + sendsBase) {
            if (!WaitBeyond(&seen)) {
                state.SkipWithError("the send did not complete");
                return;
            }
        }
        (void)pelmark_test::ClientTakeReceived();
    }
    std::vector<double> relay = RelayLaps(std::max<size_t>(trips.size(), 1000));
    double median = Percentile(trips, 0.5), p99 = Percentile(trips, 0.99);
    double relayMedian = Percentile(relay, 0.5), relayP99 = Percentile(relay, 0.99);
    state.counters["median_us"] = median * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["relay_median_us"] = relayMedian * 1e6;
    state.counters["relay_p99_us"] = relayP99 * 1e6;
    state.counters["median_ratio_to_relay"] = relayMedian > 0 ? median / relayMedian : 0;
    state.counters["p99_ratio_to_relay"] = relayP99 > 0 ? p99 / relayP99 : 0;
}

// Burst mode on first (the driver's default), then off: the bus driver restarts once in between.
BENCHMARK(BM_RoundTrip1500)->ArgNames({"burst"})->Arg(1)->UseManualTime();
BENCHMARK(BM_Throughput)
    ->ArgNames({"burst", "size", "window"})
    ->ArgsProduct({{1}, {1500, 4096, 16384, 65535}, {1, 16, 64}})
    ->UseRealTime();
BENCHMARK(BM_Throughput)
    ->ArgNames({"burst", "size", "window"})
    ->ArgsProduct({{0}, {1500, 4096, 16384, 65535}, {1, 16, 64}})
    ->UseRealTime();
BENCHMARK(BM_RoundTrip1500)->ArgNames({"burst"})->Arg(0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
