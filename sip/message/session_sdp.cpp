/*
 * Reads a received SDP body into a tree and answers questions about it, and builds the SDP and
 * recording bodies that are sent. Each reader or builder owns an area in which its tree lives, so
 * a new parse or build ends the life of the tree before it. Reading starts with Parse; the getters
 * then walk the tree. Building runs in a fixed order: StartTree, the media lines, then Finish,
 * which also decides the o= version. The recording body adds a metadata document whose labels
 * match those of its audio lines.
 */
#include "sip/message/session_sdp.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/kez_random.h"
#include "runtime/secure_random.h"
#include "runtime/system_info.h"
#include "runtime/utf_text.h"
#include "sip/message/text_arena.h"

namespace {

// Used until SetGlobalSessionNameSDP stores another name; if that name is empty, StartTree writes
// "-" because the s= line needs a value.
constexpr char kDefaultSessionName[] = "Talk";
// A built body holds at most a few dozen short lines.
constexpr size_t kBuildAreaSDP = 64 * 1024;

CSysStringA& SessionName() {
    static CSysStringA name(kDefaultSessionName);
    return name;
}

// Appears in a metadata document only when extensions are on and the session has no prepared
// extension text.
CSysStringA& VendorNamespace() {
    static CSysStringA uri("urn:x-recording-vendor:extension");
    return uri;
}

// Session ids of SIP bodies; SIP server thread only.
uint32_t g_sessionCounter = 0;
// Identifiers of recording metadata; SIP server thread only.
uint32_t g_recordingCounter = 0;

// The o= user comes from the caller's Contact, so it is written only when it is one SDP
// word (RFC 4566 non-ws-string): a space would shift the o= fields, and a line break would
// let the caller add lines of their own, such as a second crypto key or media line.
bool IsOriginUserWord(const char* text) {
    if (IsEmptyText(text)) return false;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Bytes of 0x80 and above pass, so a UTF-8 user name is kept; blanks, control characters
        // and DEL make StartTree write "-" instead.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool IsDirectionWord(const char* name) {
    for (const char* word : {"sendonly", "recvonly", "inactive", "sendrecv"})
        if (TextEqualsNoCase(name, word)) return true;
    return false;
}

// Returns the word as the peer wrote it, from the first direction attribute in the list. Callers
// that compare it must lower its case first.
const char* DirectionIn(const CTextListSIP& attrs) {
    for (CTextNodeSIP* n = attrs.first; n; n = n->next) {
        const auto* a = static_cast<const CTextAttrSDP*>(n->element);
        if (a && IsDirectionWord(a->name)) return a->name;
    }
    return nullptr;
}

// The payload type at the start of an rtpmap or fmtp value, or -1.
int LeadingPayloadType(const char* value) {
    if (!value) return -1;
    std::string_view v(value);
    // Without a blank, end is npos and the whole value is taken as the number. "111 opus/48000/2"
    // gives 111, while "200 x/8000" gives -1 because 200 is above 127.
    const size_t end = v.find_first_of(" \t");
    uint64_t pt = 0;
    if (ParseDecimalSIP(v.substr(0, end), 0, 127, &pt) != 0) return -1;
    return static_cast<int>(pt);
}

// The entire format must be a number from 0 to 127, so a format that is a word gives -1 and the
// codec loops skip it.
int PayloadOfFormat(const char* format) {
    uint64_t pt = 0;
    if (!format || ParseDecimalSIP(format, 0, 127, &pt) != 0) return -1;
    return static_cast<int>(pt);
}

bool ContainsNoCase(const char* value, const char* needle) {
    return value && TextContainsNoCase(value, needle);
}

// The value's text after "<pt> " when the value starts with it, or null.
const char* AfterPayloadPrefix(const char* value, int pt) {
    if (!value || pt < 0) return nullptr;
    char prefix[8];
    // The blank belongs to the prefix so that a shorter number cannot match a longer one: "11 "
    // does not fit "111 minptime=10". The longest prefix, "127 ", fits the buffer with its
    // terminator.
    const int n = FormatText(prefix, sizeof prefix, "%d ", pt);
    return std::strncmp(value, prefix, static_cast<size_t>(n)) == 0 ? value + n : nullptr;
}

// The callback returns true to go on to the next attribute of that name and false to stop. An
// attribute without a value reaches it as an empty text, so callbacks need no null check.
template <class F>
void ForEachAttr(const CTextMediaSDP* md, const char* name, F f) {
    for (CTextNodeSIP* n = md->attrs.first; n; n = n->next) {
        const auto* a = static_cast<const CTextAttrSDP*>(n->element);
        if (a && TextEqualsNoCase(a->name, name) && !f(a->value ? a->value : "")) return;
    }
}

void AppendXml(CSysStringA& out, const char* text) {
    CSysStringA escaped;
    EscapeXmlSIP(text, escaped);
    out.Append(escaped);
}

void AppendTimeElement(CSysStringA& out, bool associated) {
    char when[kLocalTimeTextSize];
    FormatLocalTime(when, sizeof when);
    const char* tag = associated ? "associate-time" : "disassociate-time";
    out += "<";
    out += tag;
    out += ">";
    AppendXml(out, when);
    out += "</";
    out += tag;
    out += ">";
}

// The 36 characters stay well below the 70 that MIME allows for a boundary, and hex digits need no
// quoting in the Content-Type header.
bool MakeBoundary(CSysStringA& out) {
    uint8_t bytes[16];
    if (!SecureRandomBytes(bytes, sizeof bytes)) return false;
    char text[48];
    int n = FormatText(text, sizeof text, "%s", "kez-");
    for (uint8_t b : bytes) n += FormatText(text + n, static_cast<int>(sizeof text) - n, "%02x", b);
    out.AssignText(text);
    return true;
}

}  // namespace

