// Pelmark's data path: bytes per second through the client interface on the loopback pair 100/101
// (transfers of 4, 16 and 64 KiB), each reported as a ratio to a plain memcpy of the same bytes timed in
// the same run, and transfers per second for 1500-byte transfers. One simulated PC is booted to mission
// mode at time scale 1 and shared by every benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "plat/clock.h"
#include "sim/machine/machine.h"
#include "test_client.h"

namespace {

constexpr unsigned kBatch = 16;  // transfers in flight per iteration

sim::machine::Machine* BootedMachine() {
    static std::unique_ptr<sim::machine::Machine> machine = [] {
        plat::clock::SetScale(1.0);
        sim::machine::MachineConfig config;
        config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
        auto m = std::make_unique<sim::machine::Machine>(config);
        std::string reason;
        if (!m->PowerOn(&reason) || !m->BootToMissionMode(&reason)) {
            std::fprintf(stderr, "pelmark_bench: the PC did not boot: %s\n", reason.c_str());
            std::exit(1);
        }
        return m;
    }();
    return machine.get();
}

// Loops one batch of `size`-byte transfers and waits for them to come back. False when they did not.
bool LoopBatch(const std::vector<uint8_t>& unit) {
    uint64_t baseline = pelmark_test::ClientSnapshot().receivesCompleted;
    for (unsigned i = 0; i < kBatch; i++) {
        if (pelmark_test::ClientSend(unit) != MHI_STATUS_SUCCESS) {
            return false;
        }
    }
    // The predicate runs under the client's lock: it reads only the status it is given.
    if (!pelmark_test::ClientWaitFor(
            [&](const pelmark_test::ClientStatus& s) { return s.receivesCompleted >= baseline + kBatch; },
            10000)) {
        return false;
    }
    (void)pelmark_test::ClientTakeReceived();
    return true;
}

// Seconds that memcpy takes for `bytes` bytes copied in `size`-byte pieces.
double MemcpySeconds(size_t size, uint64_t bytes) {
    std::vector<uint8_t> source(size, 0x5A);
    std::vector<uint8_t> destination(size);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes; done += size) {
        std::memcpy(destination.data(), source.data(), size);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Open(benchmark::State& state, size_t size) {
    pelmark_test::ClientClosePair();
    (void)pelmark_test::ClientTakeReceived();
    MHI_STATUS status = pelmark_test::ClientOpenPair(100, 101, 2 * kBatch, ULONG(size));
    if (status != MHI_STATUS_SUCCESS) {
        state.SkipWithError("channels 100/101 not opened");
    }
}

void BM_LoopbackThroughput(benchmark::State& state) {
    BootedMachine();
    size_t size = size_t(state.range(0));
    Open(state, size);
    std::vector<uint8_t> unit(size, 0xA5);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!LoopBatch(unit)) {
            state.SkipWithError("transfers did not come back");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t bytes = uint64_t(state.iterations()) * kBatch * size;
    state.SetBytesProcessed(int64_t(bytes));
    double memcpySeconds = MemcpySeconds(size, bytes);
    // Throughput as a fraction of memcpy's for the same bytes: memcpy time over loopback time.
    state.counters["ratio_to_memcpy"] = seconds > 0 ? memcpySeconds / seconds : 0;
}
BENCHMARK(BM_LoopbackThroughput)->Arg(4096)->Arg(16384)->Arg(65535)->UseRealTime();

void BM_Transfers1500(benchmark::State& state) {
    BootedMachine();
    Open(state, 1500);
    std::vector<uint8_t> unit(1500, 0x3C);
    for (auto _ : state) {
        if (!LoopBatch(unit)) {
            state.SkipWithError("transfers did not come back");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_Transfers1500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
