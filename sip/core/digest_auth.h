#pragma once
// Digest authentication with MD5, both ways: checking the credentials of requests we
// challenged (our challenges offer no qop, so the plain form without nonce count and
// cnonce applies) and answering the 401 and 407 challenges of upstream servers and peers
// (with qop "auth" whenever the challenge offers it).
//
// Responses are 32 lower-case hexadecimal characters; the server-side check compares
// them exactly, so an upper-case response does not pass.

#include <cstddef>
#include <cstdint>

#include "runtime/kez_string.h"

class CMsgSIP;

// MD5 as RFC 1321 gives it: state A, B, C, D, the length in bits as two 32-bit words and
// a 64-byte block; Final pads, writes the 16-byte digest and zeroes the context.
class CMD5Digest {
  public:
    CMD5Digest() { Init(); }
    void Init();
    void Update(const void* data, std::size_t length);
    void Final(uint8_t digest[16]);

    // The digest of `text` as 32 lower-case hexadecimal characters.
    static void HexOf(const char* text, std::size_t length, CSysStringA& out);

  private:
    void Transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint32_t count_[2];  // bits, low word first
    uint8_t buffer_[64];
};

// The response to a challenge. With a nonce count of -1 (or an empty qop) nc and cnonce
// stay empty and the response is MD5(HA1:nonce:HA2); otherwise the count goes up by one,
// nc is it as 8 lower-case hexadecimal digits, cnonce a fresh random text, and the
// response MD5(HA1:nonce:nc:cnonce:qop:HA2).
CSysStringA ComputeDigestResponseSIP(const char* user, const char* password, const char* method,
                                     const char* uri, const char* realm, const char* nonce,
                                     int64_t& nonceCount, const char* qop, CSysStringA& nc,
                                     CSysStringA& cnonce);

// Base of every object that answers challenges; its owner resets the count when a
// transaction succeeds or fails for good.
class CDigestAuth {
  public:
    virtual ~CDigestAuth() = default;

    CSysStringA ComputeResponse(const char* user, const char* password, const char* method, const char* uri,
                                const char* realm, const char* nonce, const char* qop, CSysStringA& nc,
                                CSysStringA& cnonce);
    // The credentials answering a received 401 (Authorization) or 407
    // (Proxy-Authorization) for `method` toward `target` (a name-addr or URI whose host
    // forms the digest uri). False without a challenge or a host.
    bool BuildCredentials(const CMsgSIP& response, const char* method, const char* login,
                          const char* password, const char* target, CSysStringA& authorization,
                          CSysStringA& proxyAuthorization);
    void ResetNonceCount() { nonceCount_ = 0; }
    uint32_t NonceCount() const { return nonceCount_; }

  private:
    uint32_t nonceCount_ = 0;
};

// Which challenges of one transaction are answered: the first, and one more when the
// next only says that our nonce went stale (the server wants the same credentials on a
// fresh nonce). Any other challenge after credentials means they are wrong, and so does a
// third one: a server that keeps calling every nonce stale cannot make us loop.
class CChallengeBudgetSIP {
  public:
    // Whether a challenge may be answered; an answered one is counted.
    bool Take(bool stale) {
        if (answered_ == 0) {
            answered_ = 1;
            return true;
        }
        if (!stale || answered_ > 1) return false;
        answered_ = 2;
        return true;
    }
    // A new transaction starts with the whole budget.
    void Reset() { answered_ = 0; }
    int32_t Answered() const { return answered_; }

  private:
    int32_t answered_ = 0;
};

// The response a challenged request must carry (the plain form, no qop).
CSysStringA VerifyDigestSIP(const char* user, const char* password, const char* method, const char* uri,
                            const char* realm, const char* nonce);

// Gives the message layer's CalcDigestResponseSIP and CalcDigestResponseQopSIP their
// computation (the server object does this when it is built; idempotent).
void InstallDigestSIP();