void SetGlobalSessionNameSDP(const char* name) {
    SessionName().AssignText(name);
}

void GetSessionNameSDP(CSysStringA& out) {
    out = SessionName();
}

void SetVendorNamespaceSIPREC(const char* uri) {
    VendorNamespace().AssignText(uri);
}

// Makes a text fit for both XML content and quoted attribute values, since both kinds of quote are
// escaped. The result is collected aside and stored last, after the input has been read to its
// end. For example, a<b followed by byte 0x01 becomes a&lt;b.
void EscapeXmlSIP(const char* text, CSysStringA& out) {
    const int length = TextLength(text);
    // The check covers the text as a whole: if it does not convert as UTF-8, every byte of 0x80 or
    // above is dropped below, because the document declares UTF-8 and one bad sequence would make
    // it unreadable.
    const bool utf8 = length == 0 || Utf8ToUtf16(text, static_cast<size_t>(length)) >= 0;
    std::string s;
    s.reserve(static_cast<size_t>(length) + 16);
    for (int i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                s += "&amp;";
                break;
            case '<':
                s += "&lt;";
                break;
            case '>':
                s += "&gt;";
                break;
            case '"':
                s += "&quot;";
                break;
            case '\'':
                s += "&apos;";
                break;
            default:
                // These breaks leave the switch without appending, which drops the character. XML
                // 1.0 permits no control character below 0x20 except tab, CR and LF, not even in
                // escaped form.
                if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') break;
                if (c == 0x7F || (c >= 0x80 && !utf8)) break;
                s += static_cast<char>(c);
        }
    }
    out.SetText(s.data(), static_cast<int>(s.size()));
}

// Gives a fresh handle over the block, reusing it when it is large enough. All records from the
// earlier handle are then up for overwriting, so callers clear their tree pointer first.
bool CAreaSDP::Renew(size_t capacity) {
    // The limit keeps the size within the 32-bit count that the handle takes.
    if (capacity > 0x7FFFFFF0u) return false;
    if (!area_ || capacity_ < capacity) {
        area_.reset(new (std::nothrow) uint8_t[capacity]);
        // After a failed allocation the capacity is zero and the block is null, so a later call
        // tries again instead of using a stale size.
        capacity_ = area_ ? capacity : 0;
        if (!area_) return false;
    }
    h_ = CTextMsgSIP(area_.get(), static_cast<uint32_t>(capacity_));
    return true;
}

// ---- reading ----

bool CParserSDP::Parse(const char* text) {
    // Cleared before anything can fail, so after a failed Parse the getters report nothing rather
    // than reading the previous body.
    tree_ = nullptr;
    if (!text || !*text) return false;
    const char* start = text;
    if (std::strncmp(text, "v=", 2) != 0) {
        // Text in front of the first "v=" is skipped, because the codec accepts a body only from
        // its v= line on. From here the body has at least two characters, which makes the look at
        // its last one valid.
        start = std::strstr(text, "v=");
        if (!start) return false;
    }
    std::string body(start);
    // The size is bounded before the area is sized from it. A body of 1,000 bytes that ends in a
    // line break asks for 32 * 1000 + 16384 = 48384 bytes.
    if (body.size() > kMaxBodySDP) return false;
    // The codec wants every line ended; a body cut right after its last value is common.
    if (body.back() != '\n' && body.back() != '\r') body += "\r\n";
    // Each line becomes a few small records; thirty-two bytes of area per byte of text
    // covers the densest body with room to spare.
    if (!area_.Renew(32 * body.size() + 16384)) return false;
    CTextSDP* tree = nullptr;
    if (InitTextSDP(&tree, area_.Handle()) != 0) return false;
    if (ParseTextSDP(tree, body.c_str(), area_.Handle()) != 0) return false;
    // Stored only after the whole text was read, so a half-filled tree never becomes visible. The
    // local copy of the text may go away, since the tree's texts are in the area.
    tree_ = tree;
    return true;
}

