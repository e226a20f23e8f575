#pragma once
// The library's own text types: the narrow string CSysStringA (UTF-8, the system's
// "ANSI" text) used everywhere and the UTF-16 string CSysStringW of the AI side.
//
// A string is one pointer. The empty string points at a shared literal that is never
// freed, so empty strings cost nothing. Any other text lives in an owned buffer from
// AllocStringBuffer: a string object on the stack of a dispatcher callback (or, on a
// global-copy thread, inside its arena) gets arena memory, any other gets heap memory.
// Arena-backed strings therefore must not outlive the callback or leave the thread;
// copying a string into a heap object gives the copy a heap buffer, and moving one
// steals the buffer only when it is heap memory.
//
// Every operation accepts null or empty texts and treats them as empty. Comparisons
// follow the rule of plain_text.h: an empty text equals nothing.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/plain_text.h"

class CSysStringW;

namespace KezRuntime {
// The shared empty texts. They sit behind a zeroed header like owned buffers, so even a
// stray FreeStringBuffer on them reads an arena owner byte and does nothing. Known here so
// that making and dropping an empty string stays inline.
struct alignas(16) CSharedEmptyTextA {
    char header[16];
    char text[16];
};
struct alignas(16) CSharedEmptyTextW {
    char header[16];
    char16_t text[8];
};
inline CSharedEmptyTextA g_sharedEmptyA{};
inline CSharedEmptyTextW g_sharedEmptyW{};
}  // namespace KezRuntime

class CSysStringA {
  public:
    // Longest text Format produces; longer output is cut.
    static constexpr int kFormatMax = 63999;

    CSysStringA() noexcept : text_(KezRuntime::g_sharedEmptyA.text) {}
    CSysStringA(const CSysStringA& other);
    CSysStringA(CSysStringA&& other) noexcept;
    explicit CSysStringA(const char* text);
    // UTF-16 to UTF-8; an empty or unconvertible text gives the empty string.
    explicit CSysStringA(const char16_t* text);
    explicit CSysStringA(const CSysStringW& text);
    // Decimal text of the number.
    explicit CSysStringA(std::int32_t value);
    ~CSysStringA() {
        if (text_ != KezRuntime::g_sharedEmptyA.text) Empty();
    }

    CSysStringA& operator=(const CSysStringA& other);
    CSysStringA& operator=(CSysStringA&& other) noexcept;
    CSysStringA& operator=(const char* text);

    void AssignString(const CSysStringA& other);
    void AssignText(const char* text);
    // Copy of `length` bytes of `data`; a length of 0 or less empties the string.
    void SetText(const char* data, int length);
    // Drops the text and returns a new buffer of length + 1 bytes with the terminator at
    // `length` and undefined content; null (and an empty string) for a negative length.
    char* GetBufferSetLength(int length);
    void AssignWideText(const char16_t* text);
    void AssignWideString(const CSysStringW& text);
    // Releases the buffer; the string points at the shared literal again.
    void Empty() noexcept;

    const char* GetText() const { return text_; }
    int GetLength() const { return TextLength(text_); }
    bool IsEmpty() const { return !*text_; }
    bool Equals(const char* text) const { return TextEquals(text_, text); }
    bool EqualsString(const CSysStringA& other) const { return TextEquals(text_, other.text_); }
    bool EqualsNoCase(const char* text) const { return TextEqualsNoCase(text_, text); }
    // Index of the first occurrence at or after `start`; -1 when none, when the text is
    // empty or when `start` is outside the string.
    int Find(const char* text, int start = 0) const;
    int FindNoCase(const char* text, int start = 0) const;
    int FindChar(char c, int start = 0) const;
    int ReverseFind(char c) const;
    bool ContainsNoCase(const char* text) const { return TextContainsNoCase(text_, text); }
    std::uint32_t ToUInt() const { return TextToUInt(text_); }

    void Append(const char* text);
    void Append(const CSysStringA& other) { Append(other.text_); }
    CSysStringA& operator+=(const char* text) {
        Append(text);
        return *this;
    }
    CSysStringA& operator+=(const CSysStringA& other) {
        Append(other.text_);
        return *this;
    }
    static CSysStringA ConcatStrings(const CSysStringA& left, const CSysStringA& right);
    static CSysStringA ConcatTextString(const char* left, const CSysStringA& right);
    static CSysStringA ConcatStringText(const CSysStringA& left, const char* right);

