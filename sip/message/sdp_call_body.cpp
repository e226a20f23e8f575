// The call's own SDP body: the offer built from the call's media settings, and the answer
// built line by line against a received offer. The origin's session id and version stay
// stable for the whole call.
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/kez_random.h"
#include "sip/message/addr_sip.h"
#include "sip/message/session_sdp.h"
#include "sip/message/text_arena.h"

namespace {

constexpr char kDefaultSessionName[] = "Talk";
// A built body holds at most a few dozen short lines.
constexpr size_t kBuildAreaSDP = 64 * 1024;

CSysStringA& SessionName() {
    static CSysStringA name(kDefaultSessionName);
    return name;
}

// Session ids of SIP bodies; SIP server thread only.
uint32_t g_sessionCounter = 0;

// The o= user comes from the caller's Contact, so it is written only when it is one SDP
// word (RFC 4566 non-ws-string): a space would shift the o= fields, and a line break would
// let the caller add lines of their own, such as a second crypto key or media line.
bool IsOriginUserWord(const char* text) {
    if (IsEmptyText(text)) return false;
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

void SetGlobalSessionNameSDP(const char* name) {
    SessionName().AssignText(name);
}

void GetSessionNameSDP(CSysStringA& out) {
    out = SessionName();
}

CSessionSDP::CSessionSDP() = default;
CSessionSDP::~CSessionSDP() = default;

void CSessionSDP::InitPlain() {
    Clear();
}

void CSessionSDP::Clear() {
    tree_ = nullptr;
    sessionId_.Empty();
    version_ = 0;
    versionText_.Empty();
    lastBody_.Empty();
}

void CSessionSDP::MakeSessionId() {
    if (!sessionId_.IsEmpty()) return;
    g_sessionCounter = (g_sessionCounter + 1) % 429495;
    if (g_sessionCounter < 10) g_sessionCounter = 10;
    char text[24];
    int n = FormatText(text, sizeof text, "%u", g_sessionCounter);
    for (int i = 0; i < 4; ++i) text[n++] = static_cast<char>('0' + RandomUInt31() % 9);
    text[n] = 0;
    version_ = TextToUInt(text);
    sessionId_.Format("%u", version_);
    versionText_ = sessionId_;
}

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
    time->start = TextArenaCopy("0", h);
    time->stop = TextArenaCopy("0", h);
    conn->netType = TextArenaCopy("IN", h);
    conn->addrType = TextArenaCopy("IP4", h);
    conn->address = TextArenaCopy(connectionAddr, h);
    if (!t->v || !t->oUser || !t->oSessionId || !t->oNetType || !t->oAddrType || !t->s || !time->start ||
        !time->stop || !conn->netType || !conn->addrType || !conn->address)
        return false;
    if (TextListAppend(&t->times, time, h) < 0) return false;
    t->conn = conn;
    tree_ = t;
    return true;
}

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

CTextMediaSDP* NewMediaLine(CTextMsgSIP* h, const char* kind, int port, const char* profile) {
    CTextMediaSDP* md = nullptr;
    if (InitMediaSDP(&md, h) != 0) return nullptr;
    char portText[16];
    FormatText(portText, sizeof portText, "%d", port);
    md->media = TextArenaCopy(kind, h);
    md->port = TextArenaCopy(portText, h);
    md->protocol = TextArenaCopy(profile, h);
    return md->media && md->port && md->protocol ? md : nullptr;
}

const char* ProfileFor(bool secure) {
    return secure ? "RTP/SAVP" : "RTP/AVP";
}

bool AddFormat(CTextMediaSDP* md, const char* pt, CTextMsgSIP* h) {
    char* text = TextArenaCopy(pt, h);
    return text && TextListAppend(&md->formats, text, h) >= 0;
}

// The offer-key rule decides the key; the profile follows the key, so a line never
// says RTP/AVP while carrying a crypto line or RTP/SAVP without one.
bool TakeOfferKey(CCryptoMediaSIP& crypto, CSysStringA& key) {
    key = crypto.GetOfferKey();
    return !(crypto.IsCryptoSDP() && key.IsEmpty());
}

}  // namespace

