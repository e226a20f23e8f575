#pragma once
// SDP bodies of SIP calls: CParserSDP reads what a peer sent (connection address, audio
// port, codecs, telephone-event, direction, SDES keys, video codecs); CSessionSDP builds
// the call's own body, and the recording-session body of a recording leg, keeping the
// origin's session id and version stable for the whole call.
//
// Both keep their SDP tree in an area of their own; results leave as owned strings.
// Only the SIP server thread uses them.

#include <cstdint>
#include <memory>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "sip/message/sdp_codec.h"
#include "sip/message/video_codec.h"
#include "sip/message/xml_writer.h"

// A heap area for one SDP tree, replaced by a fresh one for every parse or build.
class CAreaSDP {
  public:
    // False when the area cannot be had.
    bool Renew(size_t capacity);
    CTextMsgSIP* Handle() { return &h_; }

  private:
    std::unique_ptr<uint8_t[]> area_;
    size_t capacity_ = 0;
    CTextMsgSIP h_;
};

// Largest SDP body read: a whole UDP datagram (stream transports frame far less).
inline constexpr size_t kMaxBodySDP = 64 * 1024;

// One m= line of a received body.
struct CMediaLineSDP {
    CSysStringA media;       // "audio", "video", "application", ...
    int port = -1;           // 0 for a stream turned down; -1 when the port does not read
    CSysStringA profile;     // "RTP/AVP", "RTP/SAVP", ... as written
    CSysStringList formats;  // as written
    CSysStringA direction;   // the line's direction, else the session's; lower case, or empty
    CSysStringA addrType;    // of the line's c=, else the session's: "IP4", "IP6", ...
    CSysStringA address;
};

// The RTP clock of a codec index: 48000 for Opus, 8000 for every other codec.
int RtpClockOfCodecSIP(int index);

class CParserSDP {
  public:
    // Reads a body; text before the first "v=" is dropped. False for an empty text, a
    // body above kMaxBodySDP or one the codec refuses.
    bool Parse(const char* text);
    // Session-level c= address, else the first c= of the first media line.
    bool GetConnectionAddr(CSysStringA& out) const;
    // n counts the media lines of that kind from 0.
    bool GetAudioPort(int n, int& port) const;
    // The n-th audio line's direction attribute in lower case; when the line has none,
    // the session-level one (a session-level direction applies to every stream).
    bool GetDirection(int n, CSysStringA& out) const;
    bool IsSendOnly() const;
    // Adds the n-th audio line's codecs to the list in payload order; telephone-event's
    // payload type goes to `telephoneEvent` when the line offers one at the clock rate of
    // its first codec (listed in its formats). A missing line leaves both untouched.
    // Lines of port 0 (streams turned down) are not counted by these questions.
    void GetAudioCodecs(int n, CCodecListSIP& codecs, int& telephoneEvent) const;
    // The SDES key of the first acceptable crypto line of the n-th audio (video) line:
    // true with remote mode SDES; false with remote mode none when no line is usable.
    bool GetAudioCrypto(int n, CCryptoMediaSIP& crypto) const;
    bool GetVideoCrypto(int n, CCryptoMediaSIP& crypto) const;
    // Video codecs of the body's first live video line, when it has one.
    void GetVideoCodecs(CVideoCodecSDP& video) const;

    // Every media line, counted from 0 in the order of the body, whatever its kind or port.
    int GetMediaCount() const;
    bool GetMediaLine(int index, CMediaLineSDP& out) const;
    // The questions above, asked of one line by its index.
    void GetLineCodecs(int index, CCodecListSIP& codecs, int& telephoneEvent) const;
    // The telephone-event payload type the line lists at that clock rate, or -1.
    int GetLineTelephoneEvent(int index, int clockRate) const;
    // The encoding ("PCMU/8000", "opus/48000/2") the line's rtpmap gives a payload type.
    bool GetLineRtpmap(int index, int payloadType, CSysStringA& encoding) const;
    bool GetLineCrypto(int index, CCryptoMediaSIP& crypto) const;

    const CTextSDP* Tree() const { return tree_; }

  private:
    const CTextMediaSDP* MediaAt(int index) const;
    const CTextMediaSDP* MediaOfKind(const char* kind, int n) const;
    void ReadCodecs(const CTextMediaSDP* md, CCodecListSIP& codecs, int& telephoneEvent) const;
    int TelephoneEventOf(const CTextMediaSDP* md, int clockRate) const;
    bool GetCrypto(const CTextMediaSDP* md, CCryptoMediaSIP& crypto) const;

    CAreaSDP area_;
    CTextSDP* tree_ = nullptr;
};

// What answering an offer came to.
enum class CAnswerResultSDP {
    kBuilt,           // at least one stream accepted; the body is the answer
    kNoMedia,         // no stream could be accepted: the offer is answered 488
    kCryptoMismatch,  // as kNoMedia, and the one audio stream we could run failed on SRTP
};

// The outcome of an answer, and what the call's media takes from the stream accepted.
struct CAnswerSDP {
    CAnswerResultSDP result = CAnswerResultSDP::kNoMedia;
    int line = -1;           // the offer's media line we accepted (audio), -1 when none
    CSysStringA remoteAddr;  // its IPv4 connection address and port
    int remotePort = 0;
    CCodecListSIP codecs;     // the common codecs in our order, with the offer's payload types
    int telephoneEvent = -1;  // the offer's telephone-event at the first codec's clock, or -1
    CSysStringA direction;    // the direction we answered with
};

