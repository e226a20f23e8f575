/*
 * Turns DTLS key material into an inbound and an outbound session and reports packet results
 * through virtual slots. SetKeys splits the material and hands it to CMainSRTP, whose two bases
 * each choose one of the two keys. A packet goes through CMainSRTP to the base for its direction,
 * and the result comes back within the same call, by way of OnSlot0 to OnSlot5, to the owner's
 * handlers. Keys have to be set before packets, which otherwise end in the failure slots.
 */
#include "media/srtp_webrtc.h"

#include "media/sdes_key.h"
#include "media/srtp_session.h"

#include <string.h>

#include <cstring>
#include <string>

namespace KezWebSRTP {

using KezMediaSRTP::CSessionSRTP;
using KezMediaSRTP::DirectionSRTP;
using KezMediaSRTP::kMasterKeyBytes;
using KezMediaSRTP::kMasterKeySaltBytes;
using KezMediaSRTP::kMasterSaltBytes;

using MasterKey = uint8_t[kMasterKeySaltBytes];

// What both sides hold: the two master keys, the role that picks one of them, and the
// libsrtp session with its buffer.
class CSideSRTP {
  public:
    explicit CSideSRTP(DirectionSRTP direction) : m_session(direction) {}

    // The session wipes its own copy of the key; the two master keys held here are separate copies
    // and need their own wipe.
    void Destroy() {
        m_session.Reset();
        explicit_bzero(m_clientKey, sizeof m_clientKey);
        explicit_bzero(m_serverKey, sizeof m_serverKey);
        m_bKeysSet = false;
        m_nRole = 0;
    }

  protected:
    // sendsWithClientKey is true on the protect side and false on the unprotect side. With role 0
    // the first compares true == true and picks the client key, the second true == false and picks
    // the server key. Storing an unchanged key again leaves the live session in place.
    void StoreKeys(const MasterKey& client, const MasterKey& server, bool sendsWithClientKey) {
        std::memcpy(m_clientKey, client, sizeof m_clientKey);
        std::memcpy(m_serverKey, server, sizeof m_serverKey);
        m_bKeysSet = true;
        m_nRole = 0;
        // As the DTLS client (role 0) we send with the client key and receive with the
        // server key; the server role would swap them.
        const bool useClient = (m_nRole == 0) == sendsWithClientKey;
        m_session.SetKey(useClient ? m_clientKey : m_serverKey);
    }

    MasterKey m_clientKey = {};
    MasterKey m_serverKey = {};
    bool m_bKeysSet = false;
    uint8_t m_nRole = 0;
    CSessionSRTP m_session;
};

// The unprotect side (slots 0 to 3).
class CSrtpToRtp : public CSideSRTP {
  public:
    CSrtpToRtp() : CSideSRTP(DirectionSRTP::Inbound) {}
    virtual ~CSrtpToRtp() = default;

    void SetKeys(const MasterKey& client, const MasterKey& server) { StoreKeys(client, server, false); }

    // A missing key and a refused packet end in the same slot. RTP and RTCP share one session and
    // one buffer, so the next packet of either kind overwrites the output.
    void UnprotectRtp(const uint8_t* data, int length) {
        const uint8_t* out = nullptr;
        int outLength = 0;
        if (m_bKeysSet && m_session.UnprotectRtp(data, length, out, outLength))
            OnSlot0(out, outLength);
        else
            OnSlot1();
    }

    void UnprotectRtcp(const uint8_t* data, int length) {
        const uint8_t* out = nullptr;
        int outLength = 0;
        if (m_bKeysSet && m_session.UnprotectRtcp(data, length, out, outLength))
            OnSlot2(out, outLength);
        else
            OnSlot3();
    }

  protected:
    virtual void OnSlot0(const uint8_t* data, int length) = 0;
    virtual void OnSlot1() = 0;
    virtual void OnSlot2(const uint8_t* data, int length) = 0;
    virtual void OnSlot3() = 0;
};

// The protect side (slots 4 to 7).
class CRtpToSrtp : public CSideSRTP {
  public:
    CRtpToSrtp() : CSideSRTP(DirectionSRTP::Outbound) {}
    virtual ~CRtpToSrtp() = default;

    void SetKeys(const MasterKey& client, const MasterKey& server) { StoreKeys(client, server, true); }

    void ProtectRtp(const uint8_t* data, int length) {
        const uint8_t* out = nullptr;
        int outLength = 0;
        if (m_bKeysSet && m_session.ProtectRtp(data, length, out, outLength))
            OnSlot4(out, outLength);
        else
            OnSlot5();
    }