bool CSessionSDP::AddAudioLine(int port, const CCodecListSIP& codecs, bool telephoneEvent,
                               const char* direction, const char* label, CCryptoMediaSIP& crypto) {
    if (port < 0 || port > 65535) return false;
    CSysStringA key;
    if (!TakeOfferKey(crypto, key)) return false;
    CTextMsgSIP* h = area_.Handle();
    CTextMediaSDP* md = NewMediaLine(h, "audio", port, ProfileFor(!key.IsEmpty()));
    if (!md) return false;
    // A line of telephone events alone offers no audio at all.
    if (!AddCodecLines(md, codecs)) return false;
    if (telephoneEvent) {
        if (!AddFormat(md, "101", h) || !AddAttr(md, "rtpmap", "101 telephone-event/8000") ||
            !AddAttr(md, "fmtp", "101 0-16"))
            return false;
    }
    if (!IsEmptyText(direction) && !AddAttr(md, direction, nullptr)) return false;
    if (label && !AddAttr(md, "label", label)) return false;
    if (!AddCryptoLine(md, crypto, key)) return false;
    return TextListAppend(&tree_->media, md, h) >= 0;
}

bool CSessionSDP::AddCodecLines(CTextMediaSDP* md, const CCodecListSIP& codecs) {
    CTextMsgSIP* h = area_.Handle();
    CSysStringA payloads[kCodecCountSIP], rtpmaps[kCodecCountSIP], fmtps[kCodecCountSIP];
    const int lines = codecs.GetSdpLines(payloads, rtpmaps, fmtps);
    CSysStringA value;
    for (int i = 0; i < lines; ++i) {
        value.Format("%s %s", payloads[i].GetText(), rtpmaps[i].GetText());
        if (!AddFormat(md, payloads[i].GetText(), h) || !AddAttr(md, "rtpmap", value.GetText())) return false;
        if (!fmtps[i].IsEmpty() && !AddAttr(md, "fmtp", fmtps[i].GetText())) return false;
    }
    return lines > 0;
}

bool CSessionSDP::AddCryptoLine(CTextMediaSDP* md, const CCryptoMediaSIP& crypto, const CSysStringA& key) {
    if (key.IsEmpty()) return true;
    CSysStringA value;
    value.Format("%d %s inline:%s", crypto.GetAnswerTag(), kCryptoSuiteSDES, key.GetText());
    return AddAttr(md, "crypto", value.GetText());
}

bool CSessionSDP::AddVideoLine(int port, const CVideoCodecSDP& video, const char* direction,
                               CCryptoMediaSIP& crypto) {
    if (port < 0 || port > 65535) return false;
    CSysStringA key;
    if (!TakeOfferKey(crypto, key)) return false;
    CTextMsgSIP* h = area_.Handle();
    CTextMediaSDP* md = NewMediaLine(h, "video", port, ProfileFor(!key.IsEmpty()));
    if (!md) return false;
    CSysStringA value;
    for (int slot = 0; slot < video.GetCount(); ++slot) {
        const int id = video.CodecId(slot);
        const int pt = VideoPayloadTypeSDP(id);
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
            value.Format("%d %s", pt, fmtp.GetText() + space + 1);
            if (!AddAttr(md, "fmtp", value.GetText())) return false;
        }
    }
    if (md->formats.count == 0) return true;
    if (!IsEmptyText(direction) && !AddAttr(md, direction, nullptr)) return false;
    if (!AddCryptoLine(md, crypto, key)) return false;
    return TextListAppend(&tree_->media, md, h) >= 0;
}

bool CSessionSDP::Finish(const char* originAddr, CSysStringA& body) {
    CTextMsgSIP* h = area_.Handle();
    if (IsEmptyText(originAddr)) return false;
    tree_->oAddress = TextArenaCopy(originAddr, h);
    tree_->oVersion = TextArenaCopy("0", h);
    char* printed = nullptr;
    if (!tree_->oAddress || !tree_->oVersion || PrintTextSDP(tree_, &printed, h) != 0) return false;
    // The version moves only when the content (version aside) changes.
    if (lastBody_.IsEmpty()) {
        lastBody_.AssignText(printed);
    } else if (!lastBody_.EqualsNoCase(printed)) {
        ++version_;
        versionText_.Format("%u", version_);
        lastBody_.AssignText(printed);
    }
    tree_->oVersion = TextArenaCopy(versionText_.GetText(), h);
    if (!tree_->oVersion || PrintTextSDP(tree_, &printed, h) != 0) return false;
    body.AssignText(printed);
    return true;
}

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

// ---- answering an offer ----

