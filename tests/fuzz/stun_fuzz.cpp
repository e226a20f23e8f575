// Hostile STUN messages: the decoder with its integrity and fingerprint checks, and the
// checks component in each of its states (stopped, probing, selected). The first byte picks
// the state and the source; the rest is the datagram.

#include "webrtc/stun_checks.h"
#include "webrtc/stun_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class CChecks : public KezWebSTUN::CKezLibSTUN {
  public:
    KezWebSTUN::CMessageSTUN lastRequest;
    uint8_t request[KezWebSTUN::kMaxBuiltSTUN];
    int requestLength = 0;

  protected:
    void OnSendRequestSelectedSTUN(const uint8_t* d, int n, uint32_t, int) override { Keep(d, n); }
    void OnSendRequestCandidateSTUN(const uint8_t* d, int n, const char*, int) override { Keep(d, n); }
    void OnSendResponseSTUN(const uint8_t* d, int n, uint32_t, int) override {
        // What we send must always read back.
        KezWebSTUN::CMessageSTUN m;
        if (!KezWebSTUN::ParseMessageSTUN(d, n, m)) std::abort();
    }
    void OnCompletedSTUN(uint32_t, int) override {}
    void OnFailedSTUN(const char*) override {}

  private:
    void Keep(const uint8_t* d, int n) {
        if (n > static_cast<int>(sizeof request)) std::abort();
        std::memcpy(request, d, static_cast<std::size_t>(n));
        requestLength = n;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* message = data + 1;
    const int length = static_cast<int>(size - 1);

    KezWebSTUN::CMessageSTUN m;
    if (KezWebSTUN::ParseMessageSTUN(message, length, m)) {
        KezWebSTUN::VerifyIntegritySTUN(message, length, m, "service-password-22chars", 24);
        KezWebSTUN::VerifyFingerprintSTUN(message, length, m);
        if (!KezWebSTUN::IsFramedSTUN(message, length)) std::abort();
    }

    CChecks checks;
    checks.SetLocalCredentialsSTUN("cdef0123", "local-password-local-password-32");
    if (mode & 1)
        checks.StartChecksSTUN("srvu", "service-password-22chars", {"127.0.0.1", "bad"}, {"4000", "x"});
    if ((mode & 2) && checks.requestLength > 0) {
        // Select 127.0.0.1:4000 with a real answer to our request first.
        KezWebSTUN::CMessageSTUN ours;
        if (!KezWebSTUN::ParseMessageSTUN(checks.request, checks.requestLength, ours)) std::abort();
        uint8_t success[KezWebSTUN::kMaxBuiltSTUN];
        const int n = KezWebSTUN::BuildSuccessSTUN(success, ours.transaction, 0x0100007F, 4000,
                                                   "service-password-22chars");
        checks.OnMessageSTUN(success, n, 0x0100007F, 4000);
        if (checks.GetSelectedPortSTUN() != 4000) std::abort();
    }
    checks.OnMessageSTUN(message, length, (mode & 4) ? 0x0200007F : 0x0100007F, (mode & 8) ? 4001 : 4000);
    checks.SendRoundSTUN();
    return 0;
}
