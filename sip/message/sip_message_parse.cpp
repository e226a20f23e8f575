#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "sip/message/other_headers.h"
#include "sip/message/sip_grammar.h"
#include "sip/message/sip_message_codec.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

using HeaderParse = int (*)(CTextTreeSIP*, const char*, CTextMsgSIP*);

struct HeaderEntry {
    std::string_view name;
    int32_t id;
    HeaderParse parse;
    // False for the headers whose values hold commas of their own.
    bool split = true;
};

constexpr HeaderEntry kHeaders[] = {
    {"accept", kHeaderAcceptSIP, ParseAcceptSIP},
    {"accept-encoding", kHeaderAcceptEncodingSIP, ParseAcceptEncodingSIP},
    {"accept-language", kHeaderAcceptLanguageSIP, ParseAcceptLanguageSIP},
    {"allow", kHeaderAllowSIP, ParseAllowSIP},
    {"authentication-info", kHeaderAuthInfoSIP, ParseAuthInfoSIP, false},
    {"authorization", kHeaderAuthorizationSIP, ParseAuthorizationSIP, false},
    {"c", kHeaderContentTypeSIP, ParseContentTypeSIP},
    {"call-id", kHeaderCallIdSIP, ParseCallIdSIP, false},
    {"contact", kHeaderContactSIP, ParseContactSIP},
    {"content-encoding", kHeaderContentEncodingSIP, ParseContentEncodingSIP},
    {"content-length", kHeaderContentLengthSIP, SetContentLengthSIP},
    {"content-type", kHeaderContentTypeSIP, ParseContentTypeSIP},
    {"cseq", kHeaderCSeqSIP, ParseCSeqSIP, false},
    {"e", kHeaderContentEncodingSIP, ParseContentEncodingSIP},
    {"error-info", kHeaderErrorInfoSIP, ParseErrorInfoSIP},
    {"f", kHeaderFromSIP, ParseFromSIP, false},
    {"from", kHeaderFromSIP, ParseFromSIP, false},
    {"i", kHeaderCallIdSIP, ParseCallIdSIP, false},
    {"l", kHeaderContentLengthSIP, SetContentLengthSIP},
    {"m", kHeaderContactSIP, ParseContactSIP},
    {"mime-version", kHeaderMimeVersionSIP, ParseMimeVersionSIP},
    {"proxy-authenticate", kHeaderProxyAuthenticateSIP, ParseProxyAuthenticateSIP, false},
    {"proxy-authentication-info", kHeaderProxyAuthInfoSIP, ParseProxyAuthInfoSIP, false},
    {"proxy-authorization", kHeaderProxyAuthorizationSIP, ParseProxyAuthorizationSIP, false},
    {"record-route", kHeaderRecordRouteSIP, ParseRecordRouteSIP},
    {"route", kHeaderRouteSIP, ParseRouteSIP},
    {"t", kHeaderToSIP, ParseToSIP, false},
    {"to", kHeaderToSIP, ParseToSIP, false},
    {"v", kHeaderViaSIP, ParseViaHeaderSIP},
    {"via", kHeaderViaSIP, ParseViaHeaderSIP},
    {"www-authenticate", kHeaderWwwAuthenticateSIP, ParseWwwAuthenticateSIP, false},
};

constexpr size_t kSlots = 150;

// Of the headers that are never split at commas ("to", "from", "cseq", "call-id", the
// authentication headers, and "date", "subject", "expires", "server", "user-agent",
// "organization"), the ones without a field are kept whole like every such header.

uint32_t SlotOf(sv name) {
    uint32_t hash = 5381;
    for (char c : name)
        hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return hash % kSlots;
}

struct HeaderTable {
    const HeaderEntry* slots[kSlots];
    int status = -1;
};

HeaderTable g_table;
std::once_flag g_tableOnce;