namespace {

// Which ways media may flow on a stream.
struct Flow {
    bool send;
    bool receive;
};

Flow FlowOf(const char* word) {
    if (TextEqualsNoCase(word, "sendonly")) return {true, false};
    if (TextEqualsNoCase(word, "recvonly")) return {false, true};
    if (TextEqualsNoCase(word, "inactive")) return {false, false};
    return {true, true};
}

const char* WordOf(Flow f) {
    if (f.send && f.receive) return "sendrecv";
    if (f.send) return "sendonly";
    return f.receive ? "recvonly" : "inactive";
}

// The answer's direction: the offer's mirrored, and no more than the call allows.
const char* AnswerDirection(const char* offered, const char* local) {
    const Flow mirrored = FlowOf(AnswerDirectionSDP(offered));
    const Flow allowed = IsEmptyText(local) ? Flow{true, true} : FlowOf(local);
    return WordOf({mirrored.send && allowed.send, mirrored.receive && allowed.receive});
}

// A line our one audio stream could be: live audio over plain or SDES-keyed RTP to an
// IPv4 address, the only kind the media engine sends to.
bool IsRunnableLine(const CMediaLineSDP& m) {
    return m.media.EqualsNoCase("audio") && m.port > 0 &&
           (m.profile.EqualsNoCase("RTP/AVP") || m.profile.EqualsNoCase("RTP/SAVP")) &&
           m.addrType.EqualsNoCase("IP4") && !m.address.IsEmpty();
}

bool ListsFormat(const CMediaLineSDP& m, const char* pt) {
    for (const CSysStringListNode* n = m.formats.GetHead(); n; n = n->next)
        if (n->text.Equals(pt)) return true;
    return false;
}

// The entry of the offer's list that answers our codec `index`: the same codec, or any Opus
// for an Opus of ours.
bool RemoteEntryFor(const CCodecListSIP& remote, int index, int& remoteIndex, int& remotePt) {
    int i = 0, pt = 0;
    for (int k = 0; remote.GetAt(k, i, pt); ++k) {
        if (i == index || (IsOpusCodecSIP(i) && IsOpusCodecSIP(index))) {
            remoteIndex = i;
            remotePt = pt;
            return true;
        }
    }
    return false;
}

}  // namespace

bool CSessionSDP::AddRejectedLine(const CMediaLineSDP& offered) {
    CTextMsgSIP* h = area_.Handle();
    // A stream turned down keeps the offer's media and profile with port 0; its formats are
    // ignored, but the line needs at least one.
    CTextMediaSDP* md = NewMediaLine(h, offered.media.IsEmpty() ? "audio" : offered.media.GetText(), 0,
                                     offered.profile.IsEmpty() ? "RTP/AVP" : offered.profile.GetText());
    if (!md) return false;
    for (const CSysStringListNode* n = offered.formats.GetHead(); n; n = n->next)
        if (!AddFormat(md, n->text.GetText(), h)) return false;
    if (md->formats.count == 0 && !AddFormat(md, "0", h)) return false;
    return TextListAppend(&tree_->media, md, h) >= 0;
}

