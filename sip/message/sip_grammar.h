// The small rules of the SIP grammar that the URI, header and message readers and the
// request builders share: token, quoted-string, the blanks that separate words (what
// SWS and LWS leave once folded lines are joined) and host names.
#pragma once

#include <string_view>

inline bool IsAlphaSIP(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsDigitSIP(char c) {
    return c >= '0' && c <= '9';
}
inline bool IsAlnumSIP(char c) {
    return IsAlphaSIP(c) || IsDigitSIP(c);
}

// SP or HTAB: a folded line is joined into these, so LWS and SWS read as runs of them.
inline bool IsLwsCharSIP(char c) {
    return c == ' ' || c == '\t';
}
// The position of the first character at or after `pos` that is not SP or HTAB.
size_t SkipLwsSIP(std::string_view text, size_t pos);

// The first position at or after `from` that holds one of the characters of `set`, or npos.
// For the short sets the readers test, a plain loop is far cheaper than
// string_view::find_first_of, which makes a library call per character.
inline size_t FindAnyOfSIP(std::string_view text, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i)
        for (char c : set)
            if (text[i] == c) return i;
    return std::string_view::npos;
}

// token = 1*(alphanum / "-" / "." / "!" / "%" / "*" / "_" / "+" / "`" / "'" / "~")
bool IsTokenCharSIP(char c);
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
