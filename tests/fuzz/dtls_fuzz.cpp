// Hostile SDP fingerprints and hostile datagrams during a DTLS handshake. The input is
// split at newlines: the first line is "<hash> <digest>", each further line a datagram.

#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"
#include "webrtc/dtls_fingerprint.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Runs one fresh DTLS endpoint per input. The first line goes to the fingerprint parser alone and
// then to the endpoint as the remote fingerprint, before the handshake starts; every later line is
// both fed and read as a record. The callbacks are empty because no result is checked, so only a
// crash or sanitizer report counts.
class CSinkDTLS : public KezWebDTLS::CKezLibDTLS {
  protected:
    void OnCompletedDTLS(const uint8_t*, int) override {}
    void OnFailedDTLS(const char*) override {}
    void OnClientRecordDTLS(const uint8_t*, int) override {}
    void OnServerRecordDTLS(const uint8_t*, int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, so the contexts exist before any endpoint
    // does.
    KezWebDTLS::CreateThreadContextsDTLS();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t end = input.find('\n');
    // Without a newline, end is npos: the whole input is the fingerprint line and the loop never
    // runs.
    const std::string first = input.substr(0, end);
    const std::size_t space = first.find(' ');
    const std::string hash = first.substr(0, space);
    const std::string digest = space == std::string::npos ? "" : first.substr(space + 1);
    KezWebDTLS::CFingerprintDTLS parsed;
    KezWebDTLS::ParseFingerprintDTLS(hash.c_str(), digest.c_str(), parsed);

    CSinkDTLS endpoint;
    endpoint.SetRemoteFingerprintDTLS(hash.c_str(), digest.c_str());
    endpoint.StartHandshakeDTLS();
    while (end != std::string::npos) {
        // For "h d\n", end is 3 and start is 4, the input's size; substr allows that and yields
        // one empty datagram.
        const std::size_t start = end + 1;
        end = input.find('\n', start);
        const std::string datagram =
            input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        endpoint.FeedDTLS(reinterpret_cast<const uint8_t*>(datagram.data()),
                          static_cast<int>(datagram.size()));
        uint8_t out[256];
        endpoint.ReadDTLS(reinterpret_cast<const uint8_t*>(datagram.data()),
                          static_cast<int>(datagram.size()), out, sizeof out);
    }
    endpoint.GetTimeoutDTLS();
    return 0;
}
