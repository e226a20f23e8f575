#include "webrtc/dtls.h"

#include "webrtc/dtls_internal.h"

#include "runtime/thread_timer.h"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace KezWebDTLS {
namespace {

constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr int kRecordHeaderBytes = 13;

// RFC 7983: DTLS records start with a content type of 20 to 63.
bool IsDtlsRecord(const uint8_t* data, int length) {
    return data && length > 0 && data[0] >= 20 && data[0] <= 63;
}

std::string TakeErrorText(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// The client part of the endpoint. No peer takes the server role, so there is no
// server part.
class CClientDTLS {
  protected:
    bool m_bDone = false;
    SSL* m_pSSL = nullptr;
    BIO* m_pReadBuffer = nullptr;   // received datagrams are written here
    BIO* m_pWriteBuffer = nullptr;  // OpenSSL writes its records here
    // Changes whenever the connection is freed, so a walk over records can tell that
    // a callback reset the endpoint under it.
    uint64_t m_nGeneration = 0;
};

class CMainDTLS;

// Resends a lost flight on the media thread's own timer. Off a dispatcher thread the
// timer cannot be armed and the owner drives GetTimeout / HandleTimeout itself.
class CRetransmitTimerDTLS : public KezSystemWebRTC::CKezThreadTimerNodeUI {
  public:
    explicit CRetransmitTimerDTLS(CMainDTLS& endpoint) : m_endpoint(endpoint) {}
    void OnTimer() override;

  private:
    CMainDTLS& m_endpoint;
};

class CMainDTLS : public CClientDTLS {
  public:
    explicit CMainDTLS(CKezLibDTLS& owner) : m_owner(owner), m_timer(*this) {}
    ~CMainDTLS() { Free(); }

    void SetRemoteFingerprint(const char* hashName, const char* digestText) {
        ParseFingerprintDTLS(hashName, digestText, m_remote);
    }

    void Start() {
        Free();
        SSL_CTX* ctx = GetClientContextDTLS();
        if (!ctx) {
            // Without a context no handshake can ever start; say so rather than wait.
            m_owner.OnFailedDTLS("DTLS context missing on this thread");
            return;
        }
        BIO* readBuffer = BIO_new(BIO_s_mem());
        BIO* writeBuffer = BIO_new(BIO_s_mem());
        SSL* ssl = readBuffer && writeBuffer ? SSL_new(ctx) : nullptr;
        if (!ssl) {
            BIO_free(readBuffer);
            BIO_free(writeBuffer);
            m_owner.OnFailedDTLS("DTLS connection could not be made");
            return;
        }
        // An empty read buffer means "wait for the next datagram", not end of file.
        BIO_set_mem_eof_return(readBuffer, -1);
        SSL_set_bio(ssl, readBuffer, writeBuffer);
        SSL_set_app_data(ssl, this);
        SSL_set_mtu(ssl, kMtuDTLS);
        SSL_set_connect_state(ssl);
        m_pSSL = ssl;
        m_pReadBuffer = readBuffer;
        m_pWriteBuffer = writeBuffer;
        Step();
        ArmTimer();
    }

    void Feed(const uint8_t* data, int length) {
        if (m_bDone || !m_pSSL || !IsDtlsRecord(data, length)) return;
        if (BIO_write(m_pReadBuffer, data, length) != length) return;
        Step();
        ArmTimer();
    }

    int64_t GetTimeout() const {
        if (m_bDone || !m_pSSL) return -1;
        timeval tv = {};
        if (DTLSv1_get_timeout(m_pSSL, &tv) != 1) return -1;
        return static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    }

    void HandleTimeout() {
        if (m_bDone || !m_pSSL) {
            m_timer.StopTimer();
            return;
        }
        ERR_clear_error();
        if (DTLSv1_handle_timeout(m_pSSL) < 0) {
            Fail(TakeErrorText("DTLS handshake timed out"));
            return;
        }
        Flush();
        ArmTimer();
    }

    // Follows OpenSSL's retransmission deadline with the thread timer.
    void ArmTimer() {
        const int64_t due = GetTimeout();
        if (due < 0) {
            m_timer.StopTimer();
            return;
        }
        m_timer.StartTimer(static_cast<uint32_t>(std::max<int64_t>(1, due)));
    }

    bool Write(const uint8_t* data, int length) {
        if (!m_bDone || !m_pSSL || !data || length <= 0) return false;
        ERR_clear_error();
        const int n = SSL_write(m_pSSL, data, length);
        Flush();
        ERR_clear_error();
        return n == length;
    }

    int Read(const uint8_t* data, int length, uint8_t* out, int capacity) {
        if (!m_bDone || !m_pSSL || !out || capacity <= 0) return -1;
        if (data) {
            if (!IsDtlsRecord(data, length)) return 0;
            if (BIO_write(m_pReadBuffer, data, length) != length) return 0;
        }
        ERR_clear_error();
        const uint64_t generation = m_nGeneration;
        const int n = SSL_read(m_pSSL, out, capacity);
        const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_pSSL, n);
        // Reading can answer too (a retransmitted flight of the peer, an alert).
        Flush();
        ERR_clear_error();
        if (generation != m_nGeneration) return -1;
        if (n > 0) return n;
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }

    void Free() {
        if (m_pSSL) SSL_free(m_pSSL);  // frees both buffers
        m_pSSL = nullptr;
        m_pReadBuffer = nullptr;
        m_pWriteBuffer = nullptr;
        m_bDone = false;
        m_bLeafMatched = false;
        ++m_nGeneration;
        m_timer.StopTimer();
    }

    bool IsDone() const { return m_bDone; }
    bool HasConnection() const { return m_pSSL != nullptr; }

    // Peer-certificate check during the handshake: the leaf certificate must match
    // the SDP fingerprint, or the handshake ends with an alert and no keys.
    int VerifyPeer(X509_STORE_CTX* store) {
        if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;  // only the leaf is pinned
        m_bLeafMatched = MatchesFingerprintDTLS(X509_STORE_CTX_get_current_cert(store), m_remote);
        if (!m_bLeafMatched) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return m_bLeafMatched ? 1 : 0;
    }

  private:
    void Step() {
        ERR_clear_error();
        const uint64_t generation = m_nGeneration;
        const int result = SSL_do_handshake(m_pSSL);
        const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(m_pSSL, result);
        Flush();
        if (generation != m_nGeneration) return;
        if (result > 0) {
            Complete();
            return;
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        Fail(TakeErrorText("DTLS handshake failed"));
    }

    void Complete() {
        X509* peer = SSL_get1_peer_certificate(m_pSSL);
        const bool matched = m_bLeafMatched && MatchesFingerprintDTLS(peer, m_remote);
        X509_free(peer);
        if (!matched) {
            Fail("DTLS peer certificate does not match the fingerprint");
            return;
        }
        const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(m_pSSL);
        if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
            Fail("DTLS peer did not agree to SRTP_AES128_CM_SHA1_80");
            return;
        }
        uint8_t keys[kKeyMaterialDTLS];
        if (SSL_export_keying_material(m_pSSL, keys, sizeof keys, kExporterLabel, sizeof kExporterLabel - 1,
                                       nullptr, 0, 0) != 1) {
            Fail(TakeErrorText("DTLS key export failed"));
            return;
        }
        m_bDone = true;
        m_owner.OnCompletedDTLS(keys, sizeof keys);
        OPENSSL_cleanse(keys, sizeof keys);
    }

    void Fail(const std::string& reason) {
        ERR_clear_error();
        Free();
        m_owner.OnFailedDTLS(reason.c_str());
    }

    // Every record OpenSSL wrote goes out as a datagram of its own.
    void Flush() {
        const uint64_t generation = m_nGeneration;
        while (generation == m_nGeneration && m_pWriteBuffer) {
            const std::size_t pending = BIO_ctrl_pending(m_pWriteBuffer);
            if (pending == 0) return;
            // A local buffer: a callback may write again and flush in turn.
            std::vector<uint8_t> bytes(pending);
            const int n = BIO_read(m_pWriteBuffer, bytes.data(), static_cast<int>(pending));
            if (n <= 0) return;
            std::size_t at = 0;
            const std::size_t end = static_cast<std::size_t>(n);
            while (end - at >= kRecordHeaderBytes) {
                const std::size_t record =
                    kRecordHeaderBytes + (std::size_t{bytes[at + 11]} << 8 | bytes[at + 12]);
                if (record > end - at) break;  // OpenSSL writes whole records; never sent cut
                m_owner.OnClientRecordDTLS(bytes.data() + at, static_cast<int>(record));
                if (generation != m_nGeneration) return;
                at += record;
            }
        }
    }

    CKezLibDTLS& m_owner;
    CFingerprintDTLS m_remote;
    bool m_bLeafMatched = false;
    CRetransmitTimerDTLS m_timer;
};

void CRetransmitTimerDTLS::OnTimer() {
    // HandleTimeout re-arms for the next deadline, or stops the timer.
    m_endpoint.HandleTimeout();
}

int VerifyPeerCallbackDTLS(int /*preverifyOk*/, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    CMainDTLS* endpoint = ssl ? static_cast<CMainDTLS*>(SSL_get_app_data(ssl)) : nullptr;
    return endpoint ? endpoint->VerifyPeer(store) : 0;
}

CKezLibDTLS::CKezLibDTLS() : m_pMain(std::make_unique<CMainDTLS>(*this)) {}

CKezLibDTLS::~CKezLibDTLS() = default;

void CKezLibDTLS::SetRemoteFingerprintDTLS(const char* hashName, const char* digestText) {
    m_pMain->SetRemoteFingerprint(hashName, digestText);
}

void CKezLibDTLS::StartHandshakeDTLS() {
    m_pMain->Start();
}

void CKezLibDTLS::FeedDTLS(const uint8_t* data, int length) {
    m_pMain->Feed(data, length);
}

int64_t CKezLibDTLS::GetTimeoutDTLS() const {
    return m_pMain->GetTimeout();
}

void CKezLibDTLS::HandleTimeoutDTLS() {
    m_pMain->HandleTimeout();
}

bool CKezLibDTLS::WriteDTLS(const uint8_t* data, int length) {
    return m_pMain->Write(data, length);
}

int CKezLibDTLS::ReadDTLS(const uint8_t* data, int length, uint8_t* out, int capacity) {
    return m_pMain->Read(data, length, out, capacity);
}

void CKezLibDTLS::ResetDTLS() {
    m_pMain->Free();
}

bool CKezLibDTLS::IsHandshakeDoneDTLS() const {
    return m_pMain->IsDone();
}

bool CKezLibDTLS::HasConnectionDTLS() const {
    return m_pMain->HasConnection();
}

}  // namespace KezWebDTLS
