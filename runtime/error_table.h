#pragma once
// The library's numbered errors and their fixed English texts. Facades keep the number
// of their last failure; the host reads the number and the text, and error-log events
// carry both.

#include <cstddef>
#include <cstdint>

// Callers hand a buffer of this size to GetErrorText.
inline constexpr std::size_t kErrorTextSize = 512;

// The text of `code`, or null when the code has no text of its own.
const char* FindErrorText(int32_t code);

// Copies the text of `code` into `buffer` (always terminated, cut to `size`). A code
// without a text reads as "Unknown Error: <code>".
void GetErrorText(int32_t code, char* buffer, std::size_t size = kErrorTextSize);
