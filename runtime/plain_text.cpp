/*
 * Measures, copies, compares, searches, parses and formats zero-terminated texts in memory the
 * caller owns; nothing here allocates or keeps state. Narrow copying and appending end in one
 * bounded writer, and the narrow and wide no-case comparisons share one template. Cut output still
 * ends in a terminator, so a returned length never counts more than the buffer holds.
 */
#include "runtime/plain_text.h"

#include <climits>
#include <cstdio>
#include <cstring>

int TextLength(const char* text) {
    if (!text) return 0;
    std::size_t n = std::strlen(text);
    // A length beyond the range of int is reported as INT_MAX instead of turning negative.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

bool IsEmptyText(const char* text) {
    return !text || !*text;
}

namespace {

// Writes `source` at `dest + at` within `destSize` bytes; returns the new length.
int PutText(char* dest, std::size_t destSize, std::size_t at, const char* source) {
    // Needs at < destSize, or the unsigned subtraction wraps. With destSize 8 and at 5 the room is
    // 2, so "abc" is cut to "ab" and the terminator lands at index 7.
    std::size_t room = destSize - 1 - at;
    std::size_t n = std::strlen(source);
    if (n > room) n = room;
    std::memcpy(dest + at, source, n);
    dest[at + n] = 0;
    return static_cast<int>(at + n);
}

// Narrow and wide texts compare alike: under the comparison rule, ASCII letters folded.
template <class Char>
bool EqualsFoldingAscii(const Char* a, const Char* b) {
    if (!a || !*a || !b || !*b) return false;
    for (; *a && *b; ++a, ++b)
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    // At least one text has ended here, so they match only if both have: "opus" against "opus2"
    // compares 0 with '2' and fails.
    return *a == *b;
}

}  // namespace

int CopyText(char* dest, std::size_t destSize, const char* source) {
    if (!dest || destSize == 0) return 0;
    // `dest` keeps its old text here, so a result of 0 does not mean that it is empty.
    if (IsEmptyText(source)) return 0;
    return PutText(dest, destSize, 0, source);
}

int AppendText(char* dest, std::size_t destSize, const char* source) {
    if (!dest || destSize == 0) return 0;
    std::size_t at = strnlen(dest, destSize);
    if (at == destSize) {  // not terminated within its buffer: make it so
        dest[destSize - 1] = 0;
        return static_cast<int>(destSize - 1);
    }
    if (IsEmptyText(source)) return static_cast<int>(at);
    return PutText(dest, destSize, at, source);
}

bool TextEquals(const char* a, const char* b) {
    return !IsEmptyText(a) && !IsEmptyText(b) && std::strcmp(a, b) == 0;
}

bool TextEqualsNoCase(const char* a, const char* b) {
    return EqualsFoldingAscii(a, b);
}

bool TextContainsNoCase(const char* data, const char* text) {
    return FindTextNoCase(data, TextLength(data), text) >= 0;
}

const char* FindCharInText(const char* text, char c) {
    if (IsEmptyText(text) || c == 0) return nullptr;
    return std::strchr(text, c);
}

int FindTextNoCase(const char* data, int length, const char* text) {
    int m = TextLength(text);
    if (!data || length <= 0 || m == 0 || m > length) return -1;
    const char first = AsciiLower(text[0]);
    // The last start that leaves room for `m` bytes is length - m: with 5 bytes and a 3-byte text,
    // index 2.
    for (int i = 0; i <= length - m; ++i) {
        if (AsciiLower(data[i]) != first) continue;
        int k = 1;
        while (k < m && AsciiLower(data[i + k]) == AsciiLower(text[k])) ++k;
        if (k == m) return i;
    }
    return -1;
}

std::uint32_t TextToUInt(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    if (*text == '+') ++text;
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned>(*text - '0');
        // Checking after each digit keeps `value` within 32 bits before the next multiplication,
        // so the 64-bit value cannot overflow however many digits follow.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

int FormatTextV(char* buffer, int size, const char* format, va_list args) {
    if (!buffer || size <= 0) return 0;
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    int n = std::vsnprintf(buffer, static_cast<std::size_t>(size), format, args);
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    // vsnprintf returns the length the uncut output would have: 12 characters into a size of 8
    // give 7 here.
    return n >= size ? size - 1 : n;
}

int FormatText(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatTextV(buffer, size, format, args);
    va_end(args);
    return n;
}

int WideTextLength(const char16_t* text) {
    if (!text) return 0;
    const char16_t* p = text;
    while (*p) ++p;
    return static_cast<int>(p - text);
}

bool IsEmptyWideText(const char16_t* text) {
    return !text || !*text;
}

bool WideTextEqualsNoCase(const char16_t* a, const char16_t* b) {
    return EqualsFoldingAscii(a, b);
}

int CopyWideText(char16_t* dest, std::size_t destCount, const char16_t* source) {
    if (!dest || destCount == 0) return 0;
    if (IsEmptyWideText(source)) return 0;
    std::size_t n = 0;
    // The n + 1 keeps one place for the terminator. The cut counts UTF-16 units, so it can split a
    // surrogate pair.
    for (; n + 1 < destCount && source[n]; ++n) dest[n] = source[n];
    dest[n] = 0;
    return static_cast<int>(n);
}
