#pragma once
// Functions on plain zero-terminated texts. Null and empty texts are accepted everywhere
// and read as empty.
//
// Comparison rule: two texts are equal only when both are non-empty and their bytes
// match; an empty text equals nothing, not even another empty text. Every caller
// compares protocol tokens (methods, header names, codec names), so the no-case forms
// fold ASCII letters only and never depend on the locale.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Bytes before the terminator; 0 for null.
int TextLength(const char* text);
bool IsEmptyText(const char* text);

// Copies (appends) `source` into `dest`, a buffer of `destSize` bytes, cutting it so that
// the result always ends in a terminator. Nothing happens for a null or empty source
// (CopyText then returns 0). Otherwise returns the length of the text now in `dest`.
int CopyText(char* dest, std::size_t destSize, const char* source);
int AppendText(char* dest, std::size_t destSize, const char* source);

bool TextEquals(const char* a, const char* b);
bool TextEqualsNoCase(const char* a, const char* b);
// True when `text` occurs in `data`, ASCII case folded.
bool TextContainsNoCase(const char* data, const char* text);

// The first occurrence of `c` in `text`; null for a null or empty text, or for c == 0.
const char* FindCharInText(const char* text, char c);

// Index of the first ASCII-case-folded occurrence of `text` in the first `length` bytes
// of `data` (which need not be terminated); -1 when either is empty or `text` is longer.
int FindTextNoCase(const char* data, int length, const char* text);

// Leading blanks, an optional '+' and decimal digits, read as an unsigned 32-bit number
// (saturating at 4294967295); 0 when the text holds no such number.
std::uint32_t TextToUInt(const char* text);

// Bounded formatting that always terminates the buffer. 0 when there is no buffer, the
// size is 0 or negative, or there is no format (the buffer is then emptied when it
// exists); otherwise the number of characters written, or size - 1 when the output was
// cut.
int FormatText(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatTextV(char* buffer, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// ASCII case folding of one byte.
inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char16_t AsciiLower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// UTF-16 texts.
int WideTextLength(const char16_t* text);
bool IsEmptyWideText(const char16_t* text);
bool WideTextEqualsNoCase(const char16_t* a, const char16_t* b);
// Copies `source` into `dest`, a buffer of `destCount` characters, always terminated;
// returns the characters copied. Nothing happens for a null or empty source.
int CopyWideText(char16_t* dest, std::size_t destCount, const char16_t* source);
