// Hostile inline keys and datagrams through both SRTP sides: the text before the first
// newline is a key (SDES text on the SIP side, key material on the WebRTC side), the
// rest is a received datagram.

#include "media/sdes_key.h"
#include "media/srtp_sip.h"
#include "media/srtp_webrtc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

class CSinkSRTP : public KezWebSRTP::CKezLibSRTP {
  protected:
    void OnDecodedSRTP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTP() override {}
    void OnDecodedSRTCP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTCP() override {}
    void OnEncodedRTP(const uint8_t*, int) override {}
    void OnEncodeFailedRTP() override {}
    void OnEncodedRTCP(const uint8_t*, int) override {}
    void OnEncodeFailedRTCP() override {}
};

}  // namespace

// Held for the whole run, as the media engine does, so that sessions do not init and
// shut the library down (with its self-tests) on every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CKezLibSRTP::StartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t keyLength = nl ? static_cast<size_t>(nl - data) : size;
    const std::string key(reinterpret_cast<const char*>(data), keyLength);
    const uint8_t* packet = nl ? nl + 1 : data + size;
    const int packetLength = static_cast<int>(size - (packet - data));

    uint8_t decoded[64];
    DecodeKeyBase64(key.c_str(), decoded, sizeof decoded);

    CKezLibSRTP call;
    call.ReplaceKeys(key.c_str(), key.c_str());
    const uint8_t* out = nullptr;
    int n = 0;
    call.Unprotect(packet, packetLength, out, n);
    call.Unprotect(packet, packetLength, out, n);
    call.Protect(packet, packetLength, out, n);

    CSinkSRTP peer;
    peer.SetKeys(reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()));
    peer.UnprotectRtp(packet, packetLength);
    peer.UnprotectRtcp(packet, packetLength);
    peer.ProtectRtp(packet, packetLength);
    return 0;
}
