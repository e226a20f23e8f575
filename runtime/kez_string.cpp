/*
 * Stores, converts and edits zero-terminated text in two string types, one of bytes and one of
 * UTF-16 units, with UTF-8 as the form used between them. The constructors here first point the
 * object at a shared empty text, so later steps find a valid pointer to compare and replace. An
 * edit that needs new memory takes one path: NewBuffer allocates for the object, the code fills
 * that buffer from the old text and the arguments, and Adopt releases the old buffer and installs
 * the new one. Equal-length replacement, case changes and right trimming write into the current
 * buffer instead.
 */
#include "runtime/kez_string.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"
#include "runtime/utf_text.h"

namespace {

static_assert(sizeof(KezRuntime::CSharedEmptyTextA::header) == KezRuntime::kStringBufferHeader);

// The address doubles as a marker: Adopt compares against it to tell a buffer that must be freed
// from the static text that must not. No method may write to this text, since other empty strings
// point at it too.
char* SharedA() {
    return KezRuntime::g_sharedEmptyA.text;
}
char16_t* SharedW() {
    return KezRuntime::g_sharedEmptyW.text;
}

// Resolves Mid's range: true with the byte count when the range is valid.
bool MidRange(int length, int start, int& count) {
    // The start must lie inside the text, so a start equal to the length is refused even with a
    // count of -1.
    if (length <= 0 || start < 0 || start >= length) return false;
    // A count of -1 means up to the end: length 5 and start 2 give 3. A larger count is refused,
    // not clipped, so 4 fails in the same text.
    if (count == -1) count = length - start;
    return count > 0 && count <= length - start;
}

}  // namespace

// ---- CSysStringA: construction and assignment ----------------------------------------

CSysStringA::CSysStringA(const CSysStringA& other) : text_(SharedA()) {
    AssignText(other.text_);
}

// The pointer is set to the shared text before the assignment runs, because Adopt would otherwise
// compare and free an uninitialised pointer.
CSysStringA::CSysStringA(CSysStringA&& other) noexcept : text_(SharedA()) {
    *this = static_cast<CSysStringA&&>(other);
}

CSysStringA::CSysStringA(const char* text) : text_(SharedA()) {
    AssignText(text);
}

CSysStringA::CSysStringA(const char16_t* text) : text_(SharedA()) {
    AssignWideText(text);
}

CSysStringA::CSysStringA(const CSysStringW& text) : text_(SharedA()) {
    AssignWideText(text.GetText());
}

CSysStringA::CSysStringA(std::int32_t value) : text_(SharedA()) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    // to_chars writes no terminator, so the length is passed on and NewBuffer adds the zero. The
    // longest value, -2147483648, takes 11 of the 16 characters.
    ReplaceWith(digits, static_cast<std::size_t>(end - digits));
}

CSysStringA& CSysStringA::operator=(const CSysStringA& other) {
    AssignString(other);
    return *this;
}

CSysStringA& CSysStringA::operator=(CSysStringA&& other) noexcept {
    if (this == &other) return *this;
    if (other.text_ == SharedA()) {
        Empty();
    } else if (!IsArenaStringBuffer(other.text_)) {
        // Heap memory may go anywhere; arena memory only where the owner rule puts it,
        // so an arena text is copied under this object's own rule instead.
        Adopt(other.text_);
        // The buffer now belongs to this object; without this reset both objects would free it.
        other.text_ = SharedA();
    } else {
        // The source keeps its text in this case, so a caller that needs it empty after a move has
        // to clear it.
        AssignText(other.text_);
    }
    return *this;
}

CSysStringA& CSysStringA::operator=(const char* text) {
    AssignText(text);
    return *this;
}

void CSysStringA::AssignString(const CSysStringA& other) {
    if (this != &other) AssignText(other.text_);
}

void CSysStringA::AssignText(const char* text) {
    std::size_t n = text ? std::strlen(text) : 0;
    ReplaceWith(text, n);
}

// Copies exactly the given number of bytes, so the data needs no terminator. A zero byte inside is
// copied too, but methods that measure with strlen take it as the end of the text.
void CSysStringA::SetText(const char* data, int length) {
    if (!data || length <= 0) {
        Empty();
        return;
    }
    ReplaceWith(data, static_cast<std::size_t>(length));
}

