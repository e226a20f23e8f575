/*
 * Converts SIP header values between text and the records of a message tree. The value parsers cut
 * views out of the input and copy the pieces into the arena of the message h. The tree-level
 * functions allocate a record, run its value parser and attach the record only on success, marking
 * the tree changed last. Repeatable headers are appended to a list, while single ones refuse a
 * second non-empty value. In the other direction the Write functions append a record to an output
 * buffer, and the Print functions run them through PrintThroughSIP. Authentication headers share
 * one table-driven reader and one writer.
 */
#include "sip/message/header_codec.h"

#include <cstring>

#include "sip/message/uri_codec.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// A trimmed arena copy; fails (null) when that leaves nothing.
char* CopyTrimmedNonEmpty(sv v, CTextMsgSIP* h) {
    // A failed copy is null as well, so callers treat blank text and a failed allocation alike.
    v = TrimViewSIP(v);
    return v.empty() ? nullptr : TextArenaCopyView(v, h);
}

// Splits "text/plain;charset=utf-8" into type, subtype and parameters. Empty text succeeds without
// setting type or subtype, so a caller that needs them has to check.
int ParseMediaTypeView(CTextMediaTypeSIP* type, sv t, CTextMsgSIP* h) {
    if (t.empty()) return 0;
    const size_t semi = t.find(';');
    const size_t slash = t.find('/');
    // npos is the largest size_t, so without a semicolon any slash passes this test. With one, a
    // slash found only among the parameters, as in "text;a=b/c", is refused.
    if (slash == npos || slash > semi) return -1;
    if (semi != npos && ParseHeaderParamsViewSIP(&type->params, t.substr(semi), false, h) != 0) return -1;
    type->type = CopyTrimmedNonEmpty(t.substr(0, slash), h);
    // In "text/plain;q=1" the slash is at 4 and the semicolon at 10, so the subtype gets 10 - 4 -
    // 1 = 5 characters.
    type->subtype = CopyTrimmedNonEmpty(t.substr(slash + 1, semi == npos ? npos : semi - slash - 1), h);
    return type->type && type->subtype ? 0 : -1;
}

int ParseTokenView(CTextTokenSIP* token, sv t, CTextMsgSIP* h) {
    const size_t semi = t.find(';');
    if (semi != npos && ParseHeaderParamsViewSIP(&token->params, t.substr(semi), false, h) != 0) return -1;
    // Without a semicolon semi is npos and the whole text is taken. A blank value fails even when
    // parameters were read, as in ";q=1".
    token->value = CopyTrimmedNonEmpty(t.substr(0, semi), h);
    return token->value ? 0 : -1;
}

// One known parameter of an authentication header and where its value goes.
struct AuthField {
    const char* name;
    // True requires quotes around the value and stores them with it; false takes the text up to
    // the next comma and strips enclosing quotes.
    bool quoted;
    // Points into the record being filled; once its target is non-null the parameter is not tried
    // again.
    char** slot;
};

