// NCM through the whole stack at time scale 1: downlink from the module's generator through its NCM
// function, Pelmark (channel 101), Wendrel (data-receive buffer, bulk-copy node, bulk-IN transfer) and
// the host's MBIM class driver into a sink; uplink from the WWAN adapter through the class driver's NTB
// builder, Wendrel (bulk-OUT transfer, data-transmit element), Pelmark (channel 100) and the module's
// NCM function into its checker. 1500-byte datagrams, the default NTB sizes (16 KiB both ways). One
// simulated PC is booted once and shared.
//
// Throughput is reported in Gbit/s of datagram bytes and as ratios to two baselines measured in the
// same run, in the copying thread's processor time: one plain memcpy of the same bytes, and the copy
// bound of the road, one thread doing the copies that the path cannot avoid over 16 KiB blocks
// (downlink: datagram into the module's block, DMA write into the receive buffer, receive buffer into
// the bulk-copy node, node into the host's transfer; uplink: datagram into the host's block, block into
// the transmit element, DMA read into the module's unit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
#include "sim/host/mbim_class_driver.h"
#include "sim/host/wwan_packets.h"
#include "sim/machine/machine.h"
#include "sim/module/ncm_function.h"

namespace {

using bench::BaselineSeconds;
using bench::MemcpySeconds;
using bench::ThreadSeconds;

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = 1500;
constexpr size_t kBlock = 0x4000;         // the default NTB size both ways
constexpr uint64_t kBatch = 20000;        // datagrams per iteration (30 MB)
constexpr uint64_t kUplinkWindow = 2048;  // datagrams sent and not yet checked
constexpr uint32_t kWaitMs = 20000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The module's network for both directions: the generator's stream down, the checker for what comes up.
class BenchNetwork : public sim::NcmNetworkSide {
  public:
    void Uplink(uint8_t session, const uint8_t* data, size_t length,
                std::vector<sim::NcmDatagram>* replies) override {
        checker.Uplink(session, data, length, replies);
    }
    bool NextDownlink(sim::NcmDatagram* out) override {
        if (!prepared_.load()) {
            return generator.NextDownlink(out);
        }
        if (!running_.load()) {
            return false;
        }
        // Prepared datagrams: what the path costs without the generator's building of each one.
        out->session = 0;
        out->bytes = ring_[next_++ % ring_.size()];
        return true;
    }
    void StartDownlink(bool prepared) {
        if (ring_.empty()) {
            for (uint32_t i = 0; i < 64; i++) {
                ring_.push_back(sim::NcmTestDatagram(i, kDatagram));
            }
        }
        prepared_ = prepared;
        running_ = true;
        if (!prepared) {
            generator.Start(kDatagram);
        }
        WakeFunction();
    }
    void StopDownlink() {
        generator.Stop();
        running_ = false;
    }

    sim::NcmGenerator generator;
    sim::NcmChecker checker;

  private:
    std::atomic<bool> prepared_{false};
    std::atomic<bool> running_{false};
    std::vector<std::vector<uint8_t>> ring_;  // written before running_ is set
    uint64_t next_ = 0;                       // the module's worker only
};

// The host's side of the downlink: counts what the class driver hands up and wakes a waiter once
// its count is reached.
struct Sink {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> wanted{UINT64_MAX};
    std::mutex mutex;
    std::condition_variable reached;

    void Take() {
        const uint64_t count = packets.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count >= wanted.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> guard(mutex);
            reached.notify_all();
        }
    }
    bool WaitFor(uint64_t count) {
        wanted = count;
        std::unique_lock<std::mutex> guard(mutex);
        return reached.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                [&] { return packets.load() >= count; });
    }
};

struct Road {
    std::unique_ptr<sim::machine::Machine> machine;
    std::shared_ptr<BenchNetwork> network;
    std::shared_ptr<sim::host::MbimClassDriver> driver;
    std::shared_ptr<Sink> sink;
};

Road* BootedRoad(benchmark::State& state) {
    static std::unique_ptr<Road> road;
    if (road) {
        return road.get();
    }
    plat::clock::SetScale(1.0);
    auto r = std::make_unique<Road>();
    sim::machine::MachineConfig config;
    config.child = sim::machine::ChildDriver::kWendrel;
    config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    r->machine = std::make_unique<sim::machine::Machine>(config);
    r->network = std::make_shared<BenchNetwork>();
    r->machine->module().PlugFunction(100, 101, std::make_shared<sim::NcmDataFunction>(r->network));
    std::string reason;
    if (!r->machine->PowerOn(&reason) || !r->machine->BootToMissionMode(&reason)) {
        std::fprintf(stderr, "ncm_bench: the PC did not boot: %s\n", reason.c_str());
        std::exit(1);
    }
    r->driver = r->machine->MbimDriver();
    if (r->driver == nullptr || !r->driver->WaitUp(kWaitMs)) {
        state.SkipWithError("the MBIM class driver is not up");
        return nullptr;
    }
    r->sink = std::make_shared<Sink>();
    std::shared_ptr<Sink> sink = r->sink;
    r->driver->SetPacketSink([sink](uint8_t, const uint8_t*, size_t) { sink->Take(); });
    road = std::move(r);
    return road.get();
}