// The old text is dropped, not carried over. Only the terminator is written here, and the caller
// fills the characters before it. A length of 0 still gives an owned, writable one-byte buffer; a
// negative length empties the string and returns null.
char* CSysStringA::GetBufferSetLength(int length) {
    if (length < 0) {
        Empty();
        return nullptr;
    }
    char* buffer = NewBuffer(static_cast<std::size_t>(length));
    Adopt(buffer);
    return buffer;
}

void CSysStringA::AssignWideText(const char16_t* text) {
    std::size_t count = static_cast<std::size_t>(WideTextLength(text));
    // The first conversion has no output buffer and only measures; the second, below, writes into
    // a buffer of that size. A result of 0 or less empties the string instead of keeping the old
    // text.
    std::ptrdiff_t bytes = count ? Utf16ToUtf8(text, count) : -1;
    if (bytes <= 0) {
        Empty();
        return;
    }
    char* buffer = NewBuffer(static_cast<std::size_t>(bytes));
    Utf16ToUtf8(text, count, buffer);
    Adopt(buffer);
}

void CSysStringA::AssignWideString(const CSysStringW& text) {
    AssignWideText(text.GetText());
}

void CSysStringA::Empty() noexcept {
    Adopt(nullptr);
}

// Allocates for this object without touching its current text, which therefore stays readable
// until Adopt. The object's address goes along because it decides where the memory comes from.
char* CSysStringA::NewBuffer(std::size_t length) {
    char* buffer = static_cast<char*>(AllocStringBuffer(this, length + 1));
    buffer[length] = 0;
    return buffer;
}

// Takes ownership of the buffer, or returns to the shared text on null. The old text is gone
// afterwards, so whatever is still to be read from it must be copied before this call.
void CSysStringA::Adopt(char* buffer) noexcept {
    if (text_ != SharedA()) FreeStringBuffer(text_);
    text_ = buffer ? buffer : SharedA();
}

void CSysStringA::ReplaceWith(const char* data, std::size_t length) {
    if (!data || length == 0) {
        Empty();
        return;
    }
    // The source may lie inside the current buffer: copy first, release after.
    char* buffer = NewBuffer(length);
    std::memcpy(buffer, data, length);
    Adopt(buffer);
}

// ---- CSysStringA: queries ------------------------------------------------------------

int CSysStringA::Find(const char* text, int start) const {
    int length = GetLength();
    // An empty search text is refused here because string_view would report it as found at the
    // start position.
    if (start < 0 || start >= length || IsEmptyText(text)) return -1;
    std::size_t at = std::string_view(text_, length).find(text, static_cast<std::size_t>(start));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int CSysStringA::FindNoCase(const char* text, int start) const {
    int length = GetLength();
    if (start < 0 || start >= length) return -1;
    int at = FindTextNoCase(text_ + start, length - start, text);
    // The helper counts from the start position, so the offset is added back: a hit at 2 with
    // start 3 is returned as 5.
    return at < 0 ? -1 : at + start;
}

int CSysStringA::FindChar(char c, int start) const {
    int length = GetLength();
    if (c == 0 || start < 0 || start >= length) return -1;
    const void* at = std::memchr(text_ + start, c, static_cast<std::size_t>(length - start));
    return at ? static_cast<int>(static_cast<const char*>(at) - text_) : -1;
}

int CSysStringA::ReverseFind(char c) const {
    // strrchr would match the terminator for a zero character and return the length as if it were
    // a position.
    if (c == 0) return -1;
    const char* at = std::strrchr(text_, c);
    return at ? static_cast<int>(at - text_) : -1;
}

// ---- CSysStringA: editing ------------------------------------------------------------

void CSysStringA::Append(const char* text) {
    std::size_t add = text ? std::strlen(text) : 0;
    if (add == 0) return;
    std::size_t have = std::strlen(text_);
    char* buffer = NewBuffer(have + add);
    std::memcpy(buffer, text_, have);
    std::memcpy(buffer + have, text, add);
    Adopt(buffer);
}

CSysStringA CSysStringA::ConcatStrings(const CSysStringA& left, const CSysStringA& right) {
    return ConcatTextString(left.text_, right);
}

// The buffer is requested through the result, not through either operand, so it is allocated under
// the result's own rule. A null left text counts as empty, and two empty operands give the shared
// text without an allocation.
CSysStringA CSysStringA::ConcatTextString(const char* left, const CSysStringA& right) {
    CSysStringA result;
    std::size_t a = left ? std::strlen(left) : 0, b = std::strlen(right.text_);
    if (a + b == 0) return result;
    char* buffer = result.NewBuffer(a + b);
    if (a) std::memcpy(buffer, left, a);
    std::memcpy(buffer + a, right.text_, b);
    result.Adopt(buffer);
    return result;
}

CSysStringA CSysStringA::ConcatStringText(const CSysStringA& left, const char* right) {
    CSysStringA result;
    std::size_t a = std::strlen(left.text_), b = right ? std::strlen(right) : 0;
    if (a + b == 0) return result;
    char* buffer = result.NewBuffer(a + b);
    std::memcpy(buffer, left.text_, a);
    if (b) std::memcpy(buffer + a, right, b);
    result.Adopt(buffer);
    return result;
}

void CSysStringA::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CSysStringA::FormatV(const char* format, va_list args) {
    if (!format) {
        Empty();
        return;
    }
    // Measure, then format straight into a buffer of the kept size: no work buffer.
    va_list measure;
    // A va_list can be walked only once, so the measuring pass uses a copy and leaves the original
    // for the real formatting.
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) {
        Empty();
        return;
    }
    // Longer output is cut at kFormatMax. vsnprintf is given one byte more than the kept length
    // and uses it for the terminator.
    std::size_t keep = n > kFormatMax ? kFormatMax : static_cast<std::size_t>(n);
    // The arguments may point into the current text: it is released only afterwards.
    char* buffer = NewBuffer(keep);
    std::vsnprintf(buffer, keep + 1, format, args);
    Adopt(buffer);
}