// Tries one parameter at `pos`: 1 when it matched (pos moved past its value), 0 when the
// text there is something else, -1 when it is this parameter but malformed.
int TryAuthField(sv t, size_t& pos, const AuthField& f, CTextMsgSIP* h) {
    const size_t n = std::strlen(f.name);
    if (!StartsNoCaseSIP(t.substr(pos), f.name)) return 0;
    const size_t eq = t.find('=', pos + n);
    // With no '=' left in the text, a quoted parameter is malformed, while an unquoted one merely
    // counts as no match.
    if (eq == npos) return f.quoted ? -1 : 0;
    for (size_t i = pos + n; i < eq; ++i)
        if (!IsLwsCharSIP(t[i])) return 0;  // a longer name that begins with this one
    size_t j = eq + 1;
    if (f.quoted) {
        while (j < t.size() && IsLwsCharSIP(t[j])) ++j;
        if (j >= t.size() || t[j] != '"') return -1;
        const size_t close = FindUnescapedQuoteView(t, j + 1);
        if (close == npos) return -1;
        // The copy includes both quotes, because the writer adds none. An empty "" stores nothing:
        // the slot stays null, but the parameter still counts as matched and the cursor moves past
        // it.
        if (close > j + 1 && !(*f.slot = TextArenaCopyView(t.substr(j, close - j + 1), h))) return -1;
        pos = close + 1;
        return 1;
    }
    const size_t comma = t.find(',', j);
    sv value = TrimViewSIP(t.substr(j, comma == npos ? npos : comma - j));
    // The loop removes nested pairs too. algorithm="MD5" is stored as MD5 and later written
    // without quotes; a lone quote character is too short to be stripped.
    while (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = TrimViewSIP(value.substr(1, value.size() - 2));
    if (!value.empty() && !(*f.slot = TextArenaCopyView(value, h))) return -1;
    // Unlike the quoted branch, this one consumes the comma itself, or ends the input when there
    // is none.
    pos = comma == npos ? t.size() : comma + 1;
    while (pos < t.size() && IsBlankSIP(t[pos])) ++pos;
    return 1;
}

// Reads the parameters in passes: every parameter not yet stored is tried at the cursor in
// the fixed order; a pass that matched nothing skips to the next comma outside quotes.
int ReadAuthParams(sv t, size_t pos, const AuthField* fields, size_t count, CTextMsgSIP* h) {
    // With the challenge table, nonce="n", realm="r" takes two passes: the first stores nonce,
    // since realm was tried before it at the same position, and the second stores realm. The loop
    // ends because each match and each skip moves the cursor forward.
    for (;;) {
        bool matched = false;
        for (size_t k = 0; k < count; ++k) {
            // The first stored value wins. A repeat of it matches nothing and is skipped like an
            // unknown parameter.
            if (*fields[k].slot) continue;
            while (pos < t.size() && (IsLwsCharSIP(t[pos]) || t[pos] == ',')) ++pos;
            // Reaching the end is success even when nothing was stored, so required parameters
            // have to be checked elsewhere.
            if (pos >= t.size()) return 0;
            const int r = TryAuthField(t, pos, fields[k], h);
            if (r < 0) return -1;
            if (r > 0) matched = true;
            if (pos >= t.size()) return 0;
        }
        if (matched) continue;
        size_t i = pos;
        while (i < t.size() && t[i] != ',') {
            if (t[i] == '"') {
                // A comma inside quotes does not separate parameters, so i jumps to the closing
                // quote and the increment below steps over it. An unclosed quote fails the whole
                // header.
                const size_t close = FindUnescapedQuoteView(t, i + 1);
                if (close == npos) return -1;
                i = close;
            }
            ++i;
        }
        if (i >= t.size()) return 0;
        pos = i + 1;
    }
}

// The scheme is the text before the first blank; a scheme alone (no parameters at all) is
// accepted, since that is also what the printer writes for it.
int ReadScheme(sv t, char** scheme, size_t* paramsAt, CTextMsgSIP* h) {
    // For "Negotiate" alone there is no blank, so the parameters start at the end of the text and
    // ReadAuthParams returns 0 at once.
    const size_t space = FindClassSIP(t, kCharBlankSIP);
    // Text beginning with a blank is refused, not trimmed, because nothing would be left for the
    // scheme.
    if (space == 0 || t.empty()) return -1;
    *scheme = TextArenaCopyView(t.substr(0, space), h);
    *paramsAt = space == npos ? t.size() : space + 1;
    return *scheme ? 0 : -1;
}

// Writes the stored fields as "name=value" separated by ", ". After a scheme the first
// field of the fixed order follows a space; when that field is absent the comma after the
// scheme becomes a space too, so the scheme always stands alone before the parameters.
struct AuthOut {
    const char* name;
    // Written exactly as stored, so any quotes must already be part of the text; null leaves the
    // field out.
    const char* value;
};
// Used with a scheme for challenges and credentials, and with a null scheme for authentication
// info, where the first present field gets no separator at all.
bool WriteAuthFields(CTextOutSIP& o, const char* scheme, const AuthOut* fields, size_t count) {
    bool first = true;
    const size_t start = o.Length();
    size_t schemeEnd = start;
    if (scheme) {
        o.AppendText(scheme);
        schemeEnd = o.Length();
    }
    for (size_t k = 0; k < count; ++k) {
        if (!fields[k].value) continue;
        // The test is on the table position, not on the first field present. With realm absent, a
        // Digest challenge is first built as "Digest, nonce=..." and the comma is overwritten at
        // the end, which leaves two spaces after the scheme.
        if (scheme && k == 0)
            o.Append(' ');
        else if (scheme || !first)
            o.Append(", ");
        first = false;
        o.AppendText(fields[k].name);
        o.Append('=');
        o.AppendText(fields[k].value);
    }
    // The step below indexes the buffer directly, so a failed append has to be ruled out first.
    if (!o.Ok()) return false;
    if (scheme && o.Length() > schemeEnd && o.Data()[schemeEnd] == ',') o.Data()[schemeEnd] = ' ';
    return true;
}

// Shared path of the repeatable headers whose value is parsed. A null or empty value succeeds
// without adding an entry. A record whose parse fails may be half filled, but it never reaches the
// list.
template <class T>
int AppendParsed(CTextTreeSIP* tree, CTextListSIP* list, const char* value, CTextMsgSIP* h,
                 int (*parse)(T*, const char*, CTextMsgSIP*)) {
    // Callers pass a null list together with a null tree, so this test has to come before any use
    // of the list.
    if (!tree) return -1;
    if (!value || !*value) return 0;
    T* rec = TextArenaNew<T>(h);
    if (!rec || parse(rec, value, h) != 0 || TextListAppend(list, rec, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

// Shared path of the headers that may occur once. The field address is null when the tree is, so
// the tree is tested first here too.
template <class T>
int SetParsed(CTextTreeSIP* tree, T** field, const char* value, CTextMsgSIP* h,
              int (*parse)(T*, const char*, CTextMsgSIP*)) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    // Runs after the empty-value test, so an empty repeat is ignored while a second value with
    // text fails.
    if (*field) return -1;
    T* rec = TextArenaNew<T>(h);
    if (!rec || parse(rec, value, h) != 0) return -1;
    *field = rec;
    MarkTreeChangedSIP(tree);
    return 0;
}

// Adds the value as one entry without splitting it: "INVITE, ACK" passed here becomes a single
// list element.
int AppendCopy(CTextTreeSIP* tree, CTextListSIP* list, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    char* copy = TextArenaCopy(value, h);
    if (!copy || TextListAppend(list, copy, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

}  // namespace

int ParseMediaTypeSIP(CTextMediaTypeSIP* type, const char* text, CTextMsgSIP* h) {
    if (!type) return -1;
    // Null text succeeds like empty text, leaving the record untouched; ParseTokenSIP refuses null
    // instead.
    return text ? ParseMediaTypeView(type, sv(text), h) : 0;
}

int ParseTokenSIP(CTextTokenSIP* token, const char* text, CTextMsgSIP* h) {
    if (!token || !text) return -1;
    return ParseTokenView(token, sv(text), h);
}

int ParseCallIdValueSIP(CTextCallIdSIP* callId, const char* text, CTextMsgSIP* h) {
    if (!callId || !text) return -1;
    sv t(text);
    const size_t at = t.find('@');
    callId->number = CopyTrimmedNonEmpty(t.substr(0, at), h);
    if (!callId->number) return -1;
    if (at != npos && !(callId->host = TextArenaCopyView(TrimViewSIP(t.substr(at + 1)), h))) return -1;
    return 0;
}

int ParseCSeqValueSIP(CTextCSeqSIP* cseq, const char* text, CTextMsgSIP* h) {
    if (!cseq || !text) return -1;
    sv t(text);
    // Only a space ends the number; a tab is not accepted in its place. "314159 INVITE" splits
    // into "314159" and "INVITE".
    const size_t space = t.find(' ');
    if (space == npos) return -1;
    sv number = TrimViewSIP(t.substr(0, space));
    // The sequence number is a 32-bit unsigned integer; anything else is not a CSeq.
    if (ParseDecimalSIP(number, 0, 0xFFFFFFFFu, nullptr) != 0) return -1;
    cseq->number = TextArenaCopyView(number, h);
    // The method goes into the field named host, and WriteCSeqSIP takes it from there.
    cseq->host = CopyTrimmedNonEmpty(t.substr(space + 1), h);
    return cseq->number && cseq->host ? 0 : -1;
}

int ParseInfoValueSIP(CTextInfoSIP* info, const char* text, CTextMsgSIP* h) {
    if (!info || !text) return -1;
    sv t(text);
    const size_t lt = t.find('<');
    if (lt == npos || lt + 1 >= t.size()) return -1;
    // Starting two past the '<' demands at least one character between the brackets, so "<>" alone
    // is refused.
    const size_t gt = t.find('>', lt + 2);
    if (gt == npos) return -1;
    size_t end = t.size();
    if (gt + 1 < t.size()) {
        // The search starts behind the '>' because semicolons inside the brackets belong to the
        // URI: in "<sip:a;x=1>;y=2" only ";y=2" is read as header parameters.
        const size_t semi = t.find(';', gt + 1);
        if (semi != npos) {
            if (ParseHeaderParamsViewSIP(&info->params, t.substr(semi), false, h) != 0) return -1;
            end = semi;
        }
    }
    // The brackets and anything before them stay in the text, so WriteInfoSIP can put it out
    // unchanged.
    info->text = CopyTrimmedNonEmpty(t.substr(0, end), h);
    return info->text ? 0 : -1;
}

// Reads a value such as "SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bK1 (note)" from left to
// right. Fields are stored as they are recognised, so after -1 the record may be partly filled and
// must not be used; AppendParsed never attaches it.
int ParseViaValueSIP(CTextViaSIP* via, const char* text, CTextMsgSIP* h) {
    if (!via || !text) return -1;
    sv t(text);
    // The protocol name before the first slash is not stored; WriteViaSIP always writes "SIP" in
    // its place.
    const size_t s1 = t.find('/');
    if (s1 == npos || s1 + 1 >= t.size()) return -1;
    const size_t s2 = t.find('/', s1 + 1);
    if (s2 == npos) return -1;
    if (!(via->version = CopyTrimmedNonEmpty(t.substr(s1 + 1, s2 - s1 - 1), h))) return -1;
    // Version and transport are tokens; a quote or bracket in them would be printed where it
    // changes how the header reads back.
    if (!IsTokenSIP(via->version)) return -1;

    // The transport runs to the first blank after its first non-blank character.
    size_t i = s2 + 1;
    while (i < t.size() && IsLwsCharSIP(t[i])) ++i;
    size_t sp = i;
    while (sp < t.size() && !IsLwsCharSIP(t[sp])) ++sp;
    // Fails when no transport follows the second slash, or when the text ends with the transport
    // and leaves no room for a host.
    if (sp == i || sp >= t.size()) return -1;
    if (!(via->transport = CopyTrimmedNonEmpty(t.substr(s2 + 1, sp - s2 - 1), h))) return -1;
    if (!IsTokenSIP(via->transport)) return -1;
    if (TrimViewSIP(t.substr(sp)).empty()) return -1;

    size_t restEnd = t.size();
    // The comment is cut off before parameters and host are read, so a semicolon or colon inside
    // it cannot be taken for a separator.
    const size_t paren = t.find('(', sp);
    if (paren != npos) {
        const size_t close = t.find(')', paren + 1);
        // An unclosed comment and an empty "()" are both refused.
        if (close == npos || close == paren + 1) return -1;
        // Text after the comment would be lost, and with it what balanced a quote or bracket.
        if (!TrimViewSIP(t.substr(close + 1)).empty()) return -1;
        if (!(via->comment = TextArenaCopyView(t.substr(paren + 1, close - paren - 1), h))) return -1;
        restEnd = paren;
    }
    sv rest = t.substr(sp, restEnd - sp);
    const size_t semi = rest.find(';');
    if (semi != npos && ParseHeaderParamsViewSIP(&via->params, rest.substr(semi), true, h) != 0) return -1;

    // Without parameters semi is npos and all of rest is the host and port.
    sv hp = TrimViewSIP(rest.substr(0, semi));
    sv host, port;
    // Records that a colon was seen, so that in "host:" the empty port still goes through the port
    // check and does not pass as an absent one.
    bool hasPort = false;
    bool bracketed = !hp.empty() && hp.front() == '[';
    if (bracketed) {
        // A port exists only as ":" right after the "]"; the literal's own colons are not one.
        const size_t close = hp.find(']');
        if (close == npos) return -1;
        // The brackets are dropped here: "[2001:db8::1]:5060" gives host "2001:db8::1" and port
        // "5060". WriteViaSIP restores them when it finds a colon in the host.
        host = hp.substr(1, close - 1);
        sv after = TrimViewSIP(hp.substr(close + 1));
        if (!after.empty()) {
            // After the closing bracket only a port may follow; other text, as in "[::1]x", fails.
            if (after.front() != ':') return -1;
            port = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = hp.find(':');
        host = TrimViewSIP(hp.substr(0, colon));
        if (colon != npos) {
            port = hp.substr(colon + 1);
            hasPort = true;
        }
    }
    // The check is told whether brackets were present, since they are no longer part of the host
    // text.
    if (!IsHostTextSIP(host, bracketed)) return -1;
    if (!(via->host = TextArenaCopyView(host, h))) return -1;
    if (hasPort) {
        port = TrimViewSIP(port);
        if (ParsePortSIP(port) < 0) return -1;
        // The port stays text after its range check, and via->port is set only when the header
        // carried one.
        if (!(via->port = TextArenaCopyView(port, h))) return -1;
    }
    return 0;
}

int ParseChallengeSIP(CTextChallengeSIP* c, const char* text, CTextMsgSIP* h) {
    if (!c || !text) return -1;
    sv t(text);
    // Needs no initial value, because ReadScheme sets it whenever it returns 0.
    size_t pos;
    if (ReadScheme(t, &c->scheme, &pos, h) != 0) return -1;
    // The flags decide how strict the reader is: realm without quotes fails the whole header,
    // while stale and algorithm may come with or without them. Parameters not in the table are
    // skipped and so do not appear when the challenge is written again.
    const AuthField fields[] = {{"realm", true, &c->realm},  {"domain", true, &c->domain},
                                {"nonce", true, &c->nonce},  {"opaque", true, &c->opaque},
                                {"stale", false, &c->stale}, {"algorithm", false, &c->algorithm},
                                {"qop", true, &c->qop}};
    return ReadAuthParams(t, pos, fields, std::size(fields), h);
}

int ParseCredSIP(CTextCredSIP* c, const char* text, CTextMsgSIP* h) {
    if (!c || !text) return -1;
    sv t(text);
    size_t pos;
    if (ReadScheme(t, &c->scheme, &pos, h) != 0) return -1;
    // Here qop is read as unquoted, since credentials name one chosen value where a challenge
    // offers a quoted list. Quotes around that value are still accepted and stripped.
    const AuthField fields[] = {{"username", true, &c->username},
                                {"realm", true, &c->realm},
                                {"nonce", true, &c->nonce},
                                {"uri", true, &c->uri},
                                {"response", true, &c->response},
                                {"digest", true, &c->digest},
                                {"algorithm", false, &c->algorithm},
                                {"cnonce", true, &c->cnonce},
                                {"opaque", true, &c->opaque},
                                {"qop", false, &c->qop},
                                {"nc", false, &c->nc}};
    return ReadAuthParams(t, pos, fields, std::size(fields), h);
}

int ParseAuthInfoValueSIP(CTextAuthInfoSIP* a, const char* text, CTextMsgSIP* h) {
    if (!a || !text) return -1;
    const AuthField fields[] = {{"nextnonce", true, &a->nextnonce},
                                {"cnonce", true, &a->cnonce},
                                {"rspauth", true, &a->rspauth},
                                {"nc", false, &a->nc},
                                {"qop", false, &a->qop}};
    // These headers have no scheme, so reading begins at the first character.
    return ReadAuthParams(sv(text), 0, fields, std::size(fields), h);
}

int ParseContentTypeSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    // A second Content-Type with text is an error, unlike an unreadable one, which is merely
    // dropped below.
    if (tree->contentType) return -1;
    auto* type = TextArenaNew<CTextMediaTypeSIP>(h);
    if (!type) return -1;
    // An unreadable Content-Type is dropped: the message is read without it (and its body).
    if (ParseMediaTypeSIP(type, value, h) != 0 || !type->type) return 0;
    // Attached only after a successful parse, so a dropped value leaves the field null and a later
    // readable one can still fill it.
    tree->contentType = type;
    MarkTreeChangedSIP(tree);
    return 0;
}

// Does not use AppendParsed, because an empty Accept has a meaning of its own: no body format is
// acceptable. Null and empty values therefore add a record with neither type nor subtype set,
// which WriteAcceptSIP recognises.
int ParseAcceptSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    auto* type = TextArenaNew<CTextMediaTypeSIP>(h);
    if (!type || ParseMediaTypeSIP(type, value ? value : "", h) != 0) return -1;
    if (TextListAppend(&tree->accept, type, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int ParseAcceptEncodingSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    // The member's address is taken only from a real tree; for a null one AppendParsed returns -1
    // before it touches the list. The wrappers below follow the same pattern.
    return AppendParsed<CTextTokenSIP>(tree, tree ? &tree->acceptEncoding : nullptr, value, h, ParseTokenSIP);
}

int ParseAcceptLanguageSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextTokenSIP>(tree, tree ? &tree->acceptLanguage : nullptr, value, h, ParseTokenSIP);
}

int ParseAllowSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendCopy(tree, tree ? &tree->allow : nullptr, value, h);
}

int ParseContentEncodingSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendCopy(tree, tree ? &tree->contentEncoding : nullptr, value, h);
}

// Stores the version as unparsed text; an empty value is ignored and a second one with text is
// refused.
int ParseMimeVersionSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (!value || !*value) return 0;
    if (tree->mimeVersion) return -1;
    if (!(tree->mimeVersion = TextArenaCopy(value, h))) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int ParseCallIdSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return SetParsed<CTextCallIdSIP>(tree, tree ? &tree->callId : nullptr, value, h, ParseCallIdValueSIP);
}

int ParseCSeqSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return SetParsed<CTextCSeqSIP>(tree, tree ? &tree->cseq : nullptr, value, h, ParseCSeqValueSIP);
}

int ParseViaHeaderSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextViaSIP>(tree, tree ? &tree->via : nullptr, value, h, ParseViaValueSIP);
}