void FillTable() {
    for (auto& s : g_table.slots) s = nullptr;
    for (const HeaderEntry& e : kHeaders) {
        const HeaderEntry*& slot = g_table.slots[SlotOf(e.name)];
        if (slot) return;  // a collision leaves the table unusable
        slot = &e;
    }
    g_table.status = 0;
}

const HeaderEntry* FindHeader(sv lowerName) {
    const HeaderEntry* e = g_table.slots[SlotOf(lowerName)];
    return e && lowerName == e->name ? e : nullptr;
}

int Dispatch(const HeaderEntry* e, CTextTreeSIP* tree, const char* name, const char* value, CTextMsgSIP* h) {
    return e ? e->parse(tree, value, h) : AddOtherHeaderSIP(tree, name, value, h);
}

// Notes a value that a parse stored, as it stands in the text being parsed. The record and
// its list node are carved as one block: a message notes every value it stores.
int NoteReceived(CTextTreeSIP* tree, int32_t header, const char* value, size_t length, CTextMsgSIP* h) {
    struct Noted {
        CTextNodeSIP node;
        CTextReceivedSIP record;
    };
    auto* block = TextArenaNew<Noted>(h);
    if (!block) return -1;
    block->record.header = header;
    block->record.length = static_cast<uint32_t>(length);
    block->record.value = value;
    block->node.element = &block->record;
    CTextListSIP& list = tree->received;
    if (list.last)
        list.last->next = &block->node;
    else
        list.first = &block->node;
    list.last = &block->node;
    ++list.count;
    return 0;
}

// Dispatches a value of a known header that lies in the message's own text and notes it
// when the handler stored it (a handler may also pass over a value, such as an unreadable
// Content-Type).
int DispatchReceived(const HeaderEntry* e, CTextTreeSIP* tree, char* value, size_t length, CTextMsgSIP* h) {
    const uint32_t before = tree->changes;
    if (e->parse(tree, value, h) != 0) return -1;
    if (tree->changes == before || !value) return 0;
    return NoteReceived(tree, e->id, value, length, h);
}

bool IsSpaceTab(char c) {
    return IsLwsCharSIP(c);
}

// Length of the line break at `i` (CR LF, LF or a lone CR), 0 when there is none.
size_t BreakAt(const char* t, size_t length, size_t i) {
    if (i >= length) return 0;
    if (t[i] == '\r') return i + 1 < length && t[i + 1] == '\n' ? 2 : 1;
    return t[i] == '\n' ? 1 : 0;
}

// The first position in [from, end) that holds CR, LF or a zero byte, or also a colon when
// `colon` is set; `end` when there is none.
size_t FindHeadStop(const char* t, size_t from, size_t end, bool colon) {
    return FindOneOf4SIP(t, from, end, '\r', '\n', '\0', colon ? ':' : '\n');
}

// Scans one line of the head from `pos` and returns the position of the line break that
// ends it (or `length`). On the way, a zero byte becomes a space (a header value cannot
// carry one as a text) and a line break followed by blanks, a folded line, becomes spaces
// so that the two lines read as one; a fold is joined only when at least four characters
// are left from its break. *colon receives the first colon, npos when there is none.
size_t ScanHeadLine(char* t, size_t length, size_t pos, size_t* colon) {
    *colon = npos;
    size_t i = pos;
    for (;;) {
        const size_t at = FindHeadStop(t, i, length, *colon == npos);
        if (at >= length) return length;
        const char c = t[at];
        if (c == ':') {
            *colon = at;
            i = at + 1;
            continue;
        }
        if (c == '\0') {
            t[at] = ' ';
            i = at + 1;
            continue;
        }
        // A CR ends the line too, alone or before the LF.
        const size_t brk = at;
        size_t j = brk + BreakAt(t, length, brk);
        if (brk + 4 > length || j >= length || !IsSpaceTab(t[j])) return brk;
        while (j < length && IsSpaceTab(t[j])) ++j;
        std::memset(t + brk, ' ', j - brk);
        i = j;
    }
}

