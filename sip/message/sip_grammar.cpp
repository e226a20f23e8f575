/*
 * Decides whether a piece of text fits one rule of the SIP grammar, so that it can be refused
 * before it reaches a message. The checks share no state: they walk a string_view, mostly by way
 * of the header's character classes, and stop with false at the first character that does not fit.
 * Empty text fits none of the rules. SkipLwsSIP is the odd one out: it moves a reading position
 * and can return the text's size.
 */
#include "sip/message/sip_grammar.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t npos = std::string_view::npos;

}  // namespace

size_t SkipLwsSIP(std::string_view text, size_t pos) {
    while (pos < text.size() && IsLwsCharSIP(text[pos])) ++pos;
    return pos;
}

bool IsTokenSIP(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!IsTokenCharSIP(c)) return false;
    return true;
}

bool IsTokenWordsSIP(std::string_view text) {
    if (text.empty() || IsLwsCharSIP(text.front()) || IsLwsCharSIP(text.back())) return false;
    for (char c : text)
        if (!IsTokenCharSIP(c) && !IsLwsCharSIP(c)) return false;
    return true;
}

bool IsQuotedStringSIP(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') return false;
        // In the four characters "a\" the backslash at 2 moves i to 3, the closing quote, which
        // cannot be escaped and closing at once.
        if (c == '\\') {
            // A quoted-pair needs a character of its own before the closing quote.
            if (++i + 1 >= text.size() || text[i] == '\r' || text[i] == '\n') return false;
        } else if (c == '"') {
            return false;
        }
    }
    return true;
}

bool IsHostTextSIP(std::string_view host, bool bracketed) {
    if (host.empty()) return false;
    bool colon = false;
    for (char c : host) {
        if (HasClassSIP(c, kCharHostSIP)) continue;
        if (!bracketed || !HasClassSIP(c, kCharHostV6SIP)) return false;
        colon = colon || c == ':';
    }
    // Only a host with a colon is written inside brackets again.
    return !bracketed || colon;
}

bool IsUriTextSIP(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!HasClassSIP(c, kCharUriSIP)) return false;
    return true;
}

bool IsSipVersionSIP(std::string_view text) {
    if (text.size() < 7) return false;
    for (size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        const char want = "SIP/"[i];
        // Subtracting 32 turns an ASCII lower-case letter into its capital; the slash has to match
        // as it is.
        if (c != want && !(c >= 'a' && c <= 'z' && c - 32 == want)) return false;
    }
    const std::string_view number = text.substr(4);
    const size_t dot = number.find('.');
    if (dot == 0 || dot == npos || dot + 1 == number.size()) return false;
    for (size_t i = 0; i < number.size(); ++i)
        if (i != dot && !IsDigitSIP(number[i])) return false;
    return true;
}

bool IsSipVersion20SIP(std::string_view text) {
    return IsSipVersionSIP(text) && text.substr(4) == "2.0";
}