// The session's c= line is tried first, then the first c= line of the first media description. An
// empty address counts as missing, and out is left empty when neither has one.
bool CParserSDP::GetConnectionAddr(CSysStringA& out) const {
    out.Empty();
    if (!tree_) return false;
    if (tree_->conn && tree_->conn->address && *tree_->conn->address) {
        out.AssignText(tree_->conn->address);
        return true;
    }
    const auto* md = TextListAt<CTextMediaSDP>(&tree_->media, 0);
    const auto* c = md ? TextListAt<CTextConnSDP>(&md->conns, 0) : nullptr;
    if (c && c->address && *c->address) {
        out.AssignText(c->address);
        return true;
    }
    return false;
}

const CTextMediaSDP* CParserSDP::MediaOfKind(const char* kind, int n) const {
    if (!tree_ || n < 0) return nullptr;
    for (CTextNodeSIP* node = tree_->media.first; node; node = node->next) {
        const auto* md = static_cast<const CTextMediaSDP*>(node->element);
        // The order of the tests matters: n is lowered only for a line of the wanted kind. For
        // audio, video, audio and n = 1, the first line lowers n to 0, the video line leaves it
        // alone and the third is returned.
        if (md && TextEqualsNoCase(md->media, kind) && n-- == 0) return md;
    }
    return nullptr;
}

// On failure port keeps the caller's value. Port 0 is a valid result and returns true.
bool CParserSDP::GetAudioPort(int n, int& port) const {
    const CTextMediaSDP* md = MediaOfKind("audio", n);
    if (!md || !md->port) return false;
    uint64_t value = 0;
    if (ParseDecimalSIP(md->port, 0, 65535, &value) != 0) return false;
    port = static_cast<int>(value);
    return true;
}

bool CParserSDP::GetDirection(int n, CSysStringA& out) const {
    out.Empty();
    const CTextMediaSDP* md = MediaOfKind("audio", n);
    if (!md) return false;
    // A direction on the media line overrides the session's, which is only the default for lines
    // without one. When neither is present the result is false and out is empty; no sendrecv is
    // filled in.
    const char* word = DirectionIn(md->attrs);
    if (!word) word = DirectionIn(tree_->attrs);
    if (!word) return false;
    out.AssignText(word);
    out.MakeLower();
    return true;
}

bool CParserSDP::IsSendOnly() const {
    CSysStringA direction;
    return GetDirection(0, direction) && direction.Equals("sendonly");
}

// Works in three steps: map each codec row to its payload type, choose the Opus row, then add
// codecs in the order of the m= line. The row number in the table is also the codec index for rows
// 0 to 5.
void CParserSDP::GetAudioCodecs(int n, CCodecListSIP& codecs, int& telephoneEvent) const {
    const CTextMediaSDP* md = MediaOfKind("audio", n);
    if (!md) return;
    // The leading blank and the slash make the match cover the whole encoding name: "97 iLBC/8000"
    // holds " iLBC/", but a longer name that merely ends or begins with it does not match.
    static constexpr const char* kNames[7] = {" GSM/",  " iLBC/", " PCMA/", " PCMU/",
                                              " G729/", " G722/", " opus/"};
    int table[7] = {-1, -1, -1, -1, -1, -1, -1};
    ForEachAttr(md, "rtpmap", [&](const char* value) {
        const int pt = LeadingPayloadType(value);
        if (pt < 0) return true;
        for (int i = 0; i < 7; ++i) {
            if (table[i] < 0 && ContainsNoCase(value, kNames[i])) {
                table[i] = pt;
                break;
            }
        }
        if (ContainsNoCase(value, " telephone-event/")) telephoneEvent = pt;
        return true;  // every rtpmap line counts, also those after telephone-event
    });
    // These five have static payload types in the RTP audio profile, so they are recognised even
    // without an rtpmap line, and a map that moves one to another number is overridden. Only iLBC
    // and Opus still depend on what the peer mapped.
    table[0] = 3;
    table[2] = 8;
    table[3] = 0;
    table[4] = 18;
    table[5] = 9;
    // Must run before the formats are walked, because the Opus row is added there under the index
    // set here.
    if (table[6] >= 0) {
        const int opusPt = table[6];
        ForEachAttr(md, "fmtp", [&](const char* value) {
            const char* params = AfterPayloadPrefix(value, opusPt);
            if (!params) return true;
            const int at = FindTextNoCase(params, TextLength(params), "maxplaybackrate=");
            if (at >= 0) {
                // Sixteen is the length of "maxplaybackrate=". From "111 maxplaybackrate=16000;
                // stereo=1" the rate is cut at the semicolon to "16000", which selects row 7;
                // 24000 selects row 8 and any other readable rate row 9.
                std::string_view rate(params + at + 16);
                rate = TrimViewSIP(rate.substr(0, rate.find(';')));
                uint64_t hz = 0;
                if (ParseDecimalSIP(rate, 0, 1000000, &hz) == 0)
                    codecs.SetOpusIndex(hz == 16000 ? 7 : hz == 24000 ? 8 : 9);
            }
            // The first fmtp line for the Opus number settles it, even when it names no rate; the
            // index then stays as the caller's list had it.
            return false;
        });
    }
    bool taken[7] = {};
    for (CTextNodeSIP* node = md->formats.first; node; node = node->next) {
        const int pt = PayloadOfFormat(static_cast<const char*>(node->element));
        if (pt < 0) continue;
        for (int i = 0; i < 7; ++i) {
            if (taken[i] || table[i] != pt) continue;
            // A row is used once, so a payload type repeated on the m= line does not add its codec
            // again.
            taken[i] = true;
            if (i == 6) {
                // The list drops the Opus entry it holds before the one matching the peer's rate
                // is added with the peer's payload type.
                codecs.RemoveOpus();
                codecs.Add(codecs.GetOpusIndex(), pt);
            } else {
                codecs.Add(i, pt);
            }
            break;
        }
    }
}

