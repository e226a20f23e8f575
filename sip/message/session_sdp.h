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
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "sip/message/sdp_codec.h"
#include "sip/message/video_codec.h"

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
    // payload type goes to `telephoneEvent` when the line has one. A missing line leaves
    // both untouched.
    void GetAudioCodecs(int n, CCodecListSIP& codecs, int& telephoneEvent) const;
    // The SDES key of the first acceptable crypto line of the n-th audio (video) line:
    // true with remote mode SDES; false with remote mode none when no line is usable.
    bool GetAudioCrypto(int n, CCryptoMediaSIP& crypto) const;
    bool GetVideoCrypto(int n, CCryptoMediaSIP& crypto) const;
    // Video codecs of the body's second media line, when it has one.
    void GetVideoCodecs(CVideoCodecSDP& video) const;

    const CTextSDP* Tree() const { return tree_; }

  private:
    const CTextMediaSDP* MediaOfKind(const char* kind, int n) const;
    bool GetCrypto(const CTextMediaSDP* md, CCryptoMediaSIP& crypto) const;

    CAreaSDP area_;
    CTextSDP* tree_ = nullptr;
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
    void MakeSessionId();
    void NextIdentifier(CSysStringA& out);
    void NextLabel(CSysStringA& out);
    void BuildMetadata(bool framing, const CSysStringA& boundary);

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

// Text made safe for XML character data and attribute values: & < > " ' become
// entities, control characters other than tab, CR and LF are dropped, and a text that is
// not valid UTF-8 keeps only its ASCII characters.
void EscapeXmlSIP(const char* text, CSysStringA& out);
