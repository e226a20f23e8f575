// Hostile SDP answers from the service: what is taken from them must be usable.

#include "webrtc/dtls_fingerprint.h"
#include "webrtc/offer_answer.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KezWebRTC::CAnswerWebRTC answer;
    // Refusing an answer is a valid outcome for hostile text; the conditions below bind accepted
    // answers only.
    if (KezWebRTC::ParseAnswerWebRTC(text.c_str(), answer) != KezWebRTC::AnswerResultWebRTC::Accepted)
        return 0;
    if (answer.ufrag.empty() || answer.password.empty() || answer.candidateAddresses.empty()) std::abort();
    // The lists are parallel: the port of a candidate sits at the index of its address.
    if (answer.candidateAddresses.size() != answer.candidatePorts.size()) std::abort();
    for (const std::string& a : answer.candidateAddresses) {
        in_addr address;
        // AF_INET takes dotted IPv4 only, so a host name or an IPv6 address in an accepted answer
        // aborts.
        if (inet_pton(AF_INET, a.c_str(), &address) != 1) std::abort();
    }
    for (const std::string& p : answer.candidatePorts) {
        // Text without leading digits gives 0 and falls below the range.
        const long port = std::strtol(p.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) std::abort();
    }
    // With the marker bit set, 64 to 95 become 192 to 223 in the second byte, where RTCP packet
    // types lie on a shared port.
    if (answer.payloadType < 0 || answer.payloadType > 127 ||
        (answer.payloadType >= 64 && answer.payloadType <= 95))
        std::abort();
    KezWebDTLS::CFingerprintDTLS fingerprint;
    if (!KezWebDTLS::ParseFingerprintDTLS(answer.fingerprintHash.c_str(), answer.fingerprintDigest.c_str(),
                                          fingerprint))
        std::abort();
    return 0;
}
