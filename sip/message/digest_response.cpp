// The digest helpers of the message layer; the computation itself belongs to the SIP
// core, which hands it over when it starts.

#include <atomic>

#include "sip/message/sip_core_services.h"
#include "sip/message/sip_headers.h"

namespace {

std::atomic<DigestResponseFnSIP> g_digest{nullptr};

}  // namespace

// The release store pairs with the acquire loads below: a thread that sees the function also sees
// everything written before it was handed over.
void SetDigestResponseSIP(DigestResponseFnSIP compute) {
    g_digest.store(compute, std::memory_order_release);
}

bool CalcDigestResponseSIP(CSysStringA& response, const char* username, const char* password,
                           const char* method, const char* uri, const char* realm, const char* nonce) {
    response.Empty();
    DigestResponseFnSIP compute = g_digest.load(std::memory_order_acquire);
    if (!compute) return false;
    // This variant passes a count of -1 and an empty qop; whatever the computation leaves in the
    // local count, nc and cnonce is dropped.
    int64_t none = -1;
    CSysStringA nc, cnonce;
    response = compute(username, password, method, uri, realm, nonce, none, "", nc, cnonce);
    return !response.IsEmpty();
}

bool CalcDigestResponseQopSIP(CSysStringA& response, const char* username, const char* password,
                              const char* method, const char* uri, const char* realm, const char* nonce,
                              uint32_t& nonceCount, const char* qop, CSysStringA& cnonce, CSysStringA& nc) {
    response.Empty();
    // A cnonce or nc passed in by the caller is discarded here, even when the call then fails.
    cnonce.Empty();
    nc.Empty();
    DigestResponseFnSIP compute = g_digest.load(std::memory_order_acquire);
    if (!compute) return false;
    CSysStringA bare;
    if (!UriFromAddrSIP(uri, bare)) return false;
    // The count is widened to 64 bits for the call and narrowed back afterwards, so the caller's
    // variable carries it to the next request.
    int64_t count = nonceCount;
    response = compute(username, password, method, bare.GetText(), realm, nonce, count, qop, nc, cnonce);
    nonceCount = static_cast<uint32_t>(count);
    return !response.IsEmpty();
}