// Takes the first crypto line with the supported suite that can be parsed; later ones are not
// looked at. Both outcomes set the remote mode, so nothing from an earlier body remains, and a
// missing media line ends as mode none.
bool CParserSDP::GetCrypto(const CTextMediaSDP* md, CCryptoMediaSIP& crypto) const {
    crypto.ResetRemote();
    bool accepted = false;
    if (md) {
        ForEachAttr(md, "crypto", [&](const char* value) {
            if (!ContainsNoCase(value, kCryptoSuiteSDES)) return true;
            int tag = 0;
            CSysStringA key;
            // A line we cannot use safely is passed over: the offer may hold a usable one.
            if (!ParseCryptoAttrSDES(value, tag, key)) return true;
            crypto.SetRemote(CCryptoMediaSIP::kModeSDES, key.GetText(), tag);
            accepted = true;
            return false;
        });
    }
    if (!accepted) crypto.SetRemote(CCryptoMediaSIP::kModeNone, nullptr, 0);
    return accepted;
}

bool CParserSDP::GetAudioCrypto(int n, CCryptoMediaSIP& crypto) const {
    return GetCrypto(MediaOfKind("audio", n), crypto);
}

bool CParserSDP::GetVideoCrypto(int n, CCryptoMediaSIP& crypto) const {
    return GetCrypto(MediaOfKind("video", n), crypto);
}

void CParserSDP::GetVideoCodecs(CVideoCodecSDP& video) const {
    const auto* md = tree_ ? TextListAt<CTextMediaSDP>(&tree_->media, 1) : nullptr;
    if (!md) return;
    // The slash keeps the two H.263 names apart: " H263/" is not found in "98 H263-1998/90000".
    static constexpr const char* kNames[kVideoCodecCountSDP] = {" H263/", " H263-1998/", " VP8/", " H264/"};
    int table[kVideoCodecCountSDP] = {-1, -1, -1, -1};
    for (int id = 0; id < kVideoCodecCountSDP; ++id) {
        ForEachAttr(md, "rtpmap", [&](const char* value) {
            if (!ContainsNoCase(value, kNames[id])) return true;
            // The first map naming the codec decides. If its number is unreadable the entry stays
            // -1 and the codec is not offered a slot.
            table[id] = LeadingPayloadType(value);
            return false;
        });
    }
    bool taken[kVideoCodecCountSDP] = {};
    for (CTextNodeSIP* node = md->formats.first; node; node = node->next) {
        const int pt = PayloadOfFormat(static_cast<const char*>(node->element));
        if (pt < 0) continue;
        for (int id = 0; id < kVideoCodecCountSDP; ++id) {
            if (taken[id] || table[id] != pt) continue;
            taken[id] = true;
            // Slots follow the order of the m= line. They must all exist before the fmtp lines are
            // read, since those are matched by the payload type of a slot.
            video.AddSlot(pt, id);
            break;
        }
    }
    bool done[CVideoCodecSDP::kSlots] = {};
    ForEachAttr(md, "fmtp", [&](const char* value) {
        for (int slot = 0; slot < video.GetCount(); ++slot) {
            if (done[slot]) continue;
            const char* params = AfterPayloadPrefix(value, video.PayloadType(slot));
            if (!params) continue;
            CSysStringA sizes(params);
            // Blanks are removed so that "QCIF=2; CIF=3" and "QCIF=2;CIF=3" reach the parser as
            // the same text.
            sizes.RemoveChar(' ');
            ParseVideoFmtpSDP(video, video.CodecId(slot), sizes.GetText());
            // Only the first fmtp line for a slot is applied. The walk itself goes on, because the
            // following lines may belong to other slots.
            done[slot] = true;
            break;
        }
        return true;
    });
}

