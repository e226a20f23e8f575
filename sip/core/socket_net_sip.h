#pragma once
// The socket adapter of the SIP core: the runtime's SIP socket facade and the SIP route
// table, with one cache per transport of the address and port advertised toward each
// destination host. It turns the facade's data events into received texts for the
// transport (texts of 8 bytes or fewer, keep-alives among them, never reach the parser),
// sends built texts, and makes the diagnostic copies of texts sent and received, with
// every SDES key masked.
//
// Everything here runs on the thread that owns the facade, the SIP server thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/sip_socket.h"
#include "sip/core/sip_routes.h"
#include "sip/message/addr_sip.h"

// One unit of work in flight between the server thread and a transport thread, given
// back when the work is done or dropped, whichever thread that happens on.
class CFlightCreditSIP {
  public:
    CFlightCreditSIP() = default;
    explicit CFlightCreditSIP(std::atomic<uint32_t>* count) : count_(count) {}
    CFlightCreditSIP(CFlightCreditSIP&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    CFlightCreditSIP& operator=(CFlightCreditSIP&& other) noexcept {
        if (this != &other) {
            Release();
            count_ = other.count_;
            other.count_ = nullptr;
        }
        return *this;
    }
    CFlightCreditSIP(const CFlightCreditSIP&) = delete;
    CFlightCreditSIP& operator=(const CFlightCreditSIP&) = delete;
    ~CFlightCreditSIP() { Release(); }

    bool Empty() const { return !count_; }
    void Release() {
        if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
        count_ = nullptr;
    }

  private:
    std::atomic<uint32_t>* count_ = nullptr;
};

// One received text on its way to the parser: a copy of the bytes with a zero byte after
// them (the length bounds the text; it may hold zero bytes of its own) and the sender.
struct CReceivedTextSIP {
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    int transport = 0;
    CSocketPeerHandle peer;
    CFlightCreditSIP credit;
};

class CKezSocketNetSIP : public CKezSocketLibSIP, public CNetworkRouteSIP {
  public:
    static constexpr int kMaxIgnoredLength = 8;
    static constexpr int kDirectionSent = 0;
    static constexpr int kDirectionReceived = 1;

    CKezSocketNetSIP() = default;
    ~CKezSocketNetSIP() override = default;

    // The two process-wide diagnostic switches (written by the server thread, read by any).
    static void SetDiagnostics(bool received, bool sent);
    static bool IsTracingReceived() { return traceReceived_.load(std::memory_order_relaxed); }
    static bool IsTracingSent() { return traceSent_.load(std::memory_order_relaxed); }

    // CR LF CR LF to a TCP or TLS peer; nothing for UDP.
    void SendKeepAlive(const CSocketPeerHandle& peer);
    // The address and port advertised toward `host`: the transport's cache, else the
    // local address toward the peer (or the transport's own), passed through the route
    // table and cached under the host.
    void ResolveLocalAddress(int transport, const char* host, const CSocketPeerHandle& peer,
                             CSysStringA& address, int& port);
    // Mode 1: over the socket of the peer; mode 0: to (transport, host, port) when the
    // host is not empty; any other mode sends nothing. A sent text is traced.
    void SendTextSIP(int mode, int transport, const char* host, int port, const CSocketPeerHandle& peer,
                     const std::string& text);
    // The diagnostic copy of a text, when the direction's switch is on.
    void TraceMsgSIP(int direction, const char* text, const char* address, int port);
    void TraceMsgSIP(int direction, const char* text, const CSocketPeerHandle& peer);
    void ClearAddressCache(int transport);

  protected:
    // The credit of one more received text, or an empty one when the text must be dropped.
    virtual CFlightCreditSIP ReserveReceived() = 0;
    // Hands a received text to the parser; false when it could not (it is then lost).
    virtual bool PostReceived(std::unique_ptr<CReceivedTextSIP> text) = 0;
    virtual void OnPeerClosedSIP(const CSocketPeerHandle& peer) = 0;
    // Direction 1 received, 0 sent; the text's keys are masked already.
    virtual void OnTraceSIP(int direction, const char* text, const char* address, int port) = 0;

  private:
    void OnSocketClosed(int transport, const CSocketPeerHandle& handle) override;
    void OnSocketData(int transport, const char* data, int length, const CSocketPeerHandle& handle) override;
    CTextMapSIP* CacheOf(int transport);

    static std::atomic<bool> traceReceived_;
    static std::atomic<bool> traceSent_;
    CTextMapSIP caches_[3];
};