CSysStringA CSysStringA::Mid(int start, int count) const {
    return MidOfText(text_, start, count);
}

// An invalid range gives an empty string. From "abcdef", start 2 and count 3 give "cde", while
// start 2 and count 9 give nothing.
CSysStringA CSysStringA::MidOfText(const char* text, int start, int count) {
    CSysStringA result;
    if (MidRange(TextLength(text), start, count))
        result.ReplaceWith(text + start, static_cast<std::size_t>(count));
    return result;
}

void CSysStringA::Delete(int start, int count) {
    int length = GetLength();
    // An invalid range leaves the text as it is. For "abcdef" with start 1 and count 2, the rest
    // is 4 bytes: "a" is copied first, then the 3 bytes of "def".
    if (!MidRange(length, start, count)) return;
    std::size_t rest = static_cast<std::size_t>(length - count);
    if (rest == 0) {
        Empty();
        return;
    }
    char* buffer = NewBuffer(rest);
    std::memcpy(buffer, text_, static_cast<std::size_t>(start));
    std::memcpy(buffer + start, text_ + start + count, static_cast<std::size_t>(length - start - count));
    Adopt(buffer);
}

// Replaces matches from left to right without overlap. Inserted text is not searched again, as
// each search resumes behind the match in the old text. An empty search text changes nothing.
void CSysStringA::Replace(const char* oldText, const char* newText) {
    std::size_t m = oldText ? std::strlen(oldText) : 0;
    if (IsEmpty() || m == 0) return;
    std::size_t k = newText ? std::strlen(newText) : 0;
    std::string_view text(text_), old(oldText, m);
    // With equal lengths the text keeps its size, so each match is overwritten in place and
    // nothing is allocated.
    if (k == m) {
        for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + m))
            std::memmove(text_ + at, newText, k);
        return;
    }
    std::size_t hits = 0;
    for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + m)) ++hits;
    if (hits == 0) return;
    // Replacing "--" by "+" in "a--b--c" gives 7 - 2*2 + 2*1 = 5. The subtraction cannot wrap,
    // because the counted matches do not overlap and all lie within the text.
    std::size_t length = text.size() - hits * m + hits * k;
    if (length == 0) {
        Empty();
        return;
    }
    char* buffer = NewBuffer(length);
    char* out = buffer;
    std::size_t from = 0;
    for (std::size_t at = text.find(old); at != std::string_view::npos; at = text.find(old, at + m)) {
        std::memcpy(out, text_ + from, at - from);
        out += at - from;
        if (k) std::memcpy(out, newText, k);  // newText may lie in the old buffer: still intact
        out += k;
        from = at + m;
    }
    std::memcpy(out, text_ + from, text.size() - from);
    Adopt(buffer);
}

void CSysStringA::RemoveChar(char c) {
    const char text[2] = {c, 0};
    Replace(text, "");
}

