#include "sip/message/uri_codec.h"

#include <cstring>

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

int HexValue(char c) {
    if (IsDigitSIP(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An arena copy of `v`, percent-decoded and trimmed; null when that leaves nothing (or on
// allocation failure, which the caller cannot tell apart and treats the same way).
char* DecodedPart(sv v, CTextMsgSIP* h, bool* allocFailed) {
    // A part without escapes, the usual one, is trimmed as a view and copied once.
    const bool escaped = std::memchr(v.data(), '%', v.size()) != nullptr;
    if (!escaped) v = TrimViewSIP(v);
    char* text = TextArenaCopyView(v, h);
    if (!text) {
        *allocFailed = true;
        return nullptr;
    }
    if (escaped) {
        UnescapeTextSIP(text);
        TrimTextInPlace(text);
    }
    return *text ? text : nullptr;
}

// ";name[=value]" sequence; a malformed parameter ends the list without failing the URI.
int ParseUriParams(CTextListSIP* list, sv t, CTextMsgSIP* h) {
    size_t pos = 0;
    while (pos < t.size() && t[pos] == ';') {
        const size_t start = pos + 1;
        size_t next = t.find(';', start);
        if (next == npos) next = t.size();
        sv seg = t.substr(start, next - start);
        const size_t eq = seg.find('=');
        bool failed = false;
        char* name = DecodedPart(seg.substr(0, eq), h, &failed);
        char* value = nullptr;
        if (!failed && name && eq != npos) value = DecodedPart(seg.substr(eq + 1), h, &failed);
        if (failed) return -1;
        if (!name || (eq != npos && !value)) return 0;
        if (AddTextParamSIP(list, name, value, h) != 0) return -1;
        pos = next;
    }
    return 0;
}

// "?name=value&name=value"; a pair without "=" or without a value ends the list.
int ParseUriHeaders(CTextListSIP* list, sv t, CTextMsgSIP* h) {
    size_t pos = 1;
    while (pos < t.size()) {
        size_t next = t.find('&', pos);
        if (next == npos) next = t.size();
        sv pair = t.substr(pos, next - pos);
        const size_t eq = pair.find('=');
        if (eq == npos) return 0;
        bool failed = false;
        char* name = DecodedPart(pair.substr(0, eq), h, &failed);
        char* value = name ? DecodedPart(pair.substr(eq + 1), h, &failed) : nullptr;
        if (failed) return -1;
        if (!name || !value) return 0;
        if (AddTextParamSIP(list, name, value, h) != 0) return -1;
        pos = next + 1;
    }
    return 0;
}

int ParseUserPart(CTextUriSIP* uri, sv part, CTextMsgSIP* h) {
    const size_t colon = part.find(':');
    sv user = part.substr(0, colon);
    if (user.empty()) return -1;
    uri->user = TextArenaCopyView(user, h);
    if (!uri->user) return -1;
    UnescapeTextSIP(uri->user);
    if (!*uri->user) return -1;  // would print as no user at all
    if (colon != npos) {
        sv password = part.substr(colon + 1);
        if (password.empty()) return -1;
        uri->password = TextArenaCopyView(password, h);
        if (!uri->password) return -1;
        UnescapeTextSIP(uri->password);
        if (!*uri->password) return -1;
    }
    return 0;
}

// Host and optional port. A bracketed host has a port only as ":" right after its "]",
// so the colons of an IPv6 literal are never taken for one.
int ParseHostPort(sv part, char** hostOut, char** portOut, CTextMsgSIP* h) {
    sv hp = TrimViewSIP(part);
    sv host, port;
    bool hasPort = false;
    bool bracketed = false;
    if (!hp.empty() && hp.front() == '[') {
        const size_t close = hp.find(']');
        if (close == npos) return -1;
        host = hp.substr(1, close - 1);
        sv after = hp.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return -1;
            port = after.substr(1);
            hasPort = true;
        }
        bracketed = true;
    } else {
        const size_t colon = hp.rfind(':');
        if (colon != npos && colon > 0) {
            host = TrimViewSIP(hp.substr(0, colon));
            port = hp.substr(colon + 1);
            hasPort = true;
        } else {
            host = hp;
        }
    }
    if (!IsHostTextSIP(host, bracketed)) return -1;
    if (hasPort) {
        port = TrimViewSIP(port);
        if (ParsePortSIP(port) < 0) return -1;
        *portOut = TextArenaCopyView(port, h);
        if (!*portOut) return -1;
    }
    *hostOut = TextArenaCopyView(host, h);
    return *hostOut ? 0 : -1;
}

// Appends `text` with every byte that `keep` refuses written as "%XX". Runs of kept bytes
// go out in one copy. An escaped zero byte was kept as written when decoding and is
// written back the same.
template <class Keep>
bool AppendEscaped(CTextOutSIP& out, const char* text, Keep keep) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!text) return out.Ok();
    const char* p = text;
    for (;;) {
        const char* run = p;
        while (*p && (keep(*p) || (p[0] == '%' && p[1] == '0' && p[2] == '0'))) ++p;
        if (p != run) out.Append(sv(run, static_cast<size_t>(p - run)));
        if (!*p) return out.Ok();
        char* w = out.Extend(3);
        if (!w) return false;
        const auto b = static_cast<unsigned char>(*p++);
        w[0] = '%';
        w[1] = kHex[b >> 4];
        w[2] = kHex[b & 15];
    }
}

bool AppendEscapedClass(CTextOutSIP& out, const char* text, uint16_t keepClass) {
    return AppendEscaped(out, text, [keepClass](char c) { return HasClassSIP(c, keepClass); });
}

}  // namespace

