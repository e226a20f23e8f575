// Reading a received SDP body: its media lines one by one, and the questions the SIP core
// asks of the audio and video lines.
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sip/message/session_sdp.h"
#include "sip/message/text_arena.h"

namespace {

bool IsDirectionWord(const char* name) {
    for (const char* word : {"sendonly", "recvonly", "inactive", "sendrecv"})
        if (TextEqualsNoCase(name, word)) return true;
    return false;
}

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
    const size_t end = v.find_first_of(" \t");
    uint64_t pt = 0;
    if (ParseDecimalSIP(v.substr(0, end), 0, 127, &pt) != 0) return -1;
    return static_cast<int>(pt);
}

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
    const int n = FormatText(prefix, sizeof prefix, "%d ", pt);
    return std::strncmp(value, prefix, static_cast<size_t>(n)) == 0 ? value + n : nullptr;
}

template <class F>
void ForEachAttr(const CTextMediaSDP* md, const char* name, F f) {
    for (CTextNodeSIP* n = md->attrs.first; n; n = n->next) {
        const auto* a = static_cast<const CTextAttrSDP*>(n->element);
        if (a && TextEqualsNoCase(a->name, name) && !f(a->value ? a->value : "")) return;
    }
}

bool ListsFormat(const CTextMediaSDP* md, int pt) {
    for (CTextNodeSIP* node = md->formats.first; node; node = node->next)
        if (PayloadOfFormat(static_cast<const char*>(node->element)) == pt) return true;
    return false;
}

int PortOf(const CTextMediaSDP* md) {
    uint64_t value = 0;
    if (!md || !md->port || ParseDecimalSIP(md->port, 0, 65535, &value) != 0) return -1;
    return static_cast<int>(value);
}

// The RTP clock of a codec index: 48 kHz for every Opus row, 8 kHz for the others (G.722
// included).
int ClockOfCodec(int index) {
    return IsOpusCodecSIP(index) ? 48000 : 8000;
}

// The clock rate of an rtpmap value "<pt> <name>/<rate>[/<channels>]", or -1.
int RtpmapClock(const char* value) {
    const char* slash = value ? std::strchr(value, '/') : nullptr;
    if (!slash) return -1;
    std::string_view rate(slash + 1);
    rate = TrimViewSIP(rate.substr(0, rate.find('/')));
    uint64_t hz = 0;
    if (ParseDecimalSIP(rate, 1, 1000000, &hz) != 0) return -1;
    return static_cast<int>(hz);
}

}  // namespace

bool CAreaSDP::Renew(size_t capacity) {
    if (capacity > 0x7FFFFFF0u) return false;
    if (!area_ || capacity_ < capacity) {
        area_.reset(new (std::nothrow) uint8_t[capacity]);
        capacity_ = area_ ? capacity : 0;
        if (!area_) return false;
    }
    h_ = CTextMsgSIP(area_.get(), static_cast<uint32_t>(capacity_));
    return true;
}

bool CParserSDP::Parse(const char* text) {
    tree_ = nullptr;
    if (!text || !*text) return false;
    const char* start = text;
    if (std::strncmp(text, "v=", 2) != 0) {
        start = std::strstr(text, "v=");
        if (!start) return false;
    }
    std::string body(start);
    if (body.size() > kMaxBodySDP) return false;
    // The codec wants every line ended; a body cut right after its last value is common.
    if (body.back() != '\n' && body.back() != '\r') body += "\r\n";
    // Each line becomes a few small records; thirty-two bytes of area per byte of text
    // covers the densest body with room to spare.
    if (!area_.Renew(32 * body.size() + 16384)) return false;
    CTextSDP* tree = nullptr;
    if (InitTextSDP(&tree, area_.Handle()) != 0) return false;
    if (ParseTextSDP(tree, body.c_str(), area_.Handle()) != 0) return false;
    tree_ = tree;
    return true;
}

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

const CTextMediaSDP* CParserSDP::MediaAt(int index) const {
    return tree_ && index >= 0 ? TextListAt<CTextMediaSDP>(&tree_->media, index) : nullptr;
}

// A line of port 0 is a stream turned down or disabled: it is counted by no question
// about "the n-th audio line", so the live line after it is the one that is read.
const CTextMediaSDP* CParserSDP::MediaOfKind(const char* kind, int n) const {
    if (!tree_ || n < 0) return nullptr;
    for (CTextNodeSIP* node = tree_->media.first; node; node = node->next) {
        const auto* md = static_cast<const CTextMediaSDP*>(node->element);
        if (md && TextEqualsNoCase(md->media, kind) && PortOf(md) != 0 && n-- == 0) return md;
    }
    return nullptr;
}

bool CParserSDP::GetAudioPort(int n, int& port) const {
    const int value = PortOf(MediaOfKind("audio", n));
    if (value < 0) return false;
    port = value;
    return true;
}

