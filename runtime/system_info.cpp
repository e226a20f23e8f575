/*
 * Thin wrappers over the system's clocks, affinity mask and thread id, with fallbacks where a
 * query can fail.
 */
#include "runtime/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

uint64_t GetTickCountMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t GetUnixTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

void FormatLocalTime(char* out, std::size_t size) {
    if (!out || size == 0) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[kLocalTimeTextSize] = {};
    // If the conversion fails, the text stays empty and the caller gets an empty string.
    if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(out, size, "%s", text);
}

uint32_t GetProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    // Reached when the mask can't be read, for example because it is larger than cpu_set_t.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

uint32_t GetCallingThreadId() {
    return static_cast<uint32_t>(gettid());
}