int InitUriSIP(CTextUriSIP** out, CTextMsgSIP* h) {
    if (!out) return -1;
    *out = TextArenaNew<CTextUriSIP>(h);
    return *out ? 0 : -1;
}

int ParseUriTextSIP(CTextUriSIP* uri, const char* text, CTextMsgSIP* h) {
    if (!text) return -1;
    return ParseUriViewSIP(uri, sv(text), h);
}

int ParseUriViewSIP(CTextUriSIP* uri, sv t, CTextMsgSIP* h) {
    if (!uri || t.empty()) return -1;
    const size_t colon = t.find(':');
    if (colon == npos || colon < 2) return -1;
    sv scheme = t.substr(0, colon);
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", so schemes such as
    // "soap.beep" or "h323" parse as URIs too.
    if (!IsAlphaSIP(scheme.front())) return -1;
    for (char c : scheme)
        if (!IsAlnumSIP(c) && c != '+' && c != '-' && c != '.') return -1;
    uri->scheme = TextArenaCopyView(scheme, h);
    if (!uri->scheme) return -1;

    if (scheme.size() < 3 || !StartsNoCaseSIP(scheme, "sip")) {
        sv rest = t.substr(colon + 1);
        if (rest.size() < 2) return -1;
        uri->opaque = TextArenaCopyView(rest, h);
        return uri->opaque ? 0 : -1;
    }

    size_t hostStart = colon + 1;
    const size_t at = t.find('@', hostStart);
    if (at != npos) {
        if (at != hostStart && ParseUserPart(uri, t.substr(hostStart, at - hostStart), h) != 0) return -1;
        hostStart = at + 1;
    }

    size_t hostEnd = t.size();
    const size_t question = t.find('?', hostStart);
    if (question != npos) {
        if (ParseUriHeaders(&uri->headers, t.substr(question), h) != 0) return -1;
        hostEnd = question;
    }
    const size_t semi = t.find(';', hostStart);
    if (semi != npos) {
        if (question != npos && semi > question) return -1;
        if (ParseUriParams(&uri->params, t.substr(semi, hostEnd - semi), h) != 0) return -1;
        hostEnd = semi;
    }
    return ParseHostPort(t.substr(hostStart, hostEnd - hostStart), &uri->host, &uri->port, h);
}

