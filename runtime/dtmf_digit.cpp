#include "runtime/dtmf_digit.h"

namespace {

// ASCII-only case folding: the keywords are protocol tokens, not locale text.
bool EqualsIgnoreAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

}  // namespace

bool ParseDigitDTMF(const char* text, int32_t& code) {
    if (!text) return false;
    struct Keyword {
        const char* text;
        int32_t code;
    };
    // "*" and "#" are compared exactly; letters ignore case.
    static constexpr Keyword kKeywords[] = {
        {"*", 10}, {"#", 11}, {"A", 12}, {"B", 13}, {"C", 14}, {"D", 15}, {"R", 16}, {"FLASH", 16},
    };
    for (const auto& k : kKeywords) {
        if (EqualsIgnoreAsciiCase(text, k.text)) {
            code = k.code;
            return true;
        }
    }
    if (*text == '\0') return false;
    int32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > 16) return false;  // also keeps long digit runs from overflowing
    }
    code = value;
    return true;
}