void CSysStringA::RemoveText(const char* text) {
    Replace(text, "");
}

// Works in place. On the shared empty text the loop ends at once, so nothing is written to it.
void CSysStringA::MakeLower() {
    for (char* p = text_; *p; ++p) *p = AsciiLower(*p);
}

void CSysStringA::MakeUpper() {
    for (char* p = text_; *p; ++p) *p = AsciiUpper(*p);
}

// Removes whole repetitions of the text, not single characters from a set: trimming "ab" turns
// "ababc" into "c" and "abac" into "ac". Returns true only when something was removed.
bool CSysStringA::TrimLeft(const char* text) {
    std::size_t m = text ? std::strlen(text) : 0;
    if (m == 0 || IsEmpty()) return false;
    std::size_t length = std::strlen(text_), from = 0;
    while (length - from >= m && std::memcmp(text_ + from, text, m) == 0) from += m;
    if (from == 0) return false;
    ReplaceWith(text_ + from, length - from);
    return true;
}

// The mirror of TrimLeft, but it shortens in place. The test of end against m keeps the offset
// from going below the start of the text.
bool CSysStringA::TrimRight(const char* text) {
    std::size_t m = text ? std::strlen(text) : 0;
    if (m == 0 || IsEmpty()) return false;
    std::size_t length = std::strlen(text_), end = length;
    while (end >= m && std::memcmp(text_ + end - m, text, m) == 0) end -= m;
    if (end == length) return false;
    text_[end] = 0;  // an owned buffer: the text was not empty
    return true;
}

void CSysStringA::Trim() {
    TrimLeft(" ");
    // A text of spaces alone is now the shared empty text, and the terminator write below must not
    // reach it.
    if (IsEmpty()) return;
    std::size_t end = std::strlen(text_);
    while (end > 0 && text_[end - 1] == ' ') --end;
    text_[end] = 0;
}

// ---- CSysStringW ---------------------------------------------------------------------

CSysStringW::CSysStringW(const CSysStringW& other) : text_(SharedW()) {
    AssignWideText(other.text_);
}

CSysStringW::CSysStringW(CSysStringW&& other) noexcept : text_(SharedW()) {
    *this = static_cast<CSysStringW&&>(other);
}

CSysStringW::CSysStringW(const char16_t* text) : text_(SharedW()) {
    AssignWideText(text);
}

CSysStringW::CSysStringW(const char* text) : text_(SharedW()) {
    AssignText(text);
}

CSysStringW& CSysStringW::operator=(const CSysStringW& other) {
    AssignString(other);
    return *this;
}

CSysStringW& CSysStringW::operator=(CSysStringW&& other) noexcept {
    if (this == &other) return *this;
    if (other.text_ == SharedW()) {
        Empty();
    } else if (!IsArenaStringBuffer(other.text_)) {
        Adopt(other.text_);
        other.text_ = SharedW();
    } else {
        AssignWideText(other.text_);
    }
    return *this;
}

void CSysStringW::AssignString(const CSysStringW& other) {
    if (this != &other) AssignWideText(other.text_);
}

void CSysStringW::AssignWideText(const char16_t* text) {
    std::size_t count = static_cast<std::size_t>(WideTextLength(text));
    if (count == 0) {
        Empty();
        return;
    }
    char16_t* buffer = NewBuffer(count);
    std::memcpy(buffer, text, count * sizeof(char16_t));
    Adopt(buffer);
}

void CSysStringW::AssignText(const char* text) {
    // Null, empty or unconvertible input clears the string here, whereas SetFromUTF8 reports false
    // and keeps the old text.
    if (!AssignUtf8(text, text ? std::strlen(text) : 0)) Empty();
}

void CSysStringW::Empty() noexcept {
    Adopt(nullptr);
}

char16_t* CSysStringW::GetBufferSetLength(int count) {
    if (count < 0) {
        Empty();
        return nullptr;
    }
    char16_t* buffer = NewBuffer(static_cast<std::size_t>(count));
    Adopt(buffer);
    return buffer;
}

char16_t* CSysStringW::NewBuffer(std::size_t count) {
    // Keeps 2 * count + 2 from wrapping round to a small size that the caller would then write
    // past.
    if (count > (SIZE_MAX - 2) / 2) throw std::bad_alloc();
    std::size_t bytes = 2 * count + 2;
    void* buffer = AllocStringBuffer(this, bytes);
    // The whole buffer is zeroed, which supplies the terminator and also clears any spare units a
    // caller asks for.
    std::memset(buffer, 0, bytes);
    return static_cast<char16_t*>(buffer);
}

