#pragma once
// The SIP transport of the core. Received texts are parsed on the receive thread
// "xKezSocketThreadRecvMsgSIP" and outgoing messages serialised on the build thread
// "xKezSocketThreadBuildMsgSIP", so the SIP server thread never parses or serialises: it
// hands texts and messages out, takes results back, and routes.
//
// Both threads, and the binding of the transport's runnable to the server thread, live
// while any of the three transports is open: opening a transport never restarts them
// (queued work is kept), and closing one closes only its own socket and cache.
//
// A flood faster than parsing cannot grow memory: received texts (and messages waiting
// to be serialised) in flight are capped; beyond the cap a received text is dropped and
// counted. Objects whose way back to the server thread failed are parked and freed by a
// ten-minute timer, or when the last transport closes.
//
// Everything but the two threads' own work runs on the SIP server thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dispatcher_thread.h"
#include "runtime/runnable.h"
#include "runtime/sys_lock.h"
#include "runtime/thread_timer.h"
#include "sip/core/socket_net_sip.h"

class CKezSocketSIP;

// A parsed message (kind 0) or a text that did not parse (kind 1) on its way back.
struct CKezSocketRunnableParam final : CKezRunnableNodeUI {
    static constexpr int kParsed = 0;
    static constexpr int kNotParsed = 1;
    int kind = kNotParsed;
    std::unique_ptr<CMsgSIP> msg;
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    int transport = 0;
    CSocketPeerHandle peer;
    CFlightCreditSIP credit;
};

// One message to serialise and its destination; the text comes back in it.
struct CKezSocketThreadBuildMsgParamSIP final : CKezRunnableNodeUI {
    int mode = -1;  // 0 by address, 1 by the peer's socket
    int transport = 0;
    CMsgSIP msg;
    CSysStringA host;
    CSocketPeerHandle peer;
    int port = -1;
    std::string text;
    CFlightCreditSIP credit;
};

class CKezSocketThreadRecvMsgSIP final : public CKezThreadUILib {
  public:
    static constexpr int32_t kParseMessage = 101;
    static constexpr int32_t kRunMessage = 102;  // a test hook's function
    explicit CKezSocketThreadRecvMsgSIP(CKezSocketSIP& owner) : owner_(owner) {}
    ~CKezSocketThreadRecvMsgSIP() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

  private:
    void ParseReceived(std::unique_ptr<CReceivedTextSIP> received);
    CKezSocketSIP& owner_;
};

class CKezSocketThreadBuildMsgSIP final : public CKezThreadUILib {
  public:
    static constexpr int32_t kBuildMessage = 101;
    explicit CKezSocketThreadBuildMsgSIP(CKezSocketSIP& owner) : owner_(owner) {}
    ~CKezSocketThreadBuildMsgSIP() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

  private:
    void BuildText(std::unique_ptr<CKezSocketThreadBuildMsgParamSIP> item);
    CKezSocketSIP& owner_;
};

// Objects whose post back to the server thread failed, freed by a timer of that thread.
class CKezSocketDestroyMsgList final : public CKezThreadTimerNodeUI {
  public:
    static constexpr uint32_t kPeriodMs = 600000;
    ~CKezSocketDestroyMsgList() override;
    // Any thread.
    void Park(std::unique_ptr<CKezRunnableNodeUI> item);
    void FreeAll();
    std::size_t Count();
    void OnTimer() override { FreeAll(); }

  private:
    CSysLockCS lock_;
    std::vector<std::unique_ptr<CKezRunnableNodeUI>> items_;
};

class CKezSocketSIP : public CKezSocketNetSIP, public CKezRunnableUILib {
  public:
    static constexpr const char* kRecvThreadName = "xKezSocketThreadRecvMsgSIP";
    static constexpr const char* kBuildThreadName = "xKezSocketThreadBuildMsgSIP";
    static constexpr std::size_t kThreadStackSize = 0x100000;
    static constexpr int kSocketBufferBytes = 20000000;
    static constexpr uint32_t kDefaultFlightLimit = 2048;
    static constexpr const char* kDefaultUserAgent = "KezDeridAdedED/v2.6.0.2";
    // Runnable item ids on the server thread.
    static constexpr int32_t kReceivedItem = 101;
    static constexpr int32_t kBuiltItem = 102;

