/*
 * Holds the SDES choice and keys of a media line, and reads or masks key texts in SDP. Local and
 * remote halves are set separately; GetOfferKey brings them together, so the remote half must be
 * in place before that call to have an effect. The local key is created on first need and then
 * reused. The parser accepts one narrow form and writes its outputs only after every check has
 * passed.
 */
#include "sip/message/crypto_media.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "media/sdes_key.h"
#include "runtime/secure_random.h"
#include "sip/message/text_arena.h"

void CCryptoMediaSIP::AssignFrom(const CCryptoMediaSIP* other) {
    if (other) {
        if (other != this) *this = *other;
        return;
    }
    *this = CCryptoMediaSIP();
}

bool CCryptoMediaSIP::IsMatchRemote() const {
    // Forced SDES against a remote mode of none gives false. Without the forced flag the local
    // mode is only a preference, and any remote mode passes.
    return !(remoteMode_ != kRemoteUnknown && forced_ && remoteMode_ != localMode_);
}

void CCryptoMediaSIP::SetCryptoSDP(bool forced) {
    localMode_ = kModeSDES;
    forced_ = forced ? 1 : 0;
}

void CCryptoMediaSIP::SetCryptoNONE(bool forced) {
    // Dropping the key means that a later return to SDES creates a new one, whereas SetCryptoSDP
    // keeps the key already there.
    localKey_.Empty();
    localMode_ = kModeNone;
    forced_ = forced ? 1 : 0;
}

const CSysStringA& CCryptoMediaSIP::GetLocalKey() {
    if (localKey_.IsEmpty()) {
        uint8_t keySalt[30];
        // 30 bytes become exactly 40 base64 characters without padding, plus the terminator. If
        // the generator fails, localKey_ stays empty and the next call tries again.
        if (SecureRandomBytes(keySalt, sizeof keySalt)) {
            char text[41];
            EncodeKeySaltBase64(keySalt, text);
            localKey_.AssignText(text);
            std::memset(text, 0, sizeof text);
        }
        std::memset(keySalt, 0, sizeof keySalt);
    }
    return localKey_;
}

CSysStringA CCryptoMediaSIP::GetOfferKey() {
    // A side forced to none stays there even when the remote offers SDES, and the caller gets the
    // empty text.
    if (!forced_ && remoteMode_ == kModeSDES) {
        localMode_ = kModeSDES;
        forced_ = 0;
    }
    if (localMode_ == kModeSDES) return GetLocalKey();
    return CSysStringA();
}

void CCryptoMediaSIP::CopyLocal(const CCryptoMediaSIP& other) {
    forced_ = other.forced_;
    localMode_ = other.localMode_;
    localKey_ = other.localKey_;
    // Called for its effect, with the result dropped: it may switch this state to SDES and create
    // a key. It looks at this state's remote mode, so CopyRemote has to come first if the copied
    // remote is to count.
    GetOfferKey();
}

void CCryptoMediaSIP::CopyRemote(const CCryptoMediaSIP& other) {
    remoteMode_ = other.remoteMode_;
    remoteKey_ = other.remoteKey_;
    remoteTag_ = other.remoteTag_;
}

namespace {

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "2^n" or a plain packet count; SRTP allows at most 2^48 packets per master key.
bool IsLifetime(std::string_view s) {
    uint64_t v = 0;
    // "2^31" is checked as the exponent 31, and "2^49" is refused. A bare "2^" is too short for
    // this branch and then fails the digit test below.
    if (s.size() > 2 && s[0] == '2' && s[1] == '^') {
        const std::string_view exp = s.substr(2);
        return AllDigits(exp) && ParseDecimalSIP(exp, 1, 48, &v) == 0;
    }
    return AllDigits(s) && ParseDecimalSIP(s, 1, uint64_t{1} << 48, &v) == 0;
}

// Cuts the token and the blanks before it off rest, so calls in a row walk through the line. An
// empty token means that nothing but blanks was left.
std::string_view NextToken(std::string_view& rest) {
    size_t start = 0;
    while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t')) ++start;
    size_t end = start;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
    const std::string_view token = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return token;
}

}  // namespace

bool ParseCryptoAttrSDES(const char* value, int& tag, CSysStringA& keySalt) {
    if (!value) return false;
    std::string_view rest(value);
    const std::string_view tagText = NextToken(rest);
    const std::string_view suite = NextToken(rest);
    std::string_view params = NextToken(rest);
    uint64_t tagValue = 0;
    // Nine digits always fit an int. The length test counts leading zeros too, so "0000000001" is
    // refused although its value is 1.
    if (!AllDigits(tagText) || tagText.size() > 9 || ParseDecimalSIP(tagText, 1, 999999999, &tagValue) != 0)
        return false;
    if (!EqualNoCaseSIP(suite, kCryptoSuiteSDES)) return false;
    if (!NextToken(rest).empty()) return false;  // session parameters change the meaning
    if (!StartsNoCaseSIP(params, "inline:")) return false;
    params.remove_prefix(7);
    if (params.find(';') != std::string_view::npos) return false;  // several keys need MKIs
    const size_t bar = params.find('|');
    // Without a bar the position is npos, and substr then takes the whole rest as the key.
    const std::string_view key = params.substr(0, bar);
    if (key.size() != 40) return false;
    for (char c : key)
        if (!IsBase64Char(c)) return false;
    if (bar != std::string_view::npos) {
        std::string_view tail = params.substr(bar + 1);
        const size_t second = tail.find('|');
        if (second != std::string_view::npos) return false;          // lifetime and MKI
        if (tail.find(':') != std::string_view::npos) return false;  // an MKI alone
        if (!IsLifetime(tail)) return false;
    }
    tag = static_cast<int>(tagValue);
    keySalt.SetText(key.data(), static_cast<int>(key.size()));
    return true;
}

void MaskCryptoKeysSIP(const char* text, CSysStringA& out) {
    const CSysStringA source(text);  // the text may be out's own
    text = source.GetText();
    const int length = source.GetLength();
    if (length == 0) {
        out.Empty();
        return;
    }
    char* p = out.GetBufferSetLength(length);
    if (!p) return;
    // Each key character is replaced by one asterisk, so the length and all offsets stay valid
    // while the copy is edited in place.
    std::memcpy(p, text, static_cast<size_t>(length));
    int from = 0;
    for (;;) {
        const int at = FindTextNoCase(p + from, length - from, "inline:");
        if (at < 0) break;
        // The search result is relative to from, and 7 is the length of "inline:". In
        // "inline:AbC=|2^20" the masking stops at the bar and leaves "inline:****|2^20". The next
        // search starts behind the masked part, so the loop always moves forward.
        int i = from + at + 7;
        while (i < length && (IsBase64Char(p[i]) || p[i] == '=')) p[i++] = '*';
        from = i;
    }
}
