/*
 * Turns offer parameters into an SDP tree that the codec prints, and reads an answer back through
 * the same codec. The offer is built by chained steps that stop at the first failure, with the
 * tree owned by a smart pointer so that each early return frees it. The answer is read from its
 * first audio section: codec, bundle, credentials, candidates, then fingerprint, where the first
 * missing requirement decides the result. Session ids come from an atomic counter shared by the
 * whole process.
 */
#include "webrtc/offer_answer.h"

#include "webrtc/dtls_fingerprint.h"

#include "runtime/kez_random.h"
#include "sip/message/sdp_codec.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace KezWebRTC {
namespace {

using sv = std::string_view;

// The last counter value drawn. Starting from 0, the first draw gives 10.
std::atomic<uint32_t> g_sessionCounter{0};

struct CCodecLine {
    int32_t payloadType;
    const char* encoding;
};

// The code and the payload type are different numbers: code "0" is A-law with RTP payload type 8,
// code "1" is mu-law with payload type 0.
CCodecLine OfferCodec(const std::string& code) {
    if (code == "0") return {8, "PCMA/8000"};
    if (code == "1") return {0, "PCMU/8000"};
    return {107, "opus/48000/2"};
}

struct CTreeDeleter {
    void operator()(CTextSDP* tree) const { KezSystemWebRTC::FreeTextSDP(tree); }
};
using CTreePtr = std::unique_ptr<CTextSDP, CTreeDeleter>;

// Builds the offer tree field by field; false as soon as a heap block cannot be had.
class COfferTree {
  public:
    bool Init() {
        CTextSDP* tree = nullptr;
        if (KezSystemWebRTC::InitTextSDP(&tree) != 0) return false;
        m_tree.reset(tree);
        return true;
    }
    CTextSDP* Tree() const { return m_tree.get(); }

    // Stores a heap copy that the owning structure frees later. The previous value is not freed,
    // so a field should be set once.
    bool Text(char*& field, const char* text) {
        field = KezSystemWebRTC::DupTextSDP(text);
        return field != nullptr;
    }
    // Index -1 puts the attribute at session level; 0 and up select a media section in the order
    // they were added. Without a value the line is the name alone, as in rtcp-mux.
    bool Attr(int media, const char* name, const char* value = nullptr) {
        return KezSystemWebRTC::AddAttrSDP(m_tree.get(), media, name, value) == 0;
    }
    bool Conn(int media, const char* address) {
        return KezSystemWebRTC::AddConnSDP(m_tree.get(), media, "IN", "IP4", address) == 0;
    }
    bool AppendText(CTextListSIP* list, const char* text) {
        char* copy = KezSystemWebRTC::DupTextSDP(text);
        if (!copy) return false;
        // The list takes ownership only when the append succeeds; until then the copy has to be
        // freed here.
        if (KezSystemWebRTC::AppendSDP(list, copy) < 0) {
            std::free(copy);
            return false;
        }
        return true;
    }
    bool Time(const char* start, const char* stop) {
        CTextTimeSDP* t = nullptr;
        if (KezSystemWebRTC::InitTimeSDP(&t) != 0) return false;
        // Until the append succeeds the tree does not know this block, so a failure at any of the
        // three steps frees it and its two texts by hand.
        if (!Text(t->start, start) || !Text(t->stop, stop) ||
            KezSystemWebRTC::AppendSDP(&m_tree->times, t) < 0) {
            std::free(t->start);
            std::free(t->stop);
            std::free(t);
            return false;
        }
        return true;
    }
    // Appends a media description and returns its index, -1 on failure.
    int Media(const char* media, const char* port, const char* protocol, const char* format) {
        CTextMediaSDP* md = nullptr;
        if (KezSystemWebRTC::InitMediaSDP(&md) != 0) return -1;
        // The append to the tree comes last, so on failure the description still belongs to this
        // method and is freed whole, with the texts already set.
        if (!Text(md->media, media) || !Text(md->port, port) || !Text(md->protocol, protocol) ||
            !AppendText(&md->formats, format) || KezSystemWebRTC::AppendSDP(&m_tree->media, md) < 0) {
            KezSystemWebRTC::FreeMediaSDP(md);
            return -1;
        }
        // The new section is the last one: the first call returns 0, the second 1. Attr and Conn
        // take this index.
        return m_tree->media.count - 1;
    }