// ---- building ----

CSessionSDP::CSessionSDP() = default;
CSessionSDP::~CSessionSDP() = default;

void CSessionSDP::InitPlain() {
    Clear();
}

// Forgets the session's identity as well as its tree: the next build takes a new session id and
// counts as a first body. The area's memory is kept for reuse.
void CSessionSDP::Clear() {
    tree_ = nullptr;
    sessionId_.Empty();
    version_ = 0;
    versionText_.Empty();
    lastBody_.Empty();
}

// The id is made once and then kept until Clear, as all bodies of one session must carry the same
// o= id.
void CSessionSDP::MakeSessionId() {
    if (!sessionId_.IsEmpty()) return;
    // The counter stays at or below 429494 and the four added digits run from 0 to 8, so the
    // largest id is 4294948888, which still fits in 32 bits. The floor of 10 gives every id at
    // least six digits.
    g_sessionCounter = (g_sessionCounter + 1) % 429495;
    if (g_sessionCounter < 10) g_sessionCounter = 10;
    char text[24];
    int n = FormatText(text, sizeof text, "%u", g_sessionCounter);
    for (int i = 0; i < 4; ++i) text[n++] = static_cast<char>('0' + RandomUInt31() % 9);
    text[n] = 0;
    // The version starts out equal to the session id, and Finish counts up from there.
    version_ = TextToUInt(text);
    sessionId_.Format("%u", version_);
    versionText_ = sessionId_;
}

// Fills everything but the o= address and version, which Finish adds. The later steps use tree_
// without checking it, so they may run only after this has returned true.
bool CSessionSDP::StartTree(const char* originUser, const char* connectionAddr) {
    tree_ = nullptr;
    if (IsEmptyText(connectionAddr)) return false;
    MakeSessionId();
    if (!area_.Renew(kBuildAreaSDP)) return false;
    CTextMsgSIP* h = area_.Handle();
    CTextSDP* t = nullptr;
    CTextTimeSDP* time = nullptr;
    CTextConnSDP* conn = nullptr;
    if (InitTextSDP(&t, h) != 0 || InitTimeSDP(&time, h) != 0 || InitConnSDP(&conn, h) != 0) return false;
    CSysStringA name;
    GetSessionNameSDP(name);
    t->v = TextArenaCopy("0", h);
    t->oUser = TextArenaCopy(IsOriginUserWord(originUser) ? originUser : "-", h);
    t->oSessionId = TextArenaCopy(sessionId_.GetText(), h);
    t->oNetType = TextArenaCopy("IN", h);
    t->oAddrType = TextArenaCopy("IP4", h);
    t->s = TextArenaCopy(name.IsEmpty() ? "-" : name.GetText(), h);
    // "0 0" is SDP's way of saying that the session has no fixed start or end.
    time->start = TextArenaCopy("0", h);
    time->stop = TextArenaCopy("0", h);
    conn->netType = TextArenaCopy("IN", h);
    conn->addrType = TextArenaCopy("IP4", h);
    conn->address = TextArenaCopy(connectionAddr, h);
    // One check covers all copies: a failed copy leaves a null pointer that is not read before
    // this point.
    if (!t->v || !t->oUser || !t->oSessionId || !t->oNetType || !t->oAddrType || !t->s || !time->start ||
        !time->stop || !conn->netType || !conn->addrType || !conn->address)
        return false;
    if (TextListAppend(&t->times, time, h) < 0) return false;
    t->conn = conn;
    tree_ = t;
    return true;
}

// A null value gives a bare attribute such as a=sendonly, while an empty text still counts as a
// value and keeps the colon. The record joins the list last, so a failed copy leaves the list as
// it was.
bool CSessionSDP::AddAttr(CTextMediaSDP* md, const char* name, const char* value) {
    CTextMsgSIP* h = area_.Handle();
    auto* a = TextArenaNew<CTextAttrSDP>(h);
    if (!a) return false;
    a->name = TextArenaCopy(name, h);
    a->value = value ? TextArenaCopy(value, h) : nullptr;
    if (!a->name || (value && !a->value)) return false;
    return TextListAppend(&md->attrs, a, h) >= 0;
}