// One thread's copies of `datagrams` datagrams: packed into a block, then `hops` block-sized copies. The
// blocks lie 2 KiB apart modulo 4 KiB: a copy between buffers whose addresses differ by a small multiple
// of 4 KiB is several times slower (loads alias the copy's own stores), which would make the bound
// depend on where the allocator put them.
double CopyBoundSeconds(uint64_t datagrams, unsigned hops) {
    constexpr size_t kStride = kBlock + 2048;
    const size_t perBlock = kBlock / (kDatagram + 16);
    std::vector<uint8_t> datagram(kDatagram, 0x5A);
    std::vector<uint8_t> area((hops + 1) * kStride);
    auto block = [&](unsigned h) { return area.data() + h * kStride; };
    const double start = ThreadSeconds();
    for (uint64_t done = 0; done < datagrams;) {
        const size_t n = std::min<uint64_t>(perBlock, datagrams - done);
        for (size_t i = 0; i < n; i++) {
            std::memcpy(block(0) + 12 + i * (kDatagram + 4), datagram.data(), kDatagram);
        }
        const size_t used = 12 + n * (kDatagram + 4);
        for (unsigned h = 1; h <= hops; h++) {
            std::memcpy(block(h), block(h - 1), used);
        }
        benchmark::DoNotOptimize(block(hops));
        benchmark::ClobberMemory();
        done += n;
    }
    return ThreadSeconds() - start;
}

void Report(benchmark::State& state, uint64_t datagrams, double seconds, unsigned hops) {
    const double bytes = double(datagrams) * double(kDatagram);
    state.SetBytesProcessed(int64_t(bytes));
    const double bound =
        BaselineSeconds(datagrams, 40000, [&](uint64_t n) { return CopyBoundSeconds(n, hops); });
    const double copy =
        BaselineSeconds(datagrams, 40000, [](uint64_t n) { return MemcpySeconds(kDatagram, n); });
    state.counters["Gbit_per_s"] = seconds > 0 ? bytes * 8 / seconds / 1e9 : 0;
    state.counters["memcpy_Gbit_per_s"] = copy > 0 ? bytes * 8 / copy / 1e9 : 0;
    state.counters["copy_bound_Gbit_per_s"] = bound > 0 ? bytes * 8 / bound / 1e9 : 0;
    state.counters["ratio_to_memcpy"] = seconds > 0 ? copy / seconds : 0;
    state.counters["ratio_to_copy_bound"] = seconds > 0 ? bound / seconds : 0;
}

// One iteration is kBatch datagrams received by the host's sink. Argument: 0 the module's generator
// builds every datagram, 1 prepared datagrams (the generator's own cost taken out).
void BM_NcmDownlink(benchmark::State& state) {
    Road* road = BootedRoad(state);
    if (road == nullptr) {
        return;
    }
    road->network->StartDownlink(state.range(0) != 0);
    uint64_t received = 0;
    const uint64_t base = road->sink->packets.load();
    const auto start = Clock::now();
    for (auto _ : state) {
        received += kBatch;
        if (!road->sink->WaitFor(base + received)) {
            road->network->StopDownlink();
            state.SkipWithError("the downlink stopped");
            return;
        }
    }
    const double seconds = Seconds(Clock::now() - start);
    road->network->StopDownlink();
    road->sink->wanted = UINT64_MAX;
    // What is in flight drains before the next benchmark.
    uint64_t last = 0;
    while (road->sink->packets.load() != last) {
        last = road->sink->packets.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const sim::host::MbimHostStats stats = road->driver->Stats();
    state.counters["bad_blocks"] = double(stats.badBlocks);
    state.counters["datagrams_per_block"] =
        stats.blocksIn > 0 ? double(stats.packetsIn) / double(stats.blocksIn) : 0;
    Report(state, received, seconds, 3);
}

// One iteration is kBatch datagrams checked by the module's network.
void BM_NcmUplink(benchmark::State& state) {
    Road* road = BootedRoad(state);
    if (road == nullptr) {
        return;
    }
    road->network->checker.Reset();
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t i = 0; i < 1024; i++) {
        packets.push_back(sim::host::WwanTestPacket(i, kDatagram));
    }
    uint64_t sent = 0;
    uint64_t checked = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const uint64_t target = checked + kBatch;
        while (checked < target) {
            while (sent < target && sent - checked < kUplinkWindow) {
                // A ring of valid test datagrams: the checker counts every good one (their sequence
                // numbers repeat, which it counts as out of order, not as lost).
                const std::vector<uint8_t>& packet = packets[sent % packets.size()];
                if (!road->driver->SendPacket(0, packet.data(), packet.size())) {
                    state.SkipWithError("the class driver refused a datagram");
                    return;
                }
                sent++;
            }
            const uint64_t behind = sent > kUplinkWindow / 2 ? sent - kUplinkWindow / 2 : 1;
            const uint64_t want = std::min(target, std::max(behind, checked + 1));
            if (!road->network->checker.WaitForReceived(want, kWaitMs)) {
                state.SkipWithError("the uplink stopped");
                return;
            }
            checked = road->network->checker.Stats().received;
        }
    }
    const double seconds = Seconds(Clock::now() - start);
    (void)road->network->checker.WaitForReceived(sent, kWaitMs);
    const sim::NcmCheckerStats stats = road->network->checker.Stats();
    state.counters["bad"] = double(stats.badChecksum + stats.malformed);
    Report(state, checked, seconds, 2);
}

BENCHMARK(BM_NcmDownlink)->ArgNames({"prepared"})->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_NcmUplink)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