// Each value becomes its own list entry, so several challenges, for instance with different
// algorithms, are kept in the order they were added.
int ParseWwwAuthenticateSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextChallengeSIP>(tree, tree ? &tree->wwwAuthenticate : nullptr, value, h,
                                           ParseChallengeSIP);
}

int ParseProxyAuthenticateSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextChallengeSIP>(tree, tree ? &tree->proxyAuthenticate : nullptr, value, h,
                                           ParseChallengeSIP);
}

int ParseAuthorizationSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextCredSIP>(tree, tree ? &tree->authorization : nullptr, value, h, ParseCredSIP);
}

int ParseProxyAuthorizationSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextCredSIP>(tree, tree ? &tree->proxyAuthorization : nullptr, value, h,
                                      ParseCredSIP);
}

int ParseAuthInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextAuthInfoSIP>(tree, tree ? &tree->authenticationInfo : nullptr, value, h,
                                          ParseAuthInfoValueSIP);
}

int ParseProxyAuthInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextAuthInfoSIP>(tree, tree ? &tree->proxyAuthenticationInfo : nullptr, value, h,
                                          ParseAuthInfoValueSIP);
}

int ParseErrorInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    return AppendParsed<CTextInfoSIP>(tree, tree ? &tree->errorInfo : nullptr, value, h, ParseInfoValueSIP);
}