bool WriteUriSIP(CTextOutSIP& o, const CTextUriSIP* uri) {
    if (!uri || (!uri->host && !uri->opaque)) return false;
    if (uri->opaque) {
        if (!uri->scheme) return false;
        o.AppendText(uri->scheme);
        o.Append(':');
        o.AppendText(uri->opaque);
        return o.Ok();
    }
    o.AppendText(uri->scheme ? uri->scheme : "sip");
    o.Append(':');
    if (uri->user) {
        AppendEscapedClass(o, uri->user, kCharKeepUserSIP);
        if (uri->password) {
            o.Append(':');
            AppendEscapedClass(o, uri->password, kCharKeepPasswordSIP);
        }
        o.Append('@');
    }
    const sv host(uri->host);
    if (FindCharSIP(host, ':') != npos) {
        o.Append('[');
        o.Append(host);
        o.Append(']');
    } else {
        o.Append(host);
    }
    if (uri->port) {
        o.Append(':');
        o.AppendText(uri->port);
    }
    for (CTextNodeSIP* n = uri->params.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name) continue;
        // Outbound-proxy markers are for our own routing and never leave the system.
        if (EqualNoCaseSIP(p->name, "x-obr") || EqualNoCaseSIP(p->name, "x-obp")) continue;
        o.Append(';');
        AppendEscapedClass(o, p->name, kCharKeepParamSIP);
        if (p->value) {
            o.Append('=');
            AppendEscapedClass(o, p->value, kCharKeepParamSIP);
        }
    }
    bool first = true;
    for (CTextNodeSIP* n = uri->headers.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name) continue;
        o.Append(first ? '?' : '&');
        first = false;
        AppendEscapedClass(o, p->name, kCharKeepHeaderSIP);
        o.Append('=');
        AppendEscapedClass(o, p->value, kCharKeepHeaderSIP);
    }
    return o.Ok();
}

int PrintUriTextSIP(const CTextUriSIP* uri, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteUriSIP, uri, out, h, 128);
}

char* EscapeTextSIP(const char* text, const char* keep, CTextMsgSIP* h) {
    if (!text) return nullptr;
    bool kept[256] = {};
    for (const char* k = keep ? keep : ""; *k; ++k) kept[static_cast<unsigned char>(*k)] = true;
    CTextOutSIP o(h, std::strlen(text) + 16);
    AppendEscaped(o, text, [&kept](char c) { return IsAlnumSIP(c) || kept[static_cast<unsigned char>(c)]; });
    return o.Take();
}

void UnescapeTextSIP(char* text) {
    if (!text) return;
    // Most parts hold no escape at all.
    char* w = std::strchr(text, '%');
    if (!w) return;
    text = w;
    for (char* r = text; *r;) {
        if (*r != '%') {
            *w++ = *r++;
            continue;
        }
        const int hi = HexValue(r[1]);
        if (hi < 0 || r[2] == '\0') break;
        const int lo = HexValue(r[2]);
        const int used = lo >= 0 ? 3 : 2;
        const int byte = lo >= 0 ? hi * 16 + lo : hi;
        if (byte == 0) {
            // A zero byte cannot live inside a text: the escape stays as written, so that
            // "a%00b" is neither cut short nor confused with "a".
            for (int k = 0; k < used; ++k) *w++ = *r++;
            continue;
        }
        *w++ = static_cast<char>(byte);
        r += used;
    }
    *w = '\0';
}

int InitAddrSIP(CTextAddrSIP** out, CTextMsgSIP* h) {
    if (!out) return -1;
    *out = TextArenaNew<CTextAddrSIP>(h);
    return *out ? 0 : -1;
}

int ParseHeaderParamsSIP(CTextListSIP* list, const char* text, CTextMsgSIP* h) {
    if (!text) return -1;
    return ParseHeaderParamsViewSIP(list, sv(text), false, h);
}

