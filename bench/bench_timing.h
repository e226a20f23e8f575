// Timing and report lines shared by the benchmark programs.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kezbench {

// The CPU time of the calling thread: on a shared machine, time spent preempted is not
// charged to either side of a comparison.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

// Nanoseconds per operation of `f`, which does `ops` operations per call: the best of
// `rounds` calls, so that a busy neighbour on a shared machine distorts the figure least.
template <class F>
double NanosPerOp(std::uint64_t ops, int rounds, F&& f) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(ops));
    }
    return best;
}

// One "name: value unit" line with the reference's figure and the ratio beside it.
inline void PrintBeside(const char* name, double ours, const char* refName, double ref) {
    std::printf("%s: %.2f ns/op  (%s: %.2f ns/op, ratio %.2f)\n", name, ours, refName, ref, ours / ref);
}

// The figures of repeated runs: their median, and the lowest and highest, so that a reader
// can tell a ratio from the noise of a shared machine.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

// "name_spread: min 1.90 median 2.05 max 2.20 unit (n runs)".
inline void PrintSpread(const char* name, const std::vector<double>& values, const char* unit) {
    const Spread s = SpreadOf(values);
    std::printf("%s_spread: min %.2f median %.2f max %.2f %s (%zu runs)\n", name, s.min, s.median, s.max,
                unit, values.size());
}

}  // namespace kezbench