// End of the line that starts at `at` (the position of its break, or `length`).
size_t LineEnd(const char* t, size_t length, size_t at) {
    size_t i = at;
    while (i < length && t[i] != '\r' && t[i] != '\n') ++i;
    return i;
}

// The end of the quoted string that starts at `open`, or npos when it is not closed.
size_t QuoteEnd(sv v, size_t open) {
    return FindUnescapedQuoteView(v, open + 1);
}

// The piece [start, end) of a value without its blanks, terminated in place; *length
// receives its length.
char* PieceInPlace(char* value, size_t start, size_t end, size_t* length) {
    while (start < end && IsBlankSIP(value[start])) ++start;
    while (end > start && IsBlankSIP(value[end - 1])) --end;
    value[end] = '\0';
    *length = end - start;
    return value + start;
}

}  // namespace

int BuildHeaderTableSIP() {
    std::call_once(g_tableOnce, FillTable);
    return g_table.status;
}

int SetContentLengthSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h) {
    if (!tree) return -1;
    if (tree->contentLength) return -1;
    if (!value || !*value) return 0;
    // A sender controls this number and later code sizes the body by it: digits only, no
    // sign, no overflow. Whether it fits the bytes received is checked with the body.
    if (ParseDecimalSIP(TrimViewSIP(value), 0, UINT64_MAX, nullptr) != 0) return -1;
    if (!(tree->contentLength = TextArenaCopyView(TrimViewSIP(value), h))) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int AddBodySIP(CTextTreeSIP* tree, const char* bytes, uint64_t length, CTextMsgSIP* h) {
    if (!tree || !bytes || length > kTextArenaMaxSIP) return -1;
    auto* body = TextArenaNew<CTextBodySIP>(h);
    if (!body) return -1;
    body->bytes = TextArenaCopyN(bytes, static_cast<size_t>(length), h);
    if (!body->bytes) return -1;
    body->length = length;
    if (TextListAppend(&tree->bodies, body, h) < 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int ParseRequestLineSIP(CTextTreeSIP* tree, char* line, CTextMsgSIP* h) {
    if (!tree || !line) return -1;
    sv t(line);
    const size_t sp1 = t.find(' ');
    if (sp1 == npos || sp1 == 0 || t.size() - sp1 - 1 < 2) return -1;
    // The URI and the version both sit on this line; a line without its second space is
    // not a request line.
    const size_t sp2 = t.find(' ', sp1 + 1);
    if (sp2 == npos) return -1;
    const sv method = t.substr(0, sp1);
    sv uriText = TrimViewSIP(t.substr(sp1 + 1, sp2 - sp1 - 1));
    sv version = TrimViewSIP(t.substr(sp2 + 1));
    if (uriText.empty() || version.empty()) return -1;
    // Blanks inside the version mean the URI held blanks of its own ("sip:a@b; lr SIP/2.0").
    if (FindClassSIP(version, kCharLwsSIP) != npos) return -1;
    // A method is a token and the version reads SIP/<digits>.<digits>; a line of anything
    // else is not a SIP request. A version other than 2.0 is read, for a 505 answer.
    if (!IsTokenSIP(method) || !IsSipVersionSIP(version)) return -1;
    if (InitUriSIP(&tree->requestUri, h) != 0) return -1;
    if (ParseUriViewSIP(tree->requestUri, uriText, h) != 0) return -1;
    // The three parts become texts in place: each is followed by a blank or the line end.
    line[sp1] = '\0';
    const_cast<char*>(uriText.data())[uriText.size()] = '\0';
    const_cast<char*>(version.data())[version.size()] = '\0';
    tree->method = line;
    tree->version = const_cast<char*>(version.data());
    if (NoteReceived(tree, kHeaderRequestUriSIP, uriText.data(), uriText.size(), h) != 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

int ParseStatusLineSIP(CTextTreeSIP* tree, char* line, CTextMsgSIP* h) {
    if (!tree || !line) return -1;
    sv t(line);
    const size_t sp1 = t.find(' ');
    if (sp1 == npos || sp1 == 0 || !IsSipVersionSIP(t.substr(0, sp1))) return -1;
    // Exactly three digits, 100 to 699, then the space before the reason phrase.
    sv code = t.substr(sp1 + 1, 3);
    uint64_t value;
    if (code.size() != 3 || ParseDecimalSIP(code, 100, 699, &value) != 0) return -1;
    if (sp1 + 4 >= t.size() || t[sp1 + 4] != ' ') return -1;
    // Version and reason phrase become texts in place.
    line[sp1] = '\0';
    tree->version = line;
    tree->statusCode = static_cast<int32_t>(value);
    tree->reasonPhrase = line + sp1 + 5;
    (void)h;
    MarkTreeChangedSIP(tree);
    return 0;
}

int SetHeaderSIP(CTextTreeSIP* tree, const char* name, const char* value, CTextMsgSIP* h) {
    if (!tree || !name) return -1;
    return Dispatch(FindHeader(name), tree, name, value, h);
}

namespace {

// Equal texts of equal length, compared inline: header names are a few characters long.
bool SameName(const char* a, sv b) {
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// `inArena`: name and value lie in the message's own copy, which lives as long as the tree,
// so a header without a field can keep them where they are instead of copying them.
// `nameLength` and `valueLength` are those of the two texts (the value null when absent).
int SplitHeader(CTextTreeSIP* tree, char* name, size_t nameLength, char* value, size_t valueLength,
                bool inArena, CTextMsgSIP* h) {
    if (!tree || !name) return -1;
    // Lower-cased and hashed in one pass.
    uint32_t hash = 5381;
    for (size_t i = 0; i < nameLength; ++i) {
        name[i] = LowerSIP(name[i]);
        hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])));
    }
    const HeaderEntry* slot = g_table.slots[hash % kSlots];
    const HeaderEntry* e =
        slot && slot->name.size() == nameLength && SameName(name, slot->name) ? slot : nullptr;
    if (!e && inArena) {
        // Name and value are trimmed already: the pair is kept as it stands.
        auto* pair = TextArenaNew<CTextParamSIP>(h);
        if (!pair) return -1;
        pair->name = name;
        pair->value = value;
        if (TextListAppend(&tree->otherHeaders, pair, h) < 0) return -1;
        MarkTreeChangedSIP(tree);
        return 0;
    }
    auto dispatch = [&](char* piece, size_t length) {
        return e && inArena ? DispatchReceived(e, tree, piece, length, h) : Dispatch(e, tree, name, piece, h);
    };
    // Only headers that the tree reads into list fields are split. Every other header is
    // kept whole: its grammar is not ours to know, and splitting one such as
    // "Supported: replaces, timer, 100rel" would hide all but its first value.
    // A quote or an angle bracket is read here even without a comma: these values are
    // written back joined by commas, and one left open would swallow its neighbours then.
    if (!value || !e || !e->split) return dispatch(value, valueLength);
    const size_t first = FindOneOf4SIP(value, 0, valueLength, '"', '<', ',', ',');
    if (first == valueLength) return dispatch(value, valueLength);

    // The pieces are cut in place: each handler copies what it keeps. Up to the first
    // comma, quote or "<" nothing can split, and no ">" there can close a bracket.
    const size_t size = valueLength;
    size_t start = 0;
    int angle = 0;
    for (size_t i = first; i < size; ++i) {
        // Only quotes, angle brackets and commas matter here.
        i = FindOneOf4SIP(value, i, size, '"', '<', '>', ',');
        if (i >= size) break;
        const char c = value[i];
        if (c == '"' && angle == 0) {  // a URI holds no quoted strings
            const size_t close = QuoteEnd(sv(value, size), i);
            // An open quote leaves no way to tell where the values end.
            if (close == npos) return -1;
            i = close;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            // A comma inside a URI's angle brackets belongs to the URI.
            size_t pieceLength;
            char* piece = PieceInPlace(value, start, i, &pieceLength);
            if (!pieceLength) return -1;
            if (dispatch(piece, pieceLength) != 0) return -1;
            start = i + 1;
        }
    }
    if (angle != 0) return -1;  // an open "<" leaves no way to tell where the values end
    size_t restLength;
    char* rest = PieceInPlace(value, start, size, &restLength);
    if (!restLength) return 0;
    return dispatch(rest, restLength);
}

}  // namespace

int SplitHeaderValueSIP(CTextTreeSIP* tree, char* name, char* value, CTextMsgSIP* h) {
    if (!name) return -1;
    return SplitHeader(tree, name, std::strlen(name), value, value ? std::strlen(value) : 0, false, h);
}

int ParseHeaderLinesSIP(CTextTreeSIP* tree, char* text, size_t length, size_t at, size_t* headEnd,
                        CTextMsgSIP* h) {
    if (!tree || !text || !headEnd) return -1;
    *headEnd = length;
    size_t pos = at;
    while (pos < length) {
        size_t colon;
        const size_t end = ScanHeadLine(text, length, pos, &colon);
        if (end == pos) {
            *headEnd = pos;
            return 0;
        }
        const size_t brk = BreakAt(text, length, end);
        const size_t next = end + brk;
        // A fold that could not be joined (too close to the end of the text).
        if (next < length && IsSpaceTab(text[next])) return -1;
        if (colon == npos || colon == pos) return -1;
        size_t nameStart = pos, nameEnd = colon;
        while (nameStart < nameEnd && IsBlankSIP(text[nameStart])) ++nameStart;
        while (nameEnd > nameStart && IsBlankSIP(text[nameEnd - 1])) --nameEnd;
        if (nameStart == nameEnd) return -1;
        size_t valueStart = colon + 1, valueEnd = end;
        while (valueStart < valueEnd && IsBlankSIP(text[valueStart])) ++valueStart;
        while (valueEnd > valueStart && IsBlankSIP(text[valueEnd - 1])) --valueEnd;
        // The line becomes two texts in place; its break is no longer needed.
        text[nameEnd] = '\0';
        text[valueEnd] = '\0';
        char* value = valueEnd > valueStart ? text + valueStart : nullptr;
        if (SplitHeader(tree, text + nameStart, nameEnd - nameStart, value, valueEnd - valueStart, true, h) !=
            0)
            return -1;
        pos = next;
        if (brk == 0) break;
    }
    return 0;
}

int ParseBodyPartSIP(CTextBodySIP* part, const char* text, size_t length, CTextMsgSIP* h) {
    if (!part || !text) return -1;
    size_t pos = 0;
    int headers = 0;
    for (;;) {
        if (pos >= length) return -1;  // no empty line, so no body
        const size_t end = LineEnd(text, length, pos);
        const size_t brk = BreakAt(text, length, end);
        if (end == pos) {
            if (headers == 0 || brk == 0) return -1;
            pos += brk;
            break;
        }
        if (brk == 0) return -1;
        if (end + brk < length && IsSpaceTab(text[end + brk])) return -1;
        sv line(text + pos, end - pos);
        // Names and values become texts, which a zero byte would cut short.
        if (line.find('\0') != npos) return -1;
        const size_t colon = line.find(':');
        if (colon == npos || colon == 0) return -1;
        sv name = TrimViewSIP(line.substr(0, colon));
        sv value = TrimViewSIP(line.substr(colon + 1));
        if (name.empty() || value.empty()) return -1;
        if (StartsNoCaseSIP(name, "content-type")) {
            if (part->contentType) return -1;
            auto* type = TextArenaNew<CTextMediaTypeSIP>(h);
            char* v = TextArenaCopyView(value, h);
            if (!type || !v || ParseMediaTypeSIP(type, v, h) != 0 || !type->type) return -1;
            part->contentType = type;
        } else if (AddTextParamViewSIP(&part->headers, name, &value, h) != 0) {
            return -1;
        }
        ++headers;
        pos = end + brk;
    }
    if (pos >= length) return -1;
    part->length = length - pos;
    part->bytes = TextArenaCopyN(text + pos, length - pos, h);
    return part->bytes ? 0 : -1;
}

namespace {

// A delimiter line starts a line (after CR LF, LF or a lone CR, as head lines end) with
// "--boundary", then "--" on the last one, then only blanks up to the line's end or the end
// of the body. Anything else after "--boundary" makes the line content: "--b--b--:x" is
// neither a delimiter nor the last one. The line break before the delimiter belongs to it.
struct Delimiter {
    size_t lineStart = npos;  // where that break begins: the end of the part before
    size_t next = 0;          // just past the line's own end: the start of the next part
    bool last = false;
};

Delimiter FindDelimiter(sv region, sv dashBoundary, size_t from) {
    for (size_t at = region.find(dashBoundary, from); at != npos; at = region.find(dashBoundary, at + 1)) {
        if (at == 0 || (region[at - 1] != '\n' && region[at - 1] != '\r')) continue;
        size_t i = at + dashBoundary.size();
        const bool last = region.substr(i, 2) == "--";
        if (last) i += 2;
        while (i < region.size() && IsSpaceTab(region[i])) ++i;
        if (i < region.size() && region[i] != '\r' && region[i] != '\n') continue;
        Delimiter d;
        d.lineStart = at - 1;
        if (region[at - 1] == '\n' && at >= 2 && region[at - 2] == '\r') --d.lineStart;
        d.next = i + BreakAt(region.data(), region.size(), i);
        d.last = last;
        return d;
    }
    return {};
}

int ParseMultipart(CTextTreeSIP* tree, sv region, CTextMsgSIP* h) {
    const CTextParamSIP* b = FindTextParamSIP(&tree->contentType->params, "boundary");
    if (!b || !b->value) return -1;
    sv boundary(b->value);
    while (!boundary.empty() && boundary.front() == '"') boundary.remove_prefix(1);
    while (!boundary.empty() && boundary.back() == '"') boundary.remove_suffix(1);
    // A boundary has 1 to 70 characters; a longer one could not be written out again.
    if (boundary.empty() || boundary.size() > 70) return -1;
    char dash[72] = {'-', '-'};
    std::memcpy(dash + 2, boundary.data(), boundary.size());
    const sv dashBoundary(dash, boundary.size() + 2);

    // At least one part: a body that opens with its last delimiter holds nothing to keep.
    Delimiter d = FindDelimiter(region, dashBoundary, 0);
    if (d.lineStart == npos || d.last) return -1;
    for (;;) {
        const size_t start = d.next;
        const Delimiter e = FindDelimiter(region, dashBoundary, start);
        if (e.lineStart == npos || e.lineStart < start) return -1;
        auto* part = TextArenaNew<CTextBodySIP>(h);
        if (!part || ParseBodyPartSIP(part, region.data() + start, e.lineStart - start, h) != 0) return -1;
        if (TextListAppend(&tree->bodies, part, h) < 0) return -1;
        MarkTreeChangedSIP(tree);
        if (e.last) return 0;
        d = e;
    }
}

}  // namespace

int ParseBodySIP(CTextTreeSIP* tree, const char* text, size_t length, size_t headEnd, CTextMsgSIP* h) {
    if (!tree || !text || headEnd > length) return -1;
    const size_t brk = BreakAt(text, length, headEnd);
    const size_t bodyStart = headEnd + brk;
    const size_t remaining = length - bodyStart;

    // The Content-Length never reaches past the bytes received; bytes beyond it are not ours.
    uint64_t declared = 0;
    const bool hasLength = tree->contentLength != nullptr;
    if (hasLength) {
        if (ParseDecimalSIP(tree->contentLength, 0, UINT64_MAX, &declared) != 0) return -1;
        if (declared > remaining) return -1;
    }
    if (length - headEnd < 3 || (hasLength && declared == 0)) return 0;
    const CTextMediaTypeSIP* type = tree->contentType;
    if (!type || !type->type || !type->subtype) return 0;

    if (EqualNoCaseSIP(type->type, "multipart")) {
        // Delimiters are searched from the empty line, whose break comes before the first one.
        const size_t regionEnd = hasLength ? bodyStart + static_cast<size_t>(declared) : length;
        return ParseMultipart(tree, sv(text + headEnd, regionEnd - headEnd), h);
    }
    if (brk == 0 || remaining == 0) return -1;
    if (!hasLength) {
        if (!EqualNoCaseSIP(type->type, "application") || !EqualNoCaseSIP(type->subtype, "sdp")) return -1;
        declared = remaining;
        char number[24];
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(declared));
        if (!(tree->contentLength = TextArenaCopy(number, h))) return -1;
    }
    return AddBodySIP(tree, text + bodyStart, declared, h);
}

int ParseMessageSIP(CTextTreeSIP* tree, const char* text, size_t length, CTextMsgSIP* h) {
    if (!tree || !text || length == 0 || length > kTextArenaMaxSIP) return -1;
    char* copy = TextArenaCopyN(text, length, h);
    return copy ? ParseMessageInPlaceSIP(tree, copy, length, h) : -1;
}

int ParseMessageInPlaceSIP(CTextTreeSIP* tree, char* copy, size_t length, CTextMsgSIP* h) {
    if (!tree || !copy || length == 0 || length > kTextArenaMaxSIP) return -1;
    if (BuildHeaderTableSIP() != 0) return -1;
    size_t colon;
    const size_t lineEnd = ScanHeadLine(copy, length, 0, &colon);
    const size_t lineBreak = BreakAt(copy, length, lineEnd);
    // The version is read without regard to case: "sip/2.0 200 OK" is a response.
    const bool status = StartsNoCaseSIP(sv(copy, lineEnd), "SIP/");
    copy[lineEnd] = '\0';
    if ((status ? ParseStatusLineSIP(tree, copy, h) : ParseRequestLineSIP(tree, copy, h)) != 0) return -1;

    size_t headEnd = length;
    if (lineBreak && ParseHeaderLinesSIP(tree, copy, length, lineEnd + lineBreak, &headEnd, h) != 0)
        return -1;
    if (ParseBodySIP(tree, copy, length, headEnd, h) != 0) return -1;
    if (tree->bodies.count > 0) {
        // Where the body stands in the text: the bytes from the empty line, as many as the
        // Content-Length (which the body reader has checked) says, else all that follow.
        const size_t start = headEnd + BreakAt(copy, length, headEnd);
        uint64_t size = length - start;
        if (tree->contentLength && ParseDecimalSIP(tree->contentLength, 0, size, &size) != 0) return -1;
        tree->bodyText = copy + start;
        tree->bodyLength = size;
    }
    if (!tree->contentLength && !(tree->contentLength = TextArenaCopy("0", h))) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

uint32_t MissingHeadersSIP(const CTextTreeSIP* tree) {
    if (!tree) return 0;
    uint32_t missing = 0;
    if (tree->via.count == 0) missing |= kMissingViaSIP;
    if (!tree->from) missing |= kMissingFromSIP;
    if (!tree->to) missing |= kMissingToSIP;
    if (!tree->callId) missing |= kMissingCallIdSIP;
    if (!tree->cseq) missing |= kMissingCSeqSIP;
    // Max-Forwards is a request's; responses carry none.
    if (tree->statusCode == 0 && !FindOtherHeaderSIP(tree, "max-forwards")) missing |= kMissingMaxForwardsSIP;
    return missing;
}