  private:
    CTreePtr m_tree;
};

bool StartsWithNoCase(sv text, sv prefix) {
    // A view need not end in a zero byte, so the length is checked before the compare.
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool ContainsNoCase(sv text, sv needle) {
    if (needle.size() > text.size()) return false;
    // The bound keeps each compare inside the view: with 10 characters of text and a needle of 4,
    // the last start is 6.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return true;
    return false;
}

bool EqualsNoCase(const char* a, sv b) {
    // Null matches nothing, and equal lengths are required, so "audio" does not match a longer
    // word that begins with it.
    return a && std::strlen(a) == b.size() && strncasecmp(a, b.data(), b.size()) == 0;
}

// A decimal number with no sign and no leading blanks, within [low, high].
bool ParseNumber(sv text, int low, int high, int& out) {
    // Five digits hold every port and keep the sum at 99999 or less, so it cannot overflow.
    // "00080" passes as 80, "000080" is refused. `out` is left alone on failure.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

bool IsDottedIPv4(const std::string& text) {
    in_addr address;
    // inet_pton takes only the full four-part decimal form, so host names and shortened addresses
    // fail.
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// An ICE fragment or password: 1 to 256 visible characters.
bool IsIceText(const char* text) {
    if (!text) return false;
    const std::size_t n = std::strlen(text);
    if (n == 0 || n > 256) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) <= ' ' || static_cast<unsigned char>(text[i]) >= 0x7F)
            return false;
    return true;
}

// Fields split on single spaces, as the candidate line is written.
std::vector<sv> SplitSpaces(sv text) {
    // The fields are views into `text`, which must outlive them. Two spaces in a row give an empty
    // field and move the later ones up by one; an empty text gives a single empty field.
    std::vector<sv> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = text.find(' ', start);
        fields.push_back(text.substr(start, space == sv::npos ? sv::npos : space - start));
        if (space == sv::npos) return fields;
        start = space + 1;
    }
}

// The first audio section wins. The result points into the tree and is valid only as long as the
// tree is.
const CTextMediaSDP* FindAudio(const CTextSDP* tree) {
    for (const CTextNodeSIP* n = tree->media.first; n; n = n->next) {
        const auto* md = static_cast<const CTextMediaSDP*>(n->element);
        if (md && EqualsNoCase(md->media, "audio")) return md;
    }
    return nullptr;
}

// The callback returns true to go on and false to stop. Entries without a name are skipped and do
// not end the walk.
template <class F>
void ForEachAttr(const CTextListSIP& list, F f) {
    for (const CTextNodeSIP* n = list.first; n; n = n->next) {
        const auto* a = static_cast<const CTextAttrSDP*>(n->element);
        if (a && a->name && !f(*a)) return;
    }
}

// Goes through the formats in the order of the m= line, so the answerer's preference decides, and
// takes the first whose rtpmap names a codec known here. When none does, the defaults of
// CAnswerWebRTC stay: mu-law with payload type 0.
void ReadCodec(const CTextMediaSDP& audio, CAnswerWebRTC& answer) {
    for (const CTextNodeSIP* f = audio.formats.first; f; f = f->next) {
        const char* format = static_cast<const char*>(f->element);
        if (!format) continue;
        // The blank closes the number: without it, format "10" would also match the rtpmap of
        // "107".
        const std::string prefix = std::string(format) + " ";
        const char* encoding = nullptr;
        ForEachAttr(audio.attrs, [&](const CTextAttrSDP& a) {
            if (!EqualsNoCase(a.name, "rtpmap") || !a.value || !StartsWithNoCase(a.value, prefix))
                return true;
            encoding = a.value + prefix.size();
            return false;
        });
        if (!encoding) continue;
        if (ContainsNoCase(encoding, "PCMA")) {
            answer.codec = kAudioCodePCMA;
            answer.payloadType = 8;
            return;
        }
        if (ContainsNoCase(encoding, "PCMU")) {
            answer.codec = kAudioCodePCMU;
            answer.payloadType = 0;
            return;
        }
        // 64 to 95 would read as RTCP on the shared socket.
        int payloadType = -1;
        // Opus has no fixed payload type, so the number from the answer is kept. "111
        // opus/48000/2" gives 111; a format of 72 is passed over and the search goes on with the
        // next one.
        if (ContainsNoCase(encoding, "opus") && ParseNumber(format, 0, 127, payloadType) &&
            (payloadType < 64 || payloadType > 95)) {
            answer.codec = kAudioCodeOpus;
            answer.payloadType = payloadType;
            return;
        }
    }
}

void ReadBundle(const CTextSDP& tree, CAnswerWebRTC& answer) {
    ForEachAttr(tree.attrs, [&](const CTextAttrSDP& a) {
        // The first group attribute ends the search, whether or not it is a BUNDLE. A missing
        // group leaves bundleMid empty and is no reason to refuse the answer.
        if (!EqualsNoCase(a.name, "group")) return true;
        const sv value = a.value ? sv(a.value) : sv();
        if (StartsWithNoCase(value, "BUNDLE ")) {
            // Skips the 7 characters of "BUNDLE " and keeps the first name: "BUNDLE sdparta_0
            // sdparta_1" gives "sdparta_0". With a single name the search finds no space and the
            // whole rest is taken.
            const sv rest = value.substr(7);
            answer.bundleMid = std::string(rest.substr(0, rest.find(' ')));
        }
        return false;
    });
}

bool ReadCredentials(const CTextMediaSDP& audio, CAnswerWebRTC& answer) {
    const char* ufrag = nullptr;
    const char* password = nullptr;
    // The flags record that an attribute was seen, even one without a value, so the first
    // occurrence counts and a later duplicate cannot replace it. Only the audio section is
    // searched.
    bool sawUfrag = false, sawPassword = false;
    ForEachAttr(audio.attrs, [&](const CTextAttrSDP& a) {
        if (EqualsNoCase(a.name, "ice-ufrag") && !sawUfrag) {
            sawUfrag = true;
            ufrag = a.value;
        } else if (EqualsNoCase(a.name, "ice-pwd") && !sawPassword) {
            sawPassword = true;
            password = a.value;
        }
        return !(sawUfrag && sawPassword);
    });
    if (!IsIceText(ufrag) || !IsIceText(password)) return false;
    answer.ufrag = ufrag;
    answer.password = password;
    return true;
}

void ReadCandidates(const CTextMediaSDP& audio, CAnswerWebRTC& answer) {
    ForEachAttr(audio.attrs, [&](const CTextAttrSDP& a) {
        if (!EqualsNoCase(a.name, "candidate") || !a.value) return true;
        const std::vector<sv> fields = SplitSpaces(a.value);
        int port = 0;
        // Counting from 0, field 2 is the transport, 4 the address and 5 the port. An unsuitable
        // candidate, such as a TCP one, is skipped without refusing the answer. The length test
        // comes first because the view is not terminated after three characters.
        if (fields.size() < 6 || fields[2].size() != 3 || strncasecmp(fields[2].data(), "udp", 3) != 0)
            return true;
        const std::string address(fields[4]);
        // Only numeric IPv4 candidates: a name would need a DNS lookup on the media thread.
        if (!IsDottedIPv4(address) || !ParseNumber(fields[5], 1, 65535, port)) return true;
        // Both vectors grow together, so one index describes one candidate. The port is kept as
        // text; its parsed value served only for the range check.
        answer.candidateAddresses.push_back(address);
        answer.candidatePorts.emplace_back(fields[5]);
        return true;
    });
}

bool ReadFingerprint(const CTextSDP& tree, const CTextMediaSDP& audio, CAnswerWebRTC& answer) {
    const char* value = nullptr;
    auto find = [&](const CTextAttrSDP& a) {
        if (!EqualsNoCase(a.name, "fingerprint")) return true;
        value = a.value;
        return false;
    };
    ForEachAttr(audio.attrs, find);
    // A fingerprint in the audio section takes precedence over the session-level one, which is the
    // fallback.
    if (!value) ForEachAttr(tree.attrs, find);
    if (!value) return false;
    const sv text(value);
    const std::size_t space = text.find(' ');
    if (space == sv::npos) return false;
    // The first space separates the two parts: the hash function's name before it, the digest
    // after it. They are stored before they are checked, which does no harm because the caller
    // passes a local answer and drops it on failure.
    answer.fingerprintHash = std::string(text.substr(0, space));
    answer.fingerprintDigest = std::string(text.substr(space + 1));
    // Only the verdict matters: the parsed form is discarded and the answer keeps the texts.
    KezWebDTLS::CFingerprintDTLS check;
    return KezWebDTLS::ParseFingerprintDTLS(answer.fingerprintHash.c_str(), answer.fingerprintDigest.c_str(),
                                            check);
}

}  // namespace