    CKezSocketSIP();
    // Closes every transport and stops both threads (the derived object calls
    // StopAllTransports first, while its hooks still exist).
    ~CKezSocketSIP() override;

    // The thread side of OpenNetworkUDP, -TCP and -TLS. False with the transport's last
    // error: 278 when a thread or the binding did not start, the socket library's code
    // when the listener did not open.
    bool StartTransport(int transport, const char* listenIp, int port, const char* certificate);
    // The thread side of CloseNetwork: this transport's socket and cache only.
    void StopTransport(int transport);
    void StopAllTransports();
    bool IsTransportOpen(int transport) const;
    bool AreThreadsRunning() const;
    // The receive thread's id (0 while it does not run), by which tests see a restart.
    uint32_t ReceiveThreadId() const { return recvThread_.GetThreadId(); }

    // Resolves the message's destination, writes its Contact (and a request's own Via)
    // and User-Agent into its packet (which its copies share), builds its body here when
    // it has none yet, and hands a detached copy to the build thread. An unresolved
    // destination, or a body that cannot be built, drops the message.
    void PostBuildMsg(const CMsgSIP& msg);

    // Peer services; on failure the socket library's code becomes the last error.
    bool CapturePeerTransport(int transport, const char* host, int port, CSocketPeerHandle& out);
    bool ConnectPeerTransport(const CSocketPeerHandle& peer);
    void UnpinPeerTransport(CSocketPeerHandle& peer);

    int32_t GetTransportError() const { return transportError_; }
    void SetUserAgentText(const char* text) { userAgent_.AssignText(text); }
    const CSysStringA& GetUserAgentText() const { return userAgent_; }

    // The cap on received texts, and on messages waiting to be serialised, in flight
    // (0 is taken as 1).
    void SetFlightLimit(uint32_t limit) { flightLimit_.store(limit ? limit : 1, std::memory_order_relaxed); }
    uint32_t GetFlightLimit() const { return flightLimit_.load(std::memory_order_relaxed); }
    uint32_t ReceivedInFlight() const { return receivedInFlight_.load(std::memory_order_acquire); }
    uint32_t BuildsInFlight() const { return buildsInFlight_.load(std::memory_order_acquire); }
    uint64_t DroppedReceived() const { return droppedReceived_.load(std::memory_order_relaxed); }
    std::size_t ParkedCount() { return destroyList_.Count(); }
    // The port a transport listens on (-1 when it is not open).
    int ListenPort(int transport);
    // Test hook: runs `fn` on the receive thread, without waiting (false when it is not
    // running), so a test can hold the parser.
    bool PostToReceiveThread(std::function<void()> fn);

  protected:
    // A parsed message, with the text it came from and its sender; what the receiver
    // keeps it copies (a copied CMsgSIP shares the parsed packet).
    virtual void OnMessageReceivedSIP(CMsgSIP& msg, const char* text, const CSocketPeerHandle& peer) = 0;

  private:
    friend class CKezSocketThreadRecvMsgSIP;
    friend class CKezSocketThreadBuildMsgSIP;

    CFlightCreditSIP ReserveReceived() override;
    bool PostReceived(std::unique_ptr<CReceivedTextSIP> text) override;
    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;
    // Starts what every open transport shares; false (278) when it cannot.
    bool StartShared();
    void StopShared();
    // From the two threads: hands an item back to the server thread, or parks it.
    void ReturnToServer(int32_t id, uint64_t value, std::unique_ptr<CKezRunnableNodeUI> item);

    // The counts come first: the credits of parked or queued items give back to them
    // while the threads and the list below go.
    std::atomic<uint32_t> flightLimit_{kDefaultFlightLimit};
    std::atomic<uint32_t> receivedInFlight_{0};
    std::atomic<uint32_t> buildsInFlight_{0};
    std::atomic<uint64_t> droppedReceived_{0};
    CKezSocketDestroyMsgList destroyList_;
    CKezSocketThreadRecvMsgSIP recvThread_;
    CKezSocketThreadBuildMsgSIP buildThread_;
    bool open_[3] = {false, false, false};
    int32_t transportError_ = 0;
    CSysStringA userAgent_;
};