namespace {

// The new description is not yet part of the tree; the caller appends it once complete, so a
// failure midway leaves no partial media line there.
CTextMediaSDP* NewMediaLine(CTextMsgSIP* h, const char* kind, int port, bool secure) {
    CTextMediaSDP* md = nullptr;
    if (InitMediaSDP(&md, h) != 0) return nullptr;
    char portText[16];
    FormatText(portText, sizeof portText, "%d", port);
    md->media = TextArenaCopy(kind, h);
    md->port = TextArenaCopy(portText, h);
    md->protocol = TextArenaCopy(secure ? "RTP/SAVP" : "RTP/AVP", h);
    return md->media && md->port && md->protocol ? md : nullptr;
}

bool AddFormat(CTextMediaSDP* md, const char* pt, CTextMsgSIP* h) {
    char* text = TextArenaCopy(pt, h);
    return text && TextListAppend(&md->formats, text, h) >= 0;
}

// The offer-key rule decides the key; the profile follows the key, so a line never
// says RTP/AVP while carrying a crypto line or RTP/SAVP without one.
bool TakeOfferKey(CCryptoMediaSIP& crypto, CSysStringA& key) {
    key = crypto.GetOfferKey();
    // Fails when encryption is called for but no key is at hand, so the line is refused instead of
    // going out unencrypted. With encryption off and no key, a plain line is correct.
    return !(crypto.IsCryptoSDP() && key.IsEmpty());
}

}  // namespace

bool CSessionSDP::AddAudioLine(int port, const CCodecListSIP& codecs, bool telephoneEvent,
                               const char* direction, const char* label, CCryptoMediaSIP& crypto) {
    // Port 0 is allowed; in SDP it marks a stream as declined or disabled.
    if (port < 0 || port > 65535) return false;
    CSysStringA key;
    if (!TakeOfferKey(crypto, key)) return false;
    CTextMsgSIP* h = area_.Handle();
    CTextMediaSDP* md = NewMediaLine(h, "audio", port, !key.IsEmpty());
    if (!md) return false;
    CSysStringA payloads[kCodecCountSIP], rtpmaps[kCodecCountSIP], fmtps[kCodecCountSIP];
    const int lines = codecs.GetSdpLines(payloads, rtpmaps, fmtps);
    CSysStringA value;
    for (int i = 0; i < lines; ++i) {
        // The rtpmap texts come without a number, so it is put in front: "8" and "PCMA/8000" give
        // "8 PCMA/8000". The fmtp texts below are written as they are and must already begin with
        // their payload type.
        value.Format("%s %s", payloads[i].GetText(), rtpmaps[i].GetText());
        if (!AddFormat(md, payloads[i].GetText(), h) || !AddAttr(md, "rtpmap", value.GetText())) return false;
        if (!fmtps[i].IsEmpty() && !AddAttr(md, "fmtp", fmtps[i].GetText())) return false;
    }
    if (telephoneEvent) {
        // Added after the codecs, so it never stands as the first, preferred format. Events 0 to
        // 15 are the DTMF keys and 16 is the hook flash.
        if (!AddFormat(md, "101", h) || !AddAttr(md, "rtpmap", "101 telephone-event/8000") ||
            !AddAttr(md, "fmtp", "101 0-16"))
            return false;
    }
    // The direction word is itself the attribute name, hence the null value.
    if (!IsEmptyText(direction) && !AddAttr(md, direction, nullptr)) return false;
    if (label && !AddAttr(md, "label", label)) return false;
    if (!key.IsEmpty()) {
        // The key is non-empty exactly when NewMediaLine was told to write RTP/SAVP, so profile
        // and crypto line agree.
        value.Format("%d %s inline:%s", crypto.GetAnswerTag(), kCryptoSuiteSDES, key.GetText());
        if (!AddAttr(md, "crypto", value.GetText())) return false;
    }
    return TextListAppend(&tree_->media, md, h) >= 0;
}

bool CSessionSDP::AddVideoLine(int port, const CVideoCodecSDP& video, const char* direction,
                               CCryptoMediaSIP& crypto) {
    if (port < 0 || port > 65535) return false;
    CSysStringA key;
    if (!TakeOfferKey(crypto, key)) return false;
    CTextMsgSIP* h = area_.Handle();
    CTextMediaSDP* md = NewMediaLine(h, "video", port, !key.IsEmpty());
    if (!md) return false;
    CSysStringA value;
    for (int slot = 0; slot < video.GetCount(); ++slot) {
        const int id = video.CodecId(slot);
        const int pt = VideoPayloadTypeSDP(id);
        // A codec without a payload type for sending is left out, but the remaining slots are
        // still written.
        if (pt < 0) continue;
        char ptText[8];
        FormatText(ptText, sizeof ptText, "%d", pt);
        value.Format("%d %s", pt, VideoRtpmapSDP(id));
        if (!AddFormat(md, ptText, h) || !AddAttr(md, "rtpmap", value.GetText())) return false;
        CSysStringA fmtp;
        BuildVideoFmtpSDP(video, id, fmtp);
        if (!fmtp.IsEmpty()) {
            // The table keeps the peer's payload type; the body carries the fixed one.
            const int space = fmtp.FindChar(' ');
            // Everything up to the first blank is the old number and is replaced. If the table
            // holds 120 and the fixed type is 99, "120 X=1" becomes "99 X=1".
            value.Format("%d %s", pt, fmtp.GetText() + space + 1);
            if (!AddAttr(md, "fmtp", value.GetText())) return false;
        }
    }
    // An m= line needs at least one format, so with none the video line is dropped. This counts as
    // success, and the body goes out with its audio line alone.
    if (md->formats.count == 0) return true;
    if (!IsEmptyText(direction) && !AddAttr(md, direction, nullptr)) return false;
    if (!key.IsEmpty()) {
        value.Format("%d %s inline:%s", crypto.GetAnswerTag(), kCryptoSuiteSDES, key.GetText());
        if (!AddAttr(md, "crypto", value.GetText())) return false;
    }
    return TextListAppend(&tree_->media, md, h) >= 0;
}