void CSysStringW::Adopt(char16_t* buffer) noexcept {
    if (text_ != SharedW()) FreeStringBuffer(text_);
    text_ = buffer ? buffer : SharedW();
}

bool CSysStringW::AssignUtf8(const char* data, std::size_t length) {
    if (!data || length == 0) return false;
    std::ptrdiff_t units = Utf8ToUtf16(data, length);
    if (units <= 0) return false;
    char16_t* buffer = NewBuffer(static_cast<std::size_t>(units));
    Utf8ToUtf16(data, length, buffer);
    Adopt(buffer);
    return true;
}

bool CSysStringW::SetFromUTF8(const char* data, int length) {
    return length > 0 && AssignUtf8(data, static_cast<std::size_t>(length));
}

// Gives the caller a zero-terminated UTF-8 copy. With `heap` it comes from malloc and the caller
// frees it; otherwise it lives in the calling thread's arena. An empty text, a failed conversion
// or missing memory returns false with null and 0. `bytes` leaves out the terminator and the spare
// zeros behind the text.
bool CSysStringW::ToUTF8(char*& buffer, std::size_t& bytes, bool heap) const {
    buffer = nullptr;
    bytes = 0;
    std::size_t count = static_cast<std::size_t>(GetLength());
    std::ptrdiff_t n = count ? Utf16ToUtf8(text_, count) : -1;
    if (n <= 0) return false;
    std::size_t size = static_cast<std::size_t>(n) + 16;
    char* out = static_cast<char*>(heap ? std::malloc(size) : CallingThreadArenaAlloc(size));
    if (!out) return false;
    std::memset(out, 0, size);
    Utf16ToUtf8(text_, count, out);
    buffer = out;
    bytes = static_cast<std::size_t>(n);
    return true;
}

// Formats as bytes and converts the result from UTF-8. Returns the number of UTF-16 units, or -1
// when the conversion fails; the old text then stays. A null format or a formatting error returns
// 0 and also leaves the text alone.
int CSysStringW::Format(const char* format, ...) {
    if (!format) return 0;
    va_list args, measure;
    va_start(args, format);
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        va_end(args);
        return 0;
    }
    // The narrow form is temporary: the arena when there is one, the heap otherwise.
    std::size_t size = static_cast<std::size_t>(n) + 1;
    char* arena = static_cast<char*>(CallingThreadArenaAlloc(size));
    char* narrow = arena ? arena : static_cast<char*>(std::malloc(size));
    if (!narrow) {
        va_end(args);
        throw std::bad_alloc();
    }
    std::vsnprintf(narrow, size, format, args);
    va_end(args);
    std::ptrdiff_t units = n == 0 ? 0 : Utf8ToUtf16(narrow, static_cast<std::size_t>(n));
    if (units > 0) {
        // Five units of text ask for 12, and NewBuffer adds the terminator, so 13 units are
        // allocated and 8 zeros follow the text.
        char16_t* buffer = NewBuffer(static_cast<std::size_t>(units) + 7);  // n + 8 characters
        Utf8ToUtf16(narrow, static_cast<std::size_t>(n), buffer);
        Adopt(buffer);
    } else if (units == 0) {
        Empty();
    }
    // Only the malloc fallback is freed; arena memory is not released one block at a time here.
    if (!arena) std::free(narrow);
    return units < 0 ? -1 : static_cast<int>(units);
}

// ---- helpers -------------------------------------------------------------------------

CSysStringA LowerCaseKey(CSysStringA& source) {
    source.MakeLower();
    CSysStringA key(static_cast<CSysStringA&&>(source));
    // A move from an arena buffer copies and leaves the source filled, so this makes the source
    // empty in both cases.
    source.Empty();
    return key;
}

void GetCurrentThreadName(CSysStringA& out) {
    out.AssignText(GetCurrentThreadName());
}

namespace KezSystemWebRTC {
void GetCurrentThreadName(CSysStringA& out) {
    // Inside this namespace the unqualified call picks the overload visible here, which hides the
    // global function of the same name.
    out.AssignText(GetCurrentThreadName());
}
}  // namespace KezSystemWebRTC
