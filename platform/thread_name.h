#pragma once
// Operating-system thread names. Linux keeps at most 15 characters; callers keep
// the full name themselves where it is printed.

#include <string>

namespace KezPlatform {

inline constexpr std::size_t kOsThreadNameMax = 15;

// Names the calling thread with the first 15 characters of `name`.
void SetOsThreadName(const char* name);

// The OS name of the calling thread (at most 15 characters).
std::string GetOsThreadName();

}  // namespace KezPlatform
