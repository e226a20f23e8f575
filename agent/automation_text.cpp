/*
 * Converts text between the BSTRs of the automation boundary and the UTF-8 or UTF-16 used behind
 * it. Malformed input never fails a conversion: bad UTF-8 and unpaired surrogates become U+FFFD.
 * The BstrFrom functions return a newly allocated string, which the caller has to free, and give
 * an empty string for null or empty text, so a null result means that the text was too long or
 * memory ran out.
 */
#include "agent/automation_text.h"

#include <vector>

#include "platform/com_automation.h"

namespace KezAutomation {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Expects a valid code point, which DecodeUtf8 ensures by its byte ranges. Above U+FFFF it writes
// a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
void PutUtf16(char32_t c, std::vector<char16_t>& out) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes UTF-8; each maximal ill-formed subsequence gives one U+FFFD.
void DecodeUtf8(const unsigned char* s, std::size_t n, std::vector<char16_t>& out) {
    // One unit per byte is enough: four bytes make at most two units, and each replacement
    // consumes at least one byte.
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        char32_t c;
        // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of
        // ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
            // A smaller second byte would encode a value below 0x800, which belongs in two bytes;
            // 0xF0 is limited likewise below.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no encoded surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < length; ++k) {
            if (i + k >= n) break;
            const unsigned char t = s[i + k];
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (t < lo || t > hi) break;
            c = (c << 6) | (t & 0x3F);
        }
        // Only the bytes that fitted are skipped, so the offending byte is read again as a new
        // start: E2 82 41 gives one U+FFFD and then "A".
        if (k < length) {
            out.push_back(static_cast<char16_t>(kReplacement));
            i += k;
            continue;
        }
        PutUtf16(c, out);
        i += length;
    }
}

}  // namespace

std::size_t TextUnits(const OLECHAR* text) {
    if (!text) return 0;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Writes no terminator and does not check space, so out needs room for three bytes per unit; a
// surrogate pair takes four bytes for two units.
std::size_t EncodeUtf8(const OLECHAR* text, std::size_t count, char* out) {
    char* at = out;
    // Handles values from 0x80 up; the loop writes ASCII itself. The last continuation byte is
    // common to all lengths and is written once at the end.
    auto put = [&at](char32_t c) {
        if (c < 0x800) {
            *at++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (c >> 12));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (c >> 18));
            *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    };
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            *at++ = static_cast<char>(u);
        } else if (IsHigh(u) && i + 1 < count && IsLow(text[i + 1])) {
            put(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
            ++i;
        } else if (IsHigh(u) || IsLow(u)) {
            put(kReplacement);
        } else {
            put(u);
        }
    }
    return static_cast<std::size_t>(at - out);
}

BSTR BstrFromUtf8(const char* text, std::size_t length) {
    if (!text || length == 0) return SysAllocStringLen(nullptr, 0);
    // Pure ASCII, the usual case, needs no decoding step.
    std::size_t ascii = 0;
    while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii == length) {
        if (length > UINT32_MAX) return nullptr;
        // Passing null allocates the units without filling them, so the loop can widen the bytes
        // straight into the string.
        BSTR out = SysAllocStringLen(nullptr, static_cast<std::uint32_t>(length));
        if (out)
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
        return out;
    }
    try {
        std::vector<char16_t> units;
        DecodeUtf8(reinterpret_cast<const unsigned char*>(text), length, units);
        if (units.size() > UINT32_MAX) return nullptr;
        return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BSTR BstrFromUtf8(const char* text) {
    std::size_t n = 0;
    if (text)
        while (text[n] != 0) ++n;
    return BstrFromUtf8(text, n);
}

BSTR BstrFromUtf16(const char16_t* text) {
    const std::size_t n = TextUnits(text);
    if (n > UINT32_MAX) return nullptr;
    return SysAllocStringLen(n ? text : nullptr, static_cast<std::uint32_t>(n));
}

BSTR BstrFromUtf16ViaUtf8(const char16_t* text) {
    // The copy is repaired in place, which works because U+FFFD is one unit, just like the
    // surrogate it replaces.
    BSTR out = BstrFromUtf16(text);
    if (!out) return nullptr;
    // Through UTF-8 and back changes nothing but unpaired surrogates, each into one unit.
    const std::uint32_t n = SysStringLen(out);
    // A valid pair is stepped over as a whole; otherwise its low half would be taken for an
    // unpaired one on the next pass.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (IsHigh(out[i]) && i + 1 < n && IsLow(out[i + 1]))
            ++i;
        else if (IsHigh(out[i]) || IsLow(out[i]))
            out[i] = static_cast<char16_t>(kReplacement);
    }
    return out;
}

}  // namespace KezAutomation