// Returns false when type or subtype is missing. A nameless parameter also fails, but only when
// the loop reaches it, so part of the text may already be in the output by then.
bool WriteMediaTypeSIP(CTextOutSIP& o, const CTextMediaTypeSIP* type) {
    if (!type || !type->type || !type->subtype) return false;
    o.AppendText(type->type);
    o.Append('/');
    o.AppendText(type->subtype);
    for (CTextNodeSIP* n = type->params.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name) return false;
        // A parameter received without a value is written the same way, so that the message
        // that carried it can still be written out.
        o.Append("; ");
        o.AppendText(p->name);
        if (p->value) {
            o.Append('=');
            o.AppendText(p->value);
        }
    }
    // The results of the single appends are not tested on the way; Ok reports at the end whether
    // the output is usable.
    return o.Ok();
}

bool WriteAcceptSIP(CTextOutSIP& o, const CTextMediaTypeSIP* type) {
    // Covers the record of an empty Accept. A record with just one of the two parts set falls
    // through to the media type writer, which refuses it.
    if (type && !type->type && !type->subtype) return o.Append(' ');
    return WriteMediaTypeSIP(o, type);
}

bool WriteTokenSIP(CTextOutSIP& o, const CTextTokenSIP* token) {
    if (!token || !token->value) return false;
    o.AppendText(token->value);
    return PrintParamsSIP(o, token->params);
}