// Prints the tree twice: first with version "0" to compare it with the previous build, then with
// the real version for the caller. Without the fixed "0", a raised version would itself look like
// a change at the next build.
bool CSessionSDP::Finish(const char* originAddr, CSysStringA& body) {
    CTextMsgSIP* h = area_.Handle();
    if (IsEmptyText(originAddr)) return false;
    tree_->oAddress = TextArenaCopy(originAddr, h);
    tree_->oVersion = TextArenaCopy("0", h);
    char* printed = nullptr;
    if (!tree_->oAddress || !tree_->oVersion || PrintTextSDP(tree_, &printed, h) != 0) return false;
    // The version moves only when the content (version aside) changes.
    if (lastBody_.IsEmpty()) {
        // A first body has nothing to compare with and keeps the starting version. With session id
        // 120345 it carries version 120345; a later switch to sendonly makes it 120346, and
        // repeating that body leaves it there.
        lastBody_.AssignText(printed);
    } else if (!lastBody_.EqualsNoCase(printed)) {
        ++version_;
        versionText_.Format("%u", version_);
        lastBody_.AssignText(printed);
    }
    // The copy lives in the area, not in versionText_, so the tree owns no pointer into a string
    // that may change.
    tree_->oVersion = TextArenaCopy(versionText_.GetText(), h);
    if (!tree_->oVersion || PrintTextSDP(tree_, &printed, h) != 0) return false;
    body.AssignText(printed);
    return true;
}

// Audio comes first, then video if there is a port and at least one codec slot. A negative video
// port means no video at all. Any failure leaves body empty, because only the last step of Finish
// fills it.
bool CSessionSDP::BuildCallSDP(const char* originUser, const char* audioDirection, const char* videoDirection,
                               const char* connectionAddr, const char* originAddr, int audioPort,
                               int videoPort, const CCodecListSIP& codecs, const CVideoCodecSDP& video,
                               CCryptoMediaSIP& audioCrypto, CCryptoMediaSIP& videoCrypto,
                               CSysStringA& body) {
    body.Empty();
    if (!StartTree(originUser, connectionAddr)) return false;
    if (!AddAudioLine(audioPort, codecs, true, audioDirection, nullptr, audioCrypto)) return false;
    if (videoPort >= 0 && video.GetCount() > 0 &&
        !AddVideoLine(videoPort, video, videoDirection, videoCrypto))
        return false;
    return Finish(originAddr, body);
}

// ---- recording-session body ----

void CSessionSDP::NextIdentifier(CSysStringA& out) {
    // The count is taken before it is raised, and labels use it too, so within a recording no
    // label repeats the count inside an identifier.
    const uint32_t value = g_recordingCounter++;
    out.Format("%u%x%x%x==", value, static_cast<uint32_t>(GetTickCountMs()), RandomUInt31(),
               static_cast<uint32_t>(GetUnixTime()));
}

void CSessionSDP::NextLabel(CSysStringA& out) {
    out.Format("%u", g_recordingCounter++);
}

