// Measuring helpers the benchmarks share: processor time of the calling thread, the plain-memcpy
// baseline, a baseline's best-of-five sample scaled to a run, and percentiles of timed samples.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

// Processor time of the calling thread, in seconds: baselines are timed this way so that other load
// on the machine does not count against them.
inline double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds that `count` plain copies of one `size`-byte piece take.
inline double MemcpySeconds(size_t size, uint64_t count) {
    std::vector<uint8_t> source(size, 0x5A);
    std::vector<uint8_t> destination(size);
    const double start = ThreadSeconds();
    for (uint64_t t = 0; t < count; t++) {
        std::memcpy(destination.data(), source.data(), size);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    return ThreadSeconds() - start;
}

// A baseline's seconds for `count` units: the fastest of five samples of at most `sampleCap` units
// (the baselines are linear in the count), scaled up.
template <typename F>
double BaselineSeconds(uint64_t count, uint64_t sampleCap, F seconds) {
    const uint64_t sample = std::max<uint64_t>(1, std::min<uint64_t>(count, sampleCap));
    double best = 0;
    for (int i = 0; i < 5; i++) {
        const double s = seconds(sample);
        best = i == 0 || s < best ? s : best;
    }
    return best * double(count) / double(sample);
}

// The `p` quantile (0..1) of `values`, nearest rank; 0 for no values.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace bench