// Needs only the number; "@" and the host are added together or not at all.
bool WriteCallIdSIP(CTextOutSIP& o, const CTextCallIdSIP* callId) {
    if (!callId || !callId->number) return false;
    o.AppendText(callId->number);
    if (callId->host) {
        o.Append('@');
        o.AppendText(callId->host);
    }
    return o.Ok();
}

bool WriteCSeqSIP(CTextOutSIP& o, const CTextCSeqSIP* cseq) {
    if (!cseq || !cseq->number || !cseq->host) return false;
    o.AppendText(cseq->number);
    o.Append(' ');
    return o.AppendText(cseq->host);
}

bool WriteInfoSIP(CTextOutSIP& o, const CTextInfoSIP* info) {
    if (!info || !info->text) return false;
    o.AppendText(info->text);
    return PrintParamsSIP(o, info->params);
}

bool WriteViaSIP(CTextOutSIP& o, const CTextViaSIP* via) {
    if (!via || !via->version || !via->transport || !via->host) return false;
    o.Append("SIP/");
    o.AppendText(via->version);
    o.Append('/');
    o.AppendText(via->transport);
    o.Append(' ');
    const sv host(via->host);
    // The host is stored without brackets, and a colon in it can only come from an IPv6 literal,
    // since the parser cuts other hosts at their first colon. Without the brackets a following
    // port could not be told from the address.
    const bool v6 = FindCharSIP(host, ':') != npos;
    if (v6) o.Append('[');
    o.Append(host);
    if (v6) o.Append(']');
    if (via->port) {
        o.Append(':');
        o.AppendText(via->port);
    }
    PrintParamsSIP(o, via->params);
    // The comment goes last because ParseViaValueSIP refuses any text after its closing
    // parenthesis.
    if (via->comment) {
        o.Append(" (");
        o.AppendText(via->comment);
        o.Append(')');
    }
    return o.Ok();
}