  protected:
    virtual void OnSlot4(const uint8_t* data, int length) = 0;
    virtual void OnSlot5() = 0;
};

// Both bases derive from CSideSRTP without virtual inheritance, so this object holds two complete
// sides, each with its own keys and session. SetKeys and Destroy are redefined because the
// inherited names would be ambiguous, and they have to reach both sides.
class CMainSRTP : public CSrtpToRtp, public CRtpToSrtp {
  public:
    explicit CMainSRTP(CKezLibSRTP& owner) : m_owner(owner) {}

    void SetKeys(const MasterKey& client, const MasterKey& server) {
        CSrtpToRtp::SetKeys(client, server);
        CRtpToSrtp::SetKeys(client, server);
    }

    void Destroy() {
        CSrtpToRtp::Destroy();
        CRtpToSrtp::Destroy();
    }

  protected:
    void OnSlot0(const uint8_t* data, int length) override { m_owner.OnDecodedSRTP(data, length); }
    void OnSlot1() override { m_owner.OnDecodeFailedSRTP(); }
    void OnSlot2(const uint8_t* data, int length) override { m_owner.OnDecodedSRTCP(data, length); }
    void OnSlot3() override { m_owner.OnDecodeFailedSRTCP(); }
    void OnSlot4(const uint8_t* data, int length) override { m_owner.OnEncodedRTP(data, length); }
    void OnSlot5() override { m_owner.OnEncodeFailedRTP(); }

  private:
    CKezLibSRTP& m_owner;
};

// Only a reference to the unfinished object is stored here. No slot may be called during
// construction, when the handlers are still pure virtual.
CKezLibSRTP::CKezLibSRTP() : m_pMain(std::make_unique<CMainSRTP>(*this)) {}

// Defined here because unique_ptr needs the complete CMainSRTP to delete it, and the header only
// declares it.
CKezLibSRTP::~CKezLibSRTP() = default;

void CKezLibSRTP::SetKeys(const uint8_t* material, int length) {
    MasterKey client = {};
    MasterKey server = {};
    // Bytes beyond 60 are ignored. The keys start at 0 and 16, the salts at 32 and 46; each
    // 16-byte key is joined with its 14-byte salt into one 30-byte master key.
    if (material && length >= kKeyMaterialBytes) {
        // RFC 5764 order: client key, server key, client salt, server salt.
        std::memcpy(client, material, kMasterKeyBytes);
        std::memcpy(server, material + kMasterKeyBytes, kMasterKeyBytes);
        std::memcpy(client + kMasterKeyBytes, material + 2 * kMasterKeyBytes, kMasterSaltBytes);
        std::memcpy(server + kMasterKeyBytes, material + 2 * kMasterKeyBytes + kMasterSaltBytes,
                    kMasterSaltBytes);
    } else if (material && length >= 1) {
        // The material carries its own length and need not end in a zero byte, so a string
        // supplies the terminator for the decoder.
        const std::string text(reinterpret_cast<const char*>(material), static_cast<std::size_t>(length));
        uint8_t decoded[kKeyMaterialBytes];
        const bool full = DecodeKeyBase64(text.c_str(), decoded, sizeof decoded) >= kMasterKeySaltBytes;
        if (full) {
            std::memcpy(client, decoded, sizeof client);
            std::memcpy(server, decoded, sizeof server);
        }
        explicit_bzero(decoded, sizeof decoded);
        if (!full) {
            // A refused key also drops the sessions of the previous one, so packets fail until a
            // good key arrives.
            m_pMain->Destroy();
            OnDecodeFailedSRTP();
            return;
        }
    } else {
        m_pMain->Destroy();
        OnDecodeFailedSRTP();
        return;
    }
    m_pMain->SetKeys(client, server);
    // Key bytes are not left behind on the stack.
    explicit_bzero(client, sizeof client);
    explicit_bzero(server, sizeof server);
}

void CKezLibSRTP::ProtectRtp(const uint8_t* data, int length) {
    m_pMain->ProtectRtp(data, length);
}

void CKezLibSRTP::UnprotectRtp(const uint8_t* data, int length) {
    m_pMain->UnprotectRtp(data, length);
}

void CKezLibSRTP::UnprotectRtcp(const uint8_t* data, int length) {
    m_pMain->UnprotectRtcp(data, length);
}

void CKezLibSRTP::Destroy() {
    m_pMain->Destroy();
}

}  // namespace KezWebSRTP