// Writes the document by hand in a fixed order: recording, session, both participants, both
// streams. Identifiers are created on first need and then reused; they consist of digits, hex
// letters and "=", so they go in without escaping, unlike names and addresses.
void CSessionSDP::BuildMetadata(bool framing, const CSysStringA& boundary) {
    CSysStringA& m = metadata_;
    m.Empty();
    if (framing) {
        m += "--";
        m += boundary;
        m +=
            "\r\nContent-Type: application/rs-metadata+xml\r\nContent-Disposition: recording-session\r\n\r\n";
    }
    m += "<?xml version='1.0' encoding='UTF-8'?><recording xmlns='urn:ietf:params:xml:ns:recording'>";
    m += complete_ ? "<datamode>complete</datamode>" : "<datamode>partial</datamode>";
    // Needed before the loops, because every participant and stream refers to this id.
    if (recordingId_.IsEmpty()) NextIdentifier(recordingId_);
    m += "<session id=\"";
    m += recordingId_;
    m += "\">";
    AppendTimeElement(m, associated_);
    m += "</session>";
    for (int p = 0; p < 2; ++p) {
        if (participantId_[p].IsEmpty()) NextIdentifier(participantId_[p]);
        if (streamId_[p].IsEmpty()) NextIdentifier(streamId_[p]);
        m += "<participant id=\"";
        m += participantId_[p];
        m += "\" session=\"";
        m += recordingId_;
        m += "\"><nameID aor=\"";
        AppendXml(m, partyAor_[p].GetText());
        m += "\"><name>";
        AppendXml(m, partyName_[p].GetText());
        m += "</name></nameID><send>";
        m += streamId_[p];
        m += "</send>";
        AppendTimeElement(m, associated_);
        if (extensionOn_) {
            if (!extension_.IsEmpty()) {
                // Inserted without escaping, as it is markup: it has to be a well-formed fragment
                // with its own namespace declarations before it is stored.
                m += extension_;
            } else {
                m += "<extensiondata xmlns:apkt=\"";
                AppendXml(m, VendorNamespace().GetText());
                m += "\"><apkt:callingParty>";
                m += p == 0 ? "true" : "false";
                m += "</apkt:callingParty></extensiondata>";
            }
        }
        m += "</participant>";
    }
    for (int p = 0; p < 2; ++p) {
        if (label_[p].IsEmpty()) NextLabel(label_[p]);
        m += "<stream id=\"";
        m += streamId_[p];
        m += "\" session=\"";
        m += recordingId_;
        m += "\"><label>";
        m += label_[p];
        m += "</label><mode>separate</mode>";
        AppendTimeElement(m, true);
        m += "</stream>";
    }
    m += "</recording>";
    if (framing) {
        m += "\r\n--";
        m += boundary;
        m += "--\r\n";
    }
}

bool CSessionSDP::BuildRecordingBodySIPREC(const char* party1Name, const char* party1Aor,
                                           const char* party2Name, const char* party2Aor,
                                           const char* originUser, const char* direction,
                                           const char* connectionAddr, const char* originAddr, int port,
                                           const CCodecListSIP& codecs, CCryptoMediaSIP& crypto,
                                           CSysStringA& body, CSysStringA& contentType) {
    body.Empty();
    contentType.Empty();
    while (g_recordingCounter == 0) g_recordingCounter = RandomUInt31();
    extensionOn_ = associated_ = complete_ = framing_ = true;
    for (CSysStringA* s : {&recordingId_, &participantId_[0], &participantId_[1], &streamId_[0],
                           &streamId_[1], &label_[0], &label_[1], &metadata_})
        s->Empty();
    partyName_[0].AssignText(party1Name);
    partyAor_[0].AssignText(party1Aor);
    partyName_[1].AssignText(party2Name);
    partyAor_[1].AssignText(party2Aor);
    // The two parties take neighbouring ports: with 40000 the lines carry 40000 and 40001. 65535
    // is refused because its neighbour would be out of range.
    if (port < 0 || port >= 65535) return false;
    CSysStringA boundary;
    if (!MakeBoundary(boundary)) return false;
    // Also creates the labels, which the audio lines below read; in the reverse order those lines
    // would have empty labels.
    BuildMetadata(true, boundary);
    CSysStringA sdp;
    if (!StartTree(originUser, connectionAddr)) return false;
    for (int p = 0; p < 2; ++p)
        if (!AddAudioLine(port + p, codecs, false, direction, label_[p].GetText(), crypto)) return false;
    if (!Finish(originAddr, sdp)) return false;
    const CSysStringA delimiter = CSysStringA::ConcatTextString("--", boundary);
    // The metadata text already starts with its own delimiter and ends with the closing one, so
    // this adds just the SDP part and the line break between the two.
    body = delimiter;
    body += "\r\nContent-Type: application/sdp\r\n\r\n";
    body += sdp;
    body += "\r\n";
    body += metadata_;
    // A 128-bit random boundary cannot be guessed by a caller, but a part that happened
    // to hold it would end the body early: the framing's three delimiters must be the
    // only ones, or nothing is sent.
    int delimiters = 0;
    // The search resumes one character after each hit, so overlapping hits would be counted too.
    for (int at = body.Find(delimiter.GetText()); at >= 0; at = body.Find(delimiter.GetText(), at + 1))
        ++delimiters;
    if (delimiters != 3) {
        body.Empty();
        return false;
    }
    contentType.Format("multipart/mixed;boundary=%s", boundary.GetText());
    return true;
}

// Meant to follow a full body on the same object: the names, identifiers and labels stored then
// are used again. The result is a bare XML document marked partial, with disassociate times for
// the session and participants.
bool CSessionSDP::BuildRecordingMetadataSIPREC(CSysStringA& out) {
    extensionOn_ = false;
    associated_ = false;
    complete_ = false;
    framing_ = false;
    metadata_.Empty();
    BuildMetadata(false, CSysStringA());
    out = metadata_;
    return true;
}
