#pragma once
// Conversion between UTF-8 (the narrow texts of this system) and UTF-16. Conversion is
// strict: overlong forms, encoded surrogates, code points above U+10FFFF, truncated
// sequences and unpaired surrogates make the whole input unconvertible.

#include <cstddef>

// UTF-16 units that `length` bytes of UTF-8 convert to, or -1 when they do not convert.
// With `out` (room for that many units) the units are written there too.
std::ptrdiff_t Utf8ToUtf16(const char* data, std::size_t length, char16_t* out = nullptr);

// UTF-8 bytes that `count` units of UTF-16 convert to, or -1 when they do not convert.
// With `out` (room for that many bytes) the bytes are written there too.
std::ptrdiff_t Utf16ToUtf8(const char16_t* data, std::size_t count, char* out = nullptr);