bool WriteChallengeSIP(CTextOutSIP& o, const CTextChallengeSIP* c) {
    if (!c || !c->scheme) return false;
    const AuthOut fields[] = {{"realm", c->realm},   {"domain", c->domain}, {"nonce", c->nonce},
                              {"opaque", c->opaque}, {"stale", c->stale},   {"algorithm", c->algorithm},
                              {"qop", c->qop}};
    return WriteAuthFields(o, c->scheme, fields, std::size(fields));
}

bool WriteCredSIP(CTextOutSIP& o, const CTextCredSIP* c) {
    // Only the scheme is needed: credentials of a scheme we do not know carry no nonce, and
    // a message holding them must still be printable.
    if (!c || !c->scheme) return false;
    const AuthOut fields[] = {{"username", c->username},
                              {"realm", c->realm},
                              {"nonce", c->nonce},
                              {"uri", c->uri},
                              {"response", c->response},
                              {"digest", c->digest},
                              {"algorithm", c->algorithm},
                              {"cnonce", c->cnonce},
                              {"opaque", c->opaque},
                              {"qop", c->qop},
                              {"nc", c->nc}};
    return WriteAuthFields(o, c->scheme, fields, std::size(fields));
}

bool WriteAuthInfoSIP(CTextOutSIP& o, const CTextAuthInfoSIP* a) {
    // With no scheme to write, at least one field must be present; otherwise the header would come
    // out empty.
    if (!a || (!a->qop && !a->nextnonce && !a->rspauth && !a->cnonce && !a->nc)) return false;
    // This order puts qop first and so differs from the reader's table. The reader accepts the
    // parameters in any order, so the two need not agree.
    const AuthOut fields[] = {{"qop", a->qop},
                              {"nextnonce", a->nextnonce},
                              {"rspauth", a->rspauth},
                              {"cnonce", a->cnonce},
                              {"nc", a->nc}};
    // With a null scheme the fields are simply joined: nextnonce and nc alone give nextnonce="x",
    // nc=00000001.
    return WriteAuthFields(o, nullptr, fields, std::size(fields));
}