bool CParserSDP::GetDirection(int n, CSysStringA& out) const {
    out.Empty();
    const CTextMediaSDP* md = MediaOfKind("audio", n);
    if (!md) return false;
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

void CParserSDP::ReadCodecs(const CTextMediaSDP* md, CCodecListSIP& codecs, int& telephoneEvent) const {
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
        return true;  // every rtpmap line counts, also those after telephone-event
    });
    table[0] = 3;
    table[2] = 8;
    table[3] = 0;
    table[4] = 18;
    table[5] = 9;
    if (table[6] >= 0) {
        const int opusPt = table[6];
        ForEachAttr(md, "fmtp", [&](const char* value) {
            const char* params = AfterPayloadPrefix(value, opusPt);
            if (!params) return true;
            const int at = FindTextNoCase(params, TextLength(params), "maxplaybackrate=");
            if (at >= 0) {
                std::string_view rate(params + at + 16);
                rate = TrimViewSIP(rate.substr(0, rate.find(';')));
                uint64_t hz = 0;
                if (ParseDecimalSIP(rate, 0, 1000000, &hz) == 0)
                    codecs.SetOpusIndex(hz == 16000 ? 7 : hz == 24000 ? 8 : 9);
            }
            return false;
        });
    }
    bool taken[7] = {};
    int firstClock = -1;
    for (CTextNodeSIP* node = md->formats.first; node; node = node->next) {
        const int pt = PayloadOfFormat(static_cast<const char*>(node->element));
        if (pt < 0) continue;
        for (int i = 0; i < 7; ++i) {
            if (taken[i] || table[i] != pt) continue;
            taken[i] = true;
            const int index = i == 6 ? codecs.GetOpusIndex() : i;
            if (i == 6) codecs.RemoveOpus();
            codecs.Add(index, pt);
            // Only a codec the list took (one this build can run) decides the clock.
            if (firstClock < 0 && codecs.Contains(index)) firstClock = ClockOfCodec(index);
            break;
        }
    }
    // Telephone events go with the audio clock they share: the map at the rate of the first
    // codec, and only one the line lists. A line that pairs its codec with events of
    // another clock (Opus with telephone-event/8000 is common) still gives those: the
    // events are how its digits arrive.
    int te = TelephoneEventOf(md, firstClock);
    if (te < 0 && firstClock > 0) te = TelephoneEventOf(md, -1);
    if (te >= 0) telephoneEvent = te;
}

int CParserSDP::TelephoneEventOf(const CTextMediaSDP* md, int clockRate) const {
    int found = -1;
    ForEachAttr(md, "rtpmap", [&](const char* value) {
        if (!ContainsNoCase(value, " telephone-event/")) return true;
        const int pt = LeadingPayloadType(value);
        if (pt < 0 || !ListsFormat(md, pt)) return true;
        if (clockRate > 0 && RtpmapClock(value) != clockRate) return true;
        found = pt;
        return false;
    });
    return found;
}

void CParserSDP::GetAudioCodecs(int n, CCodecListSIP& codecs, int& telephoneEvent) const {
    const CTextMediaSDP* md = MediaOfKind("audio", n);
    if (md) ReadCodecs(md, codecs, telephoneEvent);
}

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
    // The first live video line, wherever it stands among the media lines.
    const CTextMediaSDP* md = MediaOfKind("video", 0);
    if (!md) return;
    static constexpr const char* kNames[kVideoCodecCountSDP] = {" H263/", " H263-1998/", " VP8/", " H264/"};
    int table[kVideoCodecCountSDP] = {-1, -1, -1, -1};
    for (int id = 0; id < kVideoCodecCountSDP; ++id) {
        ForEachAttr(md, "rtpmap", [&](const char* value) {
            if (!ContainsNoCase(value, kNames[id])) return true;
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
            sizes.RemoveChar(' ');
            ParseVideoFmtpSDP(video, video.CodecId(slot), sizes.GetText());
            done[slot] = true;
            break;
        }
        return true;
    });
}

// ---- every media line ----

int CParserSDP::GetMediaCount() const {
    return tree_ ? tree_->media.count : 0;
}

bool CParserSDP::GetMediaLine(int index, CMediaLineSDP& out) const {
    out = CMediaLineSDP();
    const CTextMediaSDP* md = MediaAt(index);
    if (!md) return false;
    out.media.AssignText(md->media);
    out.port = PortOf(md);
    out.profile.AssignText(md->protocol);
    for (CTextNodeSIP* node = md->formats.first; node; node = node->next)
        out.formats.AddTail(static_cast<const char*>(node->element));
    const char* word = DirectionIn(md->attrs);
    if (!word) word = DirectionIn(tree_->attrs);
    out.direction.AssignText(word);
    out.direction.MakeLower();
    // A line's own c= holds over the session's.
    const auto* c = TextListAt<CTextConnSDP>(&md->conns, 0);
    if (!c || !c->address || !*c->address) c = tree_->conn;
    if (c && c->address) {
        out.addrType.AssignText(c->addrType);
        out.address.AssignText(c->address);
    }
    return true;
}

void CParserSDP::GetLineCodecs(int index, CCodecListSIP& codecs, int& telephoneEvent) const {
    const CTextMediaSDP* md = MediaAt(index);
    if (md) ReadCodecs(md, codecs, telephoneEvent);
}

int CParserSDP::GetLineTelephoneEvent(int index, int clockRate) const {
    const CTextMediaSDP* md = MediaAt(index);
    return md && clockRate > 0 ? TelephoneEventOf(md, clockRate) : -1;
}

bool CParserSDP::GetLineRtpmap(int index, int payloadType, CSysStringA& encoding) const {
    encoding.Empty();
    const CTextMediaSDP* md = MediaAt(index);
    if (!md) return false;
    ForEachAttr(md, "rtpmap", [&](const char* value) {
        if (LeadingPayloadType(value) != payloadType) return true;
        std::string_view v(value);
        const size_t space = v.find_first_of(" \t");
        if (space != std::string_view::npos)
            v = TrimViewSIP(v.substr(space + 1));
        else
            v = {};
        encoding.SetText(v.data(), static_cast<int>(v.size()));
        return false;
    });
    return !encoding.IsEmpty();
}

bool CParserSDP::GetLineCrypto(int index, CCryptoMediaSIP& crypto) const {
    return GetCrypto(MediaAt(index), crypto);
}

int RtpClockOfCodecSIP(int index) {
    return ClockOfCodec(index);
}
