// The small rules of the SIP grammar that the URI, header and message readers and the
// request builders share: token, quoted-string, the blanks that separate words (what
// SWS and LWS leave once folded lines are joined) and host names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Characters a URI part keeps as they are besides letters and digits; the others are
// written as "%XX".
inline constexpr const char* kEscapeUserSIP = "-_.!~*'()&=+$,;?/";
inline constexpr const char* kEscapePasswordSIP = "-_.!~*'()&=+$,";
inline constexpr const char* kEscapeParamSIP = "-_.!~*'()[]/:&+$";
inline constexpr const char* kEscapeHeaderSIP = "-_.!~*'()[]/?:+$";

// Character classes of the SIP grammar, one table lookup per character: the scanners of
// the readers and printers test classes, not lists of characters.
enum : uint16_t {
    kCharAlphaSIP = 1 << 0,
    kCharDigitSIP = 1 << 1,
    kCharTokenSIP = 1 << 2,     // token characters (alphanum and -.!%*_+`'~)
    kCharLwsSIP = 1 << 3,       // SP, HTAB
    kCharBlankSIP = 1 << 4,     // SP, HTAB, CR, LF
    kCharAngleSIP = 1 << 5,     // < >
    kCharQuoteSIP = 1 << 6,     // "
    kCharUriSIP = 1 << 7,       // what RFC 3986 lets a URI hold
    kCharKeepUserSIP = 1 << 8,  // written unescaped in a URI's user part
    kCharKeepPasswordSIP = 1 << 9,
    kCharKeepParamSIP = 1 << 10,
    kCharKeepHeaderSIP = 1 << 11,
    kCharHostSIP = 1 << 12,    // a character of every host name
    kCharHostV6SIP = 1 << 13,  // one only a bracketed IPv6 host may hold
};

struct CCharClassesSIP {
    uint16_t bits[256] = {};
    constexpr void Add(const char* set, uint16_t bit) {
        for (const char* p = set; *p; ++p) bits[static_cast<unsigned char>(*p)] |= bit;
    }
    constexpr CCharClassesSIP() {
        for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kCharAlphaSIP;
        for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= kCharAlphaSIP;
        for (int c = '0'; c <= '9'; ++c) bits[c] |= kCharDigitSIP;
        constexpr uint16_t kAlnum = kCharAlphaSIP | kCharDigitSIP;
        const uint16_t letterClasses = kCharTokenSIP | kCharUriSIP | kCharKeepUserSIP | kCharKeepPasswordSIP |
                                       kCharKeepParamSIP | kCharKeepHeaderSIP | kCharHostSIP;
        for (int c = 0; c < 256; ++c)
            if (bits[c] & kAlnum) bits[c] |= letterClasses;
        Add("-.!%*_+`'~", kCharTokenSIP);
        Add(" \t", kCharLwsSIP);
        Add(" \t\r\n", kCharBlankSIP);
        Add("<>", kCharAngleSIP);
        Add("\"", kCharQuoteSIP);
        Add("-._~:/?#[]@!$&'()*+,;=%", kCharUriSIP);
        Add(kEscapeUserSIP, kCharKeepUserSIP);
        Add(kEscapePasswordSIP, kCharKeepPasswordSIP);
        Add(kEscapeParamSIP, kCharKeepParamSIP);
        Add(kEscapeHeaderSIP, kCharKeepHeaderSIP);
        Add("-._", kCharHostSIP);
        Add(":%", kCharHostV6SIP);
    }
};
inline constexpr CCharClassesSIP kCharClassesSIP;

inline bool HasClassSIP(char c, uint16_t classes) {
    return (kCharClassesSIP.bits[static_cast<unsigned char>(c)] & classes) != 0;
}

inline bool IsAlphaSIP(char c) {
    return HasClassSIP(c, kCharAlphaSIP);
}
inline bool IsDigitSIP(char c) {
    return c >= '0' && c <= '9';
}
inline bool IsAlnumSIP(char c) {
    return HasClassSIP(c, kCharAlphaSIP | kCharDigitSIP);
}

// SP or HTAB: a folded line is joined into these, so LWS and SWS read as runs of them.
inline bool IsLwsCharSIP(char c) {
    return c == ' ' || c == '\t';
}
// The position of the first character at or after `pos` that is not SP or HTAB.
size_t SkipLwsSIP(std::string_view text, size_t pos);

// The first position at or after `from` that holds a character of one of `classes`, or
// npos.
inline size_t FindClassSIP(std::string_view text, uint16_t classes, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i)
        if (HasClassSIP(text[i], classes)) return i;
    return std::string_view::npos;
}

// The first position at or after `from` that holds one of the characters of `set`, or npos;
// for sets that are no class of their own.
inline size_t FindAnyOfSIP(std::string_view text, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i)
        for (char c : set)
            if (text[i] == c) return i;
    return std::string_view::npos;
}

// The first position in [from, end) of `t` that holds one of the four characters, or `end`.
// Sixteen characters at a time: the readers run it over every byte of a message head.
inline size_t FindOneOf4SIP(const char* t, size_t from, size_t end, char a, char b, char c, char d) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
    for (; from + 16 <= end; from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + from));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
        if (const int mask = _mm_movemask_epi8(hit)) return from + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; from < end; ++from) {
        const char x = t[from];
        if (x == a || x == b || x == c || x == d) return from;
    }
    return end;
}

// The first position at or after `from` that holds `c`, or npos. Header parts are short:
// a plain loop costs less than a library call.
inline size_t FindCharSIP(std::string_view text, char c, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i)
        if (text[i] == c) return i;
    return std::string_view::npos;
}

// token = 1*(alphanum / "-" / "." / "!" / "%" / "*" / "_" / "+" / "`" / "'" / "~")
inline bool IsTokenCharSIP(char c) {
    return HasClassSIP(c, kCharTokenSIP);
}
bool IsTokenSIP(std::string_view text);
// The token form of a display-name: tokens separated by LWS, with none before the first
// or after the last.
bool IsTokenWordsSIP(std::string_view text);

// quoted-string = DQUOTE *(qdtext / quoted-pair) DQUOTE, the whole text; a line break is
// never part of one.
bool IsQuotedStringSIP(std::string_view text);

// Host names, IPv4 literals and (bracketed) IPv6 literals with an optional zone: the hosts
// of URIs and Vias. Anything else would be written back unescaped and could change the
// meaning of the text.
bool IsHostTextSIP(std::string_view host, bool bracketed);

// A URI as RFC 3986 writes it: no blanks, controls, quotes or angle brackets, so it can
// stand between "<" and ">" without ending them early.
bool IsUriTextSIP(std::string_view text);

// SIP-Version = "SIP" "/" 1*DIGIT "." 1*DIGIT, the name compared without regard to case.
bool IsSipVersionSIP(std::string_view text);
// The version this system speaks, "SIP/2.0" in any case.
bool IsSipVersion20SIP(std::string_view text);
