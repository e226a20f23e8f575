#pragma once
// SDES state of one media line: what the local side wants, what the remote offered, and
// both master keys as the base64 texts of their a=crypto lines.

#include "runtime/kez_string.h"

// The one suite we offer and accept.
inline constexpr char kCryptoSuiteSDES[] = "AES_CM_128_HMAC_SHA1_80";

class CCryptoMediaSIP {
  public:
    static constexpr int kModeNone = 0;
    static constexpr int kModeSDES = 1;
    static constexpr int kRemoteUnknown = -1;

    CCryptoMediaSIP() = default;
    CCryptoMediaSIP(const CCryptoMediaSIP& other) = default;
    CCryptoMediaSIP& operator=(const CCryptoMediaSIP& other) = default;
    // A null source resets to the default state.
    void AssignFrom(const CCryptoMediaSIP* other);

    // False only when the remote mode is known, the local side is forced and the two
    // modes differ.
    bool IsMatchRemote() const;
    bool IsCryptoSDP() const { return localMode_ == kModeSDES; }
    bool IsRemoteCryptoSDP() const { return remoteMode_ == kModeSDES; }
    void SetCryptoSDP(bool forced);
    void SetCryptoNONE(bool forced);

    // The local master key and salt: 30 bytes from the secure generator as 40 base64
    // characters, made on first need and kept until SetCryptoNONE. Empty only when the
    // generator failed, in which case no key must be offered.
    const CSysStringA& GetLocalKey();
    // Switches to SDES when the remote offered it and the local side is not forced;
    // gives the local key when the local mode is SDES, else the empty text.
    CSysStringA GetOfferKey();
    const CSysStringA& GetRemoteKey() const { return remoteKey_; }
    // The tag our crypto line carries: the tag of the remote line we accepted, so an
    // answer names the offer line it takes up; 1 when we offer first.
    int GetAnswerTag() const { return remoteMode_ == kModeSDES && remoteTag_ > 0 ? remoteTag_ : 1; }

    // Forced flag, local mode and local key from the other state, then the offer-key rule
    // against this state's remote mode.
    void CopyLocal(const CCryptoMediaSIP& other);
    // Remote mode, remote key and remote tag.
    void CopyRemote(const CCryptoMediaSIP& other);

    // Used by the SDP reader.
    void ResetRemote() {
        remoteMode_ = kRemoteUnknown;
        remoteKey_.Empty();
        remoteTag_ = 0;
    }
    void SetRemote(int mode, const char* key, int tag) {
        remoteMode_ = mode;
        remoteKey_.AssignText(key);
        remoteTag_ = tag;
    }
    int GetRemoteMode() const { return remoteMode_; }
    int GetLocalMode() const { return localMode_; }
    bool IsForced() const { return forced_ != 0; }

  private:
    int forced_ = 0;
    int localMode_ = kModeNone;
    int remoteMode_ = kRemoteUnknown;
    CSysStringA localKey_;
    CSysStringA remoteKey_;
    int remoteTag_ = 0;
};

// Reads the value of an a=crypto attribute (RFC 4568: tag, suite, key-params, session
// parameters). Accepted: our suite and one "inline:" key whose key-salt is exactly 40
// base64 characters (30 bytes), optionally followed by a lifetime of at most 2^48. Refused
// (false, outputs untouched): anything else, including an MKI (our SRTP sessions carry
// none), several keys, session parameters and a tag outside 1 to 999999999.
bool ParseCryptoAttrSDES(const char* value, int& tag, CSysStringA& keySalt);

// A copy of a SIP or SDP text with the key-salt of every "inline:" key replaced by
// asterisks, for diagnostic copies that leave the SIP core.
void MaskCryptoKeysSIP(const char* text, CSysStringA& out);