class CSessionSDP {
  public:
    CSessionSDP();
    ~CSessionSDP();
    CSessionSDP(const CSessionSDP&) = delete;
    CSessionSDP& operator=(const CSessionSDP&) = delete;

    // The plain variant: only tree, id, version and last body matter.
    void InitPlain();
    void Clear();

    // The call's body. `videoPort` -1 (or an empty video table) offers no video. The SDES
    // states go through the offer-key rule; a line is "RTP/SAVP" exactly when it carries
    // a crypto line. False when the body cannot be built (also when a key is due but the
    // secure generator failed).
    bool BuildCallSDP(const char* originUser, const char* audioDirection, const char* videoDirection,
                      const char* connectionAddr, const char* originAddr, int audioPort, int videoPort,
                      const CCodecListSIP& codecs, const CVideoCodecSDP& video, CCryptoMediaSIP& audioCrypto,
                      CCryptoMediaSIP& videoCrypto, CSysStringA& body);

    // The answer to an offer: one m= line per offered line, in order. The one audio line we
    // accept (the first live one we can run: RTP/AVP or RTP/SAVP as offered, an IPv4
    // address, a codec in common, and for RTP/SAVP a usable SDES key) keeps the offered
    // profile and lists the common codecs in our order, then the offer's telephone-event at
    // the clock rate of the first of them; its direction mirrors the offer's, narrowed by
    // `direction` when one is given. Every other line is answered with port 0. `crypto` is
    // the call's SDES state; it comes back holding the accepted line's remote key and the
    // local mode the answer uses. False, with no body, when no line could be accepted.
    bool BuildAnswerSDP(const CParserSDP& offer, const char* originUser, const char* direction,
                        const char* connectionAddr, const char* originAddr, int audioPort,
                        const CCodecListSIP& codecs, CCryptoMediaSIP& crypto, CSysStringA& body,
                        CAnswerSDP& answer);

    // The recording leg's multipart body: an SDP offer with one audio line per party and
    // the recording metadata document. `contentType` receives the multipart type with
    // this body's own boundary. Every caller-supplied text is escaped for XML.
    bool BuildRecordingBodySIPREC(const char* party1Name, const char* party1Aor, const char* party2Name,
                                  const char* party2Aor, const char* originUser, const char* direction,
                                  const char* connectionAddr, const char* originAddr, int port,
                                  const CCodecListSIP& codecs, CCryptoMediaSIP& crypto, CSysStringA& body,
                                  CSysStringA& contentType);
    // The metadata document alone, marking the recording association as ended.
    bool BuildRecordingMetadataSIPREC(CSysStringA& out);
    // An XML fragment written inside every participant element in place of the vendor
    // extension element (the host's own setting, written as given).
    void SetParticipantExtensionSIPREC(const char* text) { extension_.AssignText(text); }

    const CSysStringA& GetSessionId() const { return sessionId_; }
    uint32_t GetVersion() const { return version_; }

  private:
    struct Built;
    bool StartTree(const char* originUser, const char* connectionAddr);
    bool AddAudioLine(int port, const CCodecListSIP& codecs, bool telephoneEvent, const char* direction,
                      const char* label, CCryptoMediaSIP& crypto);
    bool AddVideoLine(int port, const CVideoCodecSDP& video, const char* direction, CCryptoMediaSIP& crypto);
    bool Finish(const char* originAddr, CSysStringA& body);
    bool AddAttr(CTextMediaSDP* md, const char* name, const char* value);
    // The payload, rtpmap and fmtp lines of each codec; false when there is none.
    bool AddCodecLines(CTextMediaSDP* md, const CCodecListSIP& codecs);
    // The crypto line of a key (nothing for an empty one).
    bool AddCryptoLine(CTextMediaSDP* md, const CCryptoMediaSIP& crypto, const CSysStringA& key);
    bool AddRejectedLine(const CMediaLineSDP& offered);
    // What trying one offered line came to.
    enum { kAnswerLineTaken, kAnswerLineUnfit, kAnswerLineCrypto, kAnswerLineFailed };
    int AddAnswerLine(const CParserSDP& offer, int line, const CMediaLineSDP& offered, int port,
                      const CCodecListSIP& codecs, const char* direction, CCryptoMediaSIP& crypto,
                      CAnswerSDP& answer);
    void MakeSessionId();
    void NextIdentifier(CSysStringA& out);
    void NextLabel(CSysStringA& out);
    void BuildMetadata(bool framing, const CSysStringA& boundary);
    void AppendParticipant(CXmlWriterSIP& xml, int party);

    CAreaSDP area_;
    CTextSDP* tree_ = nullptr;
    CSysStringA sessionId_;
    uint32_t version_ = 0;
    CSysStringA versionText_;
    CSysStringA lastBody_;

    // Recording state.
    bool extensionOn_ = true;
    bool associated_ = true;
    bool complete_ = true;
    bool framing_ = true;
    CSysStringA extension_;
    CSysStringA recordingId_;
    CSysStringA participantId_[2];
    CSysStringA streamId_[2];
    CSysStringA label_[2];
    CSysStringA partyName_[2];
    CSysStringA partyAor_[2];
    CSysStringA metadata_;
};

// The s= text of every body; a product-neutral default until the host sets its own.
void SetGlobalSessionNameSDP(const char* name);
void GetSessionNameSDP(CSysStringA& out);
// The namespace of the vendor extension element in recording metadata.
void SetVendorNamespaceSIPREC(const char* uri);