uint32_t NextOfferSessionIdWebRTC() {
    uint32_t counter = g_sessionCounter.load();
    uint32_t next = 0;
    do {
        // The modulus keeps the final number within 32 bits: the largest counter, 429494, followed
        // by 8888 gives 4294948888, below 4294967295. After 429494 the remainder is 0, which the
        // next line lifts to 10.
        next = (counter + 1) % 429495;
        // A failed exchange reloads `counter` and the loop computes `next` again, so two threads
        // cannot both advance from the same stored value.
        if (next < 10) next = 10;
    } while (!g_sessionCounter.compare_exchange_weak(counter, next));
    char text[16];
    std::snprintf(text, sizeof text, "%u%u%u%u%u", next, KezSystemWebRTC::RandomUInt31() % 9,
                  KezSystemWebRTC::RandomUInt31() % 9, KezSystemWebRTC::RandomUInt31() % 9,
                  KezSystemWebRTC::RandomUInt31() % 9);
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

void SetOfferSessionCounterWebRTC(uint32_t value) {
    g_sessionCounter.store(value);
}

bool BuildOfferTextWebRTC(const COfferParamsWebRTC& p, std::string& offer) {
    // Cleared first, so a failed build leaves an empty offer, not an old one.
    offer.clear();
    const CCodecLine codec = OfferCodec(p.codecCode);
    const std::string sessionId = std::to_string(p.sessionId);
    const std::string port = std::to_string(p.localPort);
    const std::string payloadType = std::to_string(codec.payloadType);
    const std::string fingerprint = "sha-256 " + p.fingerprint;
    const std::string candidate1 = "0 1 UDP 2128609535 " + p.localAddress + " " + port + " typ host";
    // The second ICE component sits on the next port, so local port 50000 is offered with 50001.
    // Its priority is one lower, as ICE ranks component 1 above component 2.
    const std::string candidate2 =
        "0 2 UDP 2128609534 " + p.localAddress + " " + std::to_string(p.localPort + 1) + " typ host";
    const std::string rtpmap = payloadType + " " + codec.encoding;
    const std::string ssrc = std::to_string(p.ssrc) + " cname:{" + kOfferCnameWebRTC + "}";

    COfferTree t;
    if (!t.Init()) return false;
    CTextSDP* tree = t.Tree();
    // The first failed step skips the rest, and `t` frees what was built so far. The names in the
    // group line must equal the mid values set on the two media sections below.
    bool ok = t.Text(tree->v, "0") && t.Text(tree->oUser, "-") &&
              t.Text(tree->oSessionId, sessionId.c_str()) && t.Text(tree->oVersion, "0") &&
              t.Text(tree->oNetType, "IN") && t.Text(tree->oAddrType, "IP4") &&
              t.Text(tree->oAddress, "0.0.0.0") && t.Text(tree->s, "-") && t.Time("0", "0") &&
              t.Attr(-1, "sendrecv") && t.Attr(-1, "fingerprint", fingerprint.c_str()) &&
              t.Attr(-1, "group", "BUNDLE sdparta_0 sdparta_1") && t.Attr(-1, "ice-options", "trickle");
    // After a failure the index is -1, which makes the next chain fail before it touches the tree.
    const int audio = ok ? t.Media("audio", port.c_str(), "RTP/AVP", payloadType.c_str()) : -1;
    ok = audio >= 0 && t.Conn(audio, p.localAddress.c_str()) &&
         t.Attr(audio, "candidate", candidate1.c_str()) && t.Attr(audio, "candidate", candidate2.c_str()) &&
         t.Attr(audio, "sendrecv") && t.Attr(audio, "ice-ufrag", p.ufrag.c_str()) &&
         t.Attr(audio, "ice-pwd", p.password.c_str()) && t.Attr(audio, "mid", "sdparta_0") &&
         t.Attr(audio, "rtcp-mux") && t.Attr(audio, "rtpmap", rtpmap.c_str()) &&
         t.Attr(audio, "setup", "actpass") && t.Attr(audio, "ssrc", ssrc.c_str());
    const int data = ok ? t.Media("application", port.c_str(), "UDP/DTLS/SCTP", "webrtc-datachannel") : -1;
    // Port, fragment and password repeat those of the audio section because both streams share one
    // transport. The sctp-port and max-message-size attributes are passed whole as names, with no
    // separate value.
    ok = data >= 0 && t.Conn(data, p.localAddress.c_str()) && t.Attr(data, "ice-ufrag", p.ufrag.c_str()) &&
         t.Attr(data, "ice-pwd", p.password.c_str()) && t.Attr(data, "mid", "sdparta_1") &&
         t.Attr(data, "sctp-port:5000") && t.Attr(data, "max-message-size:1073741823") &&
         t.Attr(data, "setup", "actpass");
    if (!ok) return false;
    char* text = nullptr;
    if (KezSystemWebRTC::PrintTextSDP(tree, &text) != 0 || !text) return false;
    offer = text;
    // The printed text is a heap block owned by the caller of PrintTextSDP, so it is freed once
    // copied.
    std::free(text);
    return true;
}

AnswerResultWebRTC ParseAnswerWebRTC(const char* text, CAnswerWebRTC& out) {
    if (!text || std::strlen(text) > kMaxAnswerBytesWebRTC) return AnswerResultWebRTC::Unparsable;
    CTextSDP* raw = nullptr;
    if (KezSystemWebRTC::InitTextSDP(&raw) != 0) return AnswerResultWebRTC::Unparsable;
    // Ownership is taken before parsing, so a tree left half filled by a failed parse is freed
    // too.
    CTreePtr tree(raw);
    if (KezSystemWebRTC::ParseTextSDP(raw, text) != 0) return AnswerResultWebRTC::Unparsable;
    const CTextMediaSDP* audio = FindAudio(raw);
    if (!audio) return AnswerResultWebRTC::NoAudio;
    // Filled locally and moved out at the end, so a refusal at any later step leaves `out` as it
    // was.
    CAnswerWebRTC answer;
    ReadCodec(*audio, answer);
    ReadBundle(*raw, answer);
    if (!ReadCredentials(*audio, answer)) return AnswerResultWebRTC::NoCredentials;
    ReadCandidates(*audio, answer);
    if (answer.candidateAddresses.empty()) return AnswerResultWebRTC::NoCandidate;
    if (!ReadFingerprint(*raw, *audio, answer)) return AnswerResultWebRTC::NoFingerprint;
    out = std::move(answer);
    return AnswerResultWebRTC::Accepted;
}

// Independent of the number negotiated with the service: an Opus answer with payload type 111
// still uses 107 on the pipe. An unknown codec code also gives 107.
int32_t PipePayloadTypeWebRTC(int32_t codec) {
    switch (codec) {
        case kAudioCodePCMA:
            return 8;
        case kAudioCodePCMU:
            return 0;
        default:
            return 107;
    }
}

}  // namespace KezWebRTC