    // printf formatting; at most kFormatMax characters are kept. Nothing (or a failed
    // format) empties the string.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // The `count` bytes from `start` when 0 <= start < length and start + count <= length
    // (a count of -1 means: to the end); the empty string otherwise.
    CSysStringA Mid(int start, int count) const;
    static CSysStringA MidOfText(const char* text, int start, int count);
    CSysStringA Left(int count) const { return Mid(0, count); }
    // Removes the bytes Mid would return; otherwise no change.
    void Delete(int start, int count);
    // Replaces every non-overlapping occurrence of `oldText`, left to right.
    void Replace(const char* oldText, const char* newText);
    void RemoveChar(char c);
    void RemoveText(const char* text);
    // ASCII letters only, in place.
    void MakeLower();
    void MakeUpper();
    // Removes leading and trailing spaces (character 32 only).
    void Trim();
    // Remove every repetition of `text` at the start (end); true when something went.
    bool TrimLeft(const char* text);
    bool TrimRight(const char* text);

  private:
    // A buffer for `length` bytes of text owned by this object, terminated at `length`.
    char* NewBuffer(std::size_t length);
    // Releases the current buffer and takes `buffer` (null: the shared literal).
    void Adopt(char* buffer) noexcept;
    void ReplaceWith(const char* data, std::size_t length);

    char* text_;
};

static_assert(sizeof(CSysStringA) == sizeof(char*));

class CSysStringW {
  public:
    CSysStringW() noexcept : text_(KezRuntime::g_sharedEmptyW.text) {}
    CSysStringW(const CSysStringW& other);
    CSysStringW(CSysStringW&& other) noexcept;
    explicit CSysStringW(const char16_t* text);
    // From UTF-8; an unconvertible text gives the empty string.
    explicit CSysStringW(const char* text);
    ~CSysStringW() {
        if (text_ != KezRuntime::g_sharedEmptyW.text) Empty();
    }

    CSysStringW& operator=(const CSysStringW& other);
    CSysStringW& operator=(CSysStringW&& other) noexcept;

    void AssignString(const CSysStringW& other);
    void AssignWideText(const char16_t* text);
    void AssignText(const char* text);
    void Empty() noexcept;
    // Drops the text and returns a zero-filled buffer of count + 1 characters; null (and
    // an empty string) for a negative count.
    char16_t* GetBufferSetLength(int count);

    const char16_t* GetText() const { return text_; }
    int GetLength() const { return WideTextLength(text_); }
    bool IsEmpty() const { return !*text_; }

    // The whole text as UTF-8 in a new zero-filled buffer of (UTF-8 length + 16) bytes;
    // `bytes` excludes the terminator. With `heap` the buffer is malloc'd and the caller
    // frees it with std::free; otherwise it comes from the calling dispatcher thread's
    // arena. False with no buffer and 0 for an empty or unconvertible text, or without
    // `heap` on a thread that has no arena.
    bool ToUTF8(char*& buffer, std::size_t& bytes, bool heap) const;
    // Replaces the text by the UTF-16 form of `length` bytes of UTF-8; nothing changes
    // (and false) when the data is empty or does not convert.
    bool SetFromUTF8(const char* data, int length);
    // Formats with a UTF-8 printf format (and UTF-8 "%s" arguments) and stores the result
    // as UTF-16. Returns the number of characters; an empty result empties the string
    // and gives 0. A format that cannot be measured gives 0 and output that does not
    // convert gives -1, both leaving the string unchanged.
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    char16_t* NewBuffer(std::size_t count);
    void Adopt(char16_t* buffer) noexcept;
    bool AssignUtf8(const char* data, std::size_t length);

    char16_t* text_;
};

static_assert(sizeof(CSysStringW) == sizeof(char16_t*));

// Turns the letters A to Z of `source` to lower case, moves its text into the returned
// string and leaves `source` empty.
CSysStringA LowerCaseKey(CSysStringA& source);

// The calling thread's full name in the global copy (KezSystemWebRTC: in that copy); the
// empty string on a thread without a context.
void GetCurrentThreadName(CSysStringA& out);
namespace KezSystemWebRTC {
void GetCurrentThreadName(CSysStringA& out);
}  // namespace KezSystemWebRTC
