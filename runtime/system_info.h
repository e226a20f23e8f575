#pragma once
// Time and processor queries.

#include <cstddef>
#include <cstdint>

// Milliseconds on the monotonic clock the thread loops' timers use (since boot).
uint64_t GetTickCountMs();

// Seconds since 1970-01-01 UTC.
int64_t GetUnixTime();

// Size of the buffer FormatLocalTime expects.
inline constexpr std::size_t kLocalTimeTextSize = 128;

// The current local time as "%Y-%m-%dT%H:%M:%S", terminated, cut to `size`.
void FormatLocalTime(char* out, std::size_t size = kLocalTimeTextSize);

// Processors this process may run on (its affinity mask); at least 1.
uint32_t GetProcessorCount();

// The calling thread's kernel id.
uint32_t GetCallingThreadId();
