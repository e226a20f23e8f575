#pragma once
// The number of calls the call pool holds. The facade reads it without going to the
// server thread, which alone writes it; a reader may see it one step behind.

#include <atomic>
#include <cstdint>

inline std::atomic<uint32_t> g_activeCallCountSIP{0};
