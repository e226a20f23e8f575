#pragma once
// Fast pseudo-random numbers (MT19937) and GUID texts. Each runtime copy has its own
// process-wide generator, seeded once from the system's random device; calls from
// several threads are serialised. These numbers are predictable to anyone who sees
// enough of them: secrets come from secure_random.h instead.

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_copy.h"

class CSysStringA;

namespace KezRuntime {

// Uniform in 0 .. 2^31 - 1 from the copy's own generator.
template <class Copy>
uint32_t RandomUInt31T();

}  // namespace KezRuntime

uint32_t RandomUInt31();

// Shuffles [first, last) uniformly with a fresh generator seeded from the random device.
void ShuffleUInt16(uint16_t* first, uint16_t* last);

// Seed the C library's simple generator (rand).
void SeedRandom(uint32_t value);
void SeedRandomFromTicks();

// Characters of a GUID text, without the terminator.
inline constexpr std::size_t kGuidTextLength = 36;

// Writes a new random GUID as "%08x-%04x-%04x-%04x-%012llx" (Data1, Data2, Data3, the
// first two bytes of Data4 as one 16-bit number, the last six as one 48-bit number),
// terminated. False, `out` unchanged, when `size` is below 37 or no GUID can be made.
bool MakeGuidText(char* out, std::size_t size);
bool MakeGuidText(CSysStringA& out);

namespace KezSystemWebRTC {

uint32_t RandomUInt31();
// Uniform in 0 .. 255 from a third generator of its own.
uint8_t RandomByte();

}  // namespace KezSystemWebRTC
