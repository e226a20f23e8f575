#pragma once
// Ordered audio codec preferences of users, lines and calls: (codec index, payload type)
// pairs, made from and turned back into the host's digit strings, intersected with a
// peer's list, and giving the SDP lines of each entry.

#include <cstdint>

#include "runtime/kez_string.h"

// Codec indexes 6 to 9 are one codec (Opus) at four rates; they share payload type 107.
inline constexpr int kCodecCountSIP = 10;
inline bool IsOpusCodecSIP(int index) {
    return index >= 6 && index <= 9;
}
// Fixed payload type, rtpmap text and fmtp text (empty when none) by codec index; -1 and
// empty texts for an index outside 0 to 9.
int CodecPayloadTypeSIP(int index);
const char* CodecRtpmapSIP(int index);
const char* CodecFmtpSIP(int index);

class CCodecListSIP {
  public:
    struct Entry {
        int index;
        int payloadType;
    };

    CCodecListSIP() = default;
    CCodecListSIP(const CCodecListSIP& other) { Assign(other); }
    CCodecListSIP& operator=(const CCodecListSIP& other) {
        if (this != &other) Assign(other);
        return *this;
    }
    ~CCodecListSIP() = default;

    // Indexes above 9 (or below 0), and codecs this build has no coder for
    // (CodecIsAvailable), are ignored; an entry already holding the index is removed first,
    // so the new one goes to the end.
    void Add(int index, int payloadType);
    // Null or empty: the default list (G.722, Opus 16 kHz, u-law, A-law, GSM, iLBC,
    // G.729, each when available). Otherwise every digit among the first ten characters, with its fixed
    // payload type; other characters are skipped.
    void SetDigits(const char* digits);
    void GetDigits(CSysStringA& out) const;
    void Assign(const CCodecListSIP& other);
    bool HasCodecs() const { return count_ > 0; }
    int GetCount() const { return count_; }
    void Clear() { count_ = 0; }
    bool GetAt(int i, int& index, int& payloadType) const;
    // Keeps the remote entries whose codec this list has (Opus variants count as one),
    // in the remote's order with the remote's payload types and Opus variant.
    bool MatchRemote(const CCodecListSIP& remote);
    // For every entry: fixed payload type, rtpmap and fmtp texts (empty when none); only
    // the first Opus entry is taken. Returns the number of lines filled.
    int GetSdpLines(CSysStringA (&payloads)[kCodecCountSIP], CSysStringA (&rtpmaps)[kCodecCountSIP],
                    CSysStringA (&fmtps)[kCodecCountSIP]) const;

    // The Opus index a received Opus payload is added under (9 for a new list).
    int GetOpusIndex() const { return opusIndex_; }
    void SetOpusIndex(int index) {
        if (IsOpusCodecSIP(index)) opusIndex_ = index;
    }
    // Removes every Opus entry (indexes 6 to 9).
    void RemoveOpus();
    bool Contains(int index) const;

  private:
    void RemoveIndex(int index);

    // An index occurs at most once, so ten entries always suffice.
    Entry entries_[kCodecCountSIP] = {};
    int count_ = 0;
    int opusIndex_ = 9;
};

// Drops GSM, iLBC and G.729 ("0", "1", "4") from a host's digit string; null or empty
// gives "8532". Other characters are kept.
void NormalizeCodecDigitsSIP(const char* digits, CSysStringA& out);