namespace {

// The next ";" that is not inside a quoted string: the end of `t` when there is none, npos
// when a quote is left open.
size_t NextParamAt(sv t, size_t from) {
    for (size_t i = from; i < t.size(); ++i) {
        if (t[i] == ';') return i;
        if (t[i] == '"' && (i = FindUnescapedQuoteView(t, i + 1)) == npos) return npos;
    }
    return t.size();
}

// A value holding a quote is one quoted string and nothing else, and angle brackets stand
// only inside one; anything else would print with its quotes or brackets unbalanced or
// moved, and so read back differently.
bool IsWholeQuotedOrPlain(sv value) {
    const size_t open = value.find('"');
    if (open == npos) return FindClassSIP(value, kCharAngleSIP) == npos;
    return open == 0 && value.size() >= 2 && FindUnescapedQuoteView(value, 1) == value.size() - 1;
}

}  // namespace

int ParseHeaderParamsViewSIP(CTextListSIP* list, sv t, bool stopEarly, CTextMsgSIP* h) {
    size_t pos = 0;
    // A list that ends early drops the rest of the text; dropping a quote or angle bracket
    // would unbalance what is printed, so such a rest is malformed in every case.
    auto malformed = [&] {
        return stopEarly && FindClassSIP(t, kCharQuoteSIP | kCharAngleSIP, pos) == npos ? 0 : -1;
    };
    while (pos < t.size()) {
        if (t[pos] != ';') return malformed();
        const size_t start = pos + 1;
        const size_t next = NextParamAt(t, start);
        if (next == npos) return malformed();
        sv seg = t.substr(start, next - start);
        const size_t eq = seg.find('=');
        sv name = TrimViewSIP(seg.substr(0, eq));
        if (name.empty() || FindClassSIP(name, kCharQuoteSIP | kCharAngleSIP) != npos) return malformed();
        sv value;
        bool hasValue = false;
        if (eq != npos) {
            sv v = seg.substr(eq + 1);
            if (v.empty() && next < t.size()) return malformed();  // "=" directly before ";"
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            value = TrimViewSIP(v);
            hasValue = !value.empty() && value.front() != ',';
            // A value that is not kept must not take a quote or bracket with it either.
            if (hasValue ? !IsWholeQuotedOrPlain(value)
                         : FindClassSIP(value, kCharQuoteSIP | kCharAngleSIP) != npos)
                return malformed();
        }
        if (AddTextParamViewSIP(list, name, hasValue ? &value : nullptr, h) != 0) return -1;
        pos = next;
    }
    return 0;
}

bool PrintParamsSIP(CTextOutSIP& out, const CTextListSIP& list) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name) continue;
        out.Append(';');
        out.AppendText(p->name);
        if (p->value) {
            out.Append('=');
            out.AppendText(p->value);
        }
    }
    return out.Ok();
}

int ParseAddrSIP(CTextAddrSIP* addr, const char* text, CTextMsgSIP* h) {
    if (!addr || !text) return -1;
    sv t(text);
    while (!t.empty() && IsBlankSIP(t.front())) t.remove_prefix(1);
    if (t.empty()) return -1;

    size_t lt = npos;
    if (t.front() == '"') {
        const size_t close = FindUnescapedQuoteView(t, 1);
        if (close == npos) return -1;
        addr->display = TextArenaCopyView(t.substr(0, close + 1), h);
        if (!addr->display) return -1;
        // LAQUOT is SWS "<": blanks of either kind may stand before the bracket.
        const size_t p = SkipLwsSIP(t, close + 1);
        if (p + 1 >= t.size() || t[p] != '<') return -1;
        lt = p;
    } else {
        // A token display-name is words of token characters separated by LWS.
        size_t i = 0;
        while (i < t.size() && (IsTokenCharSIP(t[i]) || IsLwsCharSIP(t[i]))) ++i;
        if (i == t.size()) return -1;
        if (t[i] == '<') {
            if (i + 1 == t.size()) return -1;
            sv display = TrimViewSIP(t.substr(0, i));
            if (!display.empty()) {
                addr->display = TextArenaCopyView(display, h);
                if (!addr->display) return -1;
            }
            lt = i;
        }
    }

    sv uriText;
    size_t paramsAt;
    if (lt != npos) {
        const size_t gt = t.find('>', lt + 1);
        if (gt == npos) return -1;
        uriText = t.substr(lt + 1, gt - lt - 1);
        paramsAt = t.find(';', gt + 1);
        // Only blanks may stand between the ">" and the parameters: text there would be
        // lost, and with it quotes or brackets that decide where a header value splits.
        const size_t between = (paramsAt == npos ? t.size() : paramsAt) - gt - 1;
        if (!TrimViewSIP(t.substr(gt + 1, between)).empty()) return -1;
    } else {
        paramsAt = t.find(';');
        uriText = t.substr(0, paramsAt);
        // An addr-spec is written back inside angle brackets; these would end it early.
        if (FindClassSIP(uriText, kCharAngleSIP) != npos) return -1;
    }
    if (paramsAt != npos && ParseHeaderParamsViewSIP(&addr->params, t.substr(paramsAt), false, h) != 0)
        return -1;
    if (uriText.size() < 5) return -1;
    if (InitUriSIP(&addr->uri, h) != 0) return -1;
    return ParseUriViewSIP(addr->uri, uriText, h);
}