int CSessionSDP::AddAnswerLine(const CParserSDP& offer, int line, const CMediaLineSDP& offered, int port,
                               const CCodecListSIP& codecs, const char* direction, CCryptoMediaSIP& crypto,
                               CAnswerSDP& answer) {
    // Our codecs the offer has, in our order. Opus goes under our fixed payload type 107,
    // which the media engine maps back to Opus; an offer that gives 107 to something else
    // cannot take it.
    CCodecListSIP remote;
    int ignored = -1;
    offer.GetLineCodecs(line, remote, ignored);
    CSysStringA encoding;
    const bool opusBlocked = ListsFormat(offered, "107") &&
                             !(offer.GetLineRtpmap(line, 107, encoding) && encoding.ContainsNoCase("opus/"));
    CCodecListSIP chosen, sending;
    bool opusTaken = false;
    int index = 0, pt = 0;
    for (int k = 0; codecs.GetAt(k, index, pt); ++k) {
        int remoteIndex = 0, remotePt = 0;
        if (IsOpusCodecSIP(index) && (opusTaken || opusBlocked)) continue;
        if (!RemoteEntryFor(remote, index, remoteIndex, remotePt)) continue;
        opusTaken = opusTaken || IsOpusCodecSIP(index);
        chosen.Add(index, CodecPayloadTypeSIP(index));
        sending.Add(remoteIndex, remotePt);
    }
    if (!chosen.HasCodecs()) return kAnswerLineUnfit;

    // The offered profile is kept: RTP/SAVP needs a key we can use and a call that may run
    // SRTP, RTP/AVP a call that does not insist on it.
    CCryptoMediaSIP remoteCrypto;
    offer.GetLineCrypto(line, remoteCrypto);
    const bool secure = offered.profile.EqualsNoCase("RTP/SAVP");
    if (secure ? !remoteCrypto.IsRemoteCryptoSDP() || (crypto.IsForced() && !crypto.IsCryptoSDP())
               : crypto.IsForced() && crypto.IsCryptoSDP())
        return kAnswerLineCrypto;
    CSysStringA key;
    if (secure) {
        crypto.CopyRemote(remoteCrypto);
        crypto.SetCryptoSDP(crypto.IsForced());
        key = crypto.GetLocalKey();
        if (key.IsEmpty()) return kAnswerLineFailed;
    } else {
        // A crypto line on a plain RTP/AVP stream keys nothing.
        crypto.SetRemote(CCryptoMediaSIP::kModeNone, nullptr, 0);
        crypto.SetCryptoNONE(crypto.IsForced());
    }

    CTextMsgSIP* h = area_.Handle();
    CTextMediaSDP* md = NewMediaLine(h, "audio", port, offered.profile.GetText());
    if (!md) return kAnswerLineFailed;
    if (!AddCodecLines(md, chosen)) return kAnswerLineFailed;
    CSysStringA value;
    int first = 0, firstPt = 0;
    chosen.GetAt(0, first, firstPt);
    const int clock = RtpClockOfCodecSIP(first);
    const int te = offer.GetLineTelephoneEvent(line, clock);
    if (te >= 0) {
        char ptText[8];
        FormatText(ptText, sizeof ptText, "%d", te);
        value.Format("%d telephone-event/%d", te, clock);
        if (!AddFormat(md, ptText, h) || !AddAttr(md, "rtpmap", value.GetText())) return kAnswerLineFailed;
        value.Format("%d 0-16", te);
        if (!AddAttr(md, "fmtp", value.GetText())) return kAnswerLineFailed;
    }
    const char* word = AnswerDirection(offered.direction.GetText(), direction);
    if (!AddAttr(md, word, nullptr)) return kAnswerLineFailed;
    if (!AddCryptoLine(md, crypto, key)) return kAnswerLineFailed;
    if (TextListAppend(&tree_->media, md, h) < 0) return kAnswerLineFailed;

    answer.line = line;
    answer.remoteAddr = offered.address;
    answer.remotePort = offered.port;
    answer.codecs = sending;
    answer.telephoneEvent = te;
    answer.direction.AssignText(word);
    return kAnswerLineTaken;
}

bool CSessionSDP::BuildAnswerSDP(const CParserSDP& offer, const char* originUser, const char* direction,
                                 const char* connectionAddr, const char* originAddr, int audioPort,
                                 const CCodecListSIP& codecs, CCryptoMediaSIP& crypto, CSysStringA& body,
                                 CAnswerSDP& answer) {
    body.Empty();
    answer = CAnswerSDP();
    if (audioPort <= 0 || audioPort > 65535 || offer.GetMediaCount() == 0) return false;
    if (!StartTree(originUser, connectionAddr)) return false;
    // The call's state is changed only by the line that is taken.
    CCryptoMediaSIP state(crypto);
    bool cryptoFailed = false;
    for (int i = 0; i < offer.GetMediaCount(); ++i) {
        CMediaLineSDP offered;
        offer.GetMediaLine(i, offered);
        if (answer.line < 0 && IsRunnableLine(offered)) {
            CCryptoMediaSIP trial(state);
            const int taken = AddAnswerLine(offer, i, offered, audioPort, codecs, direction, trial, answer);
            if (taken == kAnswerLineFailed) return false;
            if (taken == kAnswerLineTaken) {
                state = trial;
                continue;
            }
            cryptoFailed = cryptoFailed || taken == kAnswerLineCrypto;
        }
        if (!AddRejectedLine(offered)) return false;
    }
    if (answer.line < 0) {
        answer.result = cryptoFailed ? CAnswerResultSDP::kCryptoMismatch : CAnswerResultSDP::kNoMedia;
        tree_ = nullptr;
        return false;
    }
    if (!Finish(originAddr, body)) return false;
    crypto = state;
    answer.result = CAnswerResultSDP::kBuilt;
    return true;
}
