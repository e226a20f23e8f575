#pragma once
// The AI peer's SDP: the offer it posts to the service (one audio stream with one codec and
// one data channel on its single UDP socket) and what it takes from the service's answer.
// Both go through the plain-heap SDP text codec.

#include <cstdint>
#include <string>
#include <vector>

namespace KezWebRTC {

// Negotiated audio: codec code and the payload type to send with.
enum : int32_t { kAudioCodePCMA = 0, kAudioCodePCMU = 1, kAudioCodeOpus = 2 };

inline constexpr char kOfferCnameWebRTC[] = "6530f785-97b6-46d2-9887-c30cc6cfec8c";
// Answers longer than this are refused unread.
inline constexpr std::size_t kMaxAnswerBytesWebRTC = 65536;

struct COfferParamsWebRTC {
    std::string codecCode;  // "0" A-law, "1" mu-law, anything else Opus
    std::string localAddress;
    int localPort = 0;
    std::string ufrag;
    std::string password;
    std::string fingerprint;  // upper-case hexadecimal pairs with colons
    uint32_t ssrc = 0;
    uint32_t sessionId = 0;
};

// The next o= session id: a process-wide counter (10 to 429494, wrapping to 10) followed by
// four digits 0 to 8 drawn at random, read as one number.
uint32_t NextOfferSessionIdWebRTC();
// Test hook: the counter as the next draw finds it.
void SetOfferSessionCounterWebRTC(uint32_t value);

// The offer text, every line ended by CR LF; false when the codec cannot print it.
bool BuildOfferTextWebRTC(const COfferParamsWebRTC& params, std::string& offer);

struct CAnswerWebRTC {
    int32_t codec = kAudioCodePCMU;
    int32_t payloadType = 0;
    std::string bundleMid;
    std::string ufrag;
    std::string password;
    std::string fingerprintHash;
    std::string fingerprintDigest;
    // UDP candidates with a dotted IPv4 address and a port 1 to 65535, in answer order.
    std::vector<std::string> candidateAddresses;
    std::vector<std::string> candidatePorts;
};

enum class AnswerResultWebRTC {
    Accepted,
    Unparsable,     // too long, or the SDP codec refused it
    NoAudio,        // no audio m-line
    NoCredentials,  // no non-empty ice-ufrag and ice-pwd pair on the audio m-line
    NoCandidate,    // no usable UDP candidate on the audio m-line
    NoFingerprint,  // no fingerprint, or one whose function or digest cannot be read
};

// Reads an answer; `out` is filled only when the result is Accepted.
AnswerResultWebRTC ParseAnswerWebRTC(const char* text, CAnswerWebRTC& out);

// The payload type the local pipe uses for a codec code: 8, 0 or 107.
int32_t PipePayloadTypeWebRTC(int32_t codec);

}  // namespace KezWebRTC