bool WriteAddrSIP(CTextOutSIP& o, const CTextAddrSIP* addr) {
    if (!addr || !addr->uri) return false;
    if (addr->display) {
        o.AppendText(addr->display);
        o.Append(' ');
    }
    o.Append('<');
    if (!WriteUriSIP(o, addr->uri)) return false;
    o.Append('>');
    return PrintParamsSIP(o, addr->params);
}

bool WriteContactSIP(CTextOutSIP& o, const CTextAddrSIP* addr) {
    if (addr && addr->display && addr->display[0] == '*') return o.Append('*');
    return WriteAddrSIP(o, addr);
}

int PrintAddrSIP(const CTextAddrSIP* addr, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteAddrSIP, addr, out, h, 160);
}

int PrintContactSIP(const CTextAddrSIP* addr, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteContactSIP, addr, out, h, 160);
}

void DiscardAddrSIP(CTextAddrSIP* addr) {
    if (!addr) return;
    if (addr->uri) {
        TextListDiscard(&addr->uri->params);
        TextListDiscard(&addr->uri->headers);
    }
    TextListDiscard(&addr->params);
}

namespace {

// Parses `value` into a new name-addr; null on failure (the memory stays in the arena).
CTextAddrSIP* NewAddr(const char* value, CTextMsgSIP* h) {
    CTextAddrSIP* addr;
    if (InitAddrSIP(&addr, h) != 0) return nullptr;
    if (ParseAddrSIP(addr, value, h) != 0) {
        DiscardAddrSIP(addr);
        return nullptr;
    }
    return addr;
}

int ParseSingleAddr(CTextTreeSIP* tree, CTextAddrSIP** field, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    if (*field) return -1;
    CTextAddrSIP* addr = NewAddr(value, h);
    if (!addr) return -1;
    *field = addr;
    MarkTreeChangedSIP(tree);
    return 0;
}

int AppendAddr(CTextTreeSIP* tree, CTextListSIP* list, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    CTextAddrSIP* addr = NewAddr(value, h);
    if (!addr || TextListAppend(list, addr, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

}  // namespace

int ParseFromSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return ParseSingleAddr(tree, tree ? &tree->from : nullptr, value, h);
}

int ParseToSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return ParseSingleAddr(tree, tree ? &tree->to : nullptr, value, h);
}

int ParseContactSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    if (value[0] != '*') return AppendAddr(tree, &tree->contact, value, h);
    CTextAddrSIP* star;
    if (InitAddrSIP(&star, h) != 0 || !(star->display = TextArenaCopy(value, h))) return -1;
    if (TextListAppend(&tree->contact, star, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int ParseRecordRouteSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendAddr(tree, tree ? &tree->recordRoute : nullptr, value, h);
}

int ParseRouteSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendAddr(tree, tree ? &tree->route : nullptr, value, h);
}