int PrintMediaTypeSIP(const CTextMediaTypeSIP* type, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteMediaTypeSIP, type, out, h, 128);
}

int PrintAcceptSIP(const CTextMediaTypeSIP* type, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteAcceptSIP, type, out, h, 128);
}

int PrintTokenSIP(const CTextTokenSIP* token, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteTokenSIP, token, out, h, 64);
}

int PrintCallIdSIP(const CTextCallIdSIP* callId, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteCallIdSIP, callId, out, h, 96);
}

int PrintCSeqSIP(const CTextCSeqSIP* cseq, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteCSeqSIP, cseq, out, h, 32);
}

int PrintInfoSIP(const CTextInfoSIP* info, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteInfoSIP, info, out, h, 96);
}

int PrintViaSIP(const CTextViaSIP* via, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteViaSIP, via, out, h, 160);
}

int PrintChallengeSIP(const CTextChallengeSIP* c, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteChallengeSIP, c, out, h, 256);
}

int PrintCredSIP(const CTextCredSIP* c, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteCredSIP, c, out, h, 256);
}

int PrintAuthInfoSIP(const CTextAuthInfoSIP* a, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteAuthInfoSIP, a, out, h, 256);
}

// The new record comes from the arena of h and is not attached to any tree. When the allocation
// fails *out is null and the result is -1.
int InitCallIdSIP(CTextCallIdSIP** out, CTextMsgSIP* h) {
    if (!out) return -1;
    *out = TextArenaNew<CTextCallIdSIP>(h);
    return *out ? 0 : -1;
}

// Works like InitCallIdSIP. The caller has to set at least the scheme before WriteCredSIP accepts
// the record.
int InitCredSIP(CTextCredSIP** out, CTextMsgSIP* h) {
    if (!out) return -1;
    *out = TextArenaNew<CTextCredSIP>(h);
    return *out ? 0 : -1;
}

void ClearViaListSIP(CTextTreeSIP* tree) {
    if (!tree) return;
    // The parameter lists are reached through the Via nodes, so they have to be discarded before
    // the Via list itself.
    for (CTextNodeSIP* n = tree->via.first; n; n = n->next)
        if (auto* via = static_cast<CTextViaSIP*>(n->element)) TextListDiscard(&via->params);
    TextListDiscard(&tree->via);
    MarkTreeChangedSIP(tree);
}
