/*
 * Converts strictly between UTF-8 and UTF-16, one code point at a time. Both functions count their
 * output whether or not a buffer is given, so a first call without one yields the size needed for
 * a second. Malformed input gives -1, by which time the units or bytes before the bad spot may
 * already be in the buffer.
 */
#include "runtime/utf_text.h"

#include <cstdint>

namespace {

// Decodes one code point at data[i]; advances i. -1 on a malformed sequence.
std::int32_t DecodeUtf8(const unsigned char* data, std::size_t length, std::size_t& i) {
    unsigned char b0 = data[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // `extra` is the number of continuation bytes, `min` the smallest code point that needs this
    // length.
    std::size_t extra;
    std::uint32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;  // continuation byte or 0xF8..0xFF in lead position
    }
    // i is below length, so the subtraction cannot wrap. A three-byte lead with two bytes left
    // gives 2 <= 2 and fails.
    if (length - i <= extra) return -1;
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char b = data[i + k];
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // C0 AF decodes to 0x2F, below its min of 0x80, so the overlong form is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += extra + 1;
    return static_cast<std::int32_t>(cp);
}

}  // namespace

std::ptrdiff_t Utf8ToUtf16(const char* data, std::size_t length, char16_t* out) {
    if (!data) return length == 0 ? 0 : -1;
    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::ptrdiff_t units = 0;
    for (std::size_t i = 0; i < length;) {
        std::int32_t cp = DecodeUtf8(bytes, length, i);
        if (cp < 0) return -1;
        if (cp >= 0x10000) {
            if (out) {
                // U+1F600 gives v = 0xF600, high unit 0xD83D and low unit 0xDE00.
                std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
                out[units] = static_cast<char16_t>(0xD800 | (v >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
            }
            units += 2;
        } else {
            if (out) out[units] = static_cast<char16_t>(cp);
            ++units;
        }
    }
    return units;
}

std::ptrdiff_t Utf16ToUtf8(const char16_t* data, std::size_t count, char* out) {
    if (!data) return count == 0 ? 0 : -1;
    std::ptrdiff_t bytes = 0;
    auto put = [&](std::uint32_t b) {
        if (out) out[bytes] = static_cast<char>(b);
        ++bytes;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t cp = data[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= count || data[i + 1] < 0xDC00 || data[i + 1] > 0xDFFF) return -1;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the low unit is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (data[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return -1;
        }
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC.
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return bytes;
}
