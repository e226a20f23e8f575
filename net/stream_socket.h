// The socket object of one TCP or TLS listener or connection. It lives on a socket
// thread: every operation below runs there, its fd is watched by that thread's loop, and
// its events go to its owner's socket-thread part, which posts them to the thread that
// owns the listener or connection.
//
// A connection never loses or reorders what it was given to send: sends that the socket
// cannot take at once wait in a bounded queue and go out when it becomes writable; when
// the queue would overflow, the connection is closed instead.
//
// What it hands over is counted against a flow gate: a connection stops reading while
// its owner has too many of its messages (or bytes) not yet consumed, a listener stops
// accepting while too many accepted descriptors wait for the owner, too many TLS
// handshakes are under way, or its owner keeps as many connections as it may.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_sys.h"
#include "net/stream_flow.h"
#include "net/stream_framing.h"
#include "net/stream_send_queue.h"
#include "net/tls_session.h"
#include "platform/thread_loop.h"

// What a socket object reports to its owner, on the socket thread.
class IStreamSocketEvents {
  public:
    virtual void OnStreamConnected() = 0;      // outgoing: connected (TLS: handshake done)
    virtual void OnStreamConnectFailed() = 0;  // outgoing: connect or client handshake failed / timed out
    virtual void OnStreamAccepted() = 0;       // accepted: taken (TLS: handshake done)
    virtual void OnStreamAcceptFailed() = 0;   // accepted TLS: handshake failed or timed out
    virtual void OnStreamClosed() = 0;         // the peer closed, the connection broke, or it was dropped
    // Listener: a new connection. The fd is the owner's now; the credit counts it against
    // the listener's budget until the owner lets go of it.
    virtual void OnStreamIncoming(int fd, const sockaddr_in& peer, CStreamFlowCredit credit) = 0;
    // One complete SIP message; the credit counts it until the owner has consumed it.
    virtual void OnStreamMessage(std::string message, CStreamFlowCredit credit) = 0;

  protected:
    ~IStreamSocketEvents() = default;
};

// Limits and budgets of the stream transport; tests shorten the times. Read when a
// listener or connection is made: later changes apply to the ones made after.
struct CStreamSocketSettings {
    int handshakeLimitMs = kHandshakeLimitMsTLS;
    // An accepted connection that has not delivered one complete message this long after
    // it was accepted is dropped (0: never).
    int firstMessageLimitMs = 60000;
    // An accepted connection on which nothing arrived or was sent for this long, after its
    // first message, is closed (0: never). Phones that keep a registration send CRLF
    // keep-alives or register again well within it.
    int idleLimitMs = 900000;
    // A peer that has ended its half of the stream still gets its answers: its connection
    // closes once everything it sent was consumed, everything for it was sent, and no
    // message was handed over and nothing sent for this long.
    int halfCloseLingerMs = 2000;
    size_t sendQueueLimit = CStreamSendQueue::kDefaultLimit;
    // Messages, and their bytes, one connection may have handed to its owner and not yet
    // seen consumed; above either it stops reading until the owner catches up.
    int inFlightMessages = 32;
    size_t inFlightBytes = 128 * 1024;
    // Accepted descriptors on their way to the owner plus TLS handshakes under way, per
    // listener; above it the listener stops accepting.
    int acceptBudget = 128;
    // Most connections one listener keeps; the process's descriptor limit lowers it
    // (MaxAcceptedForDescriptors). At the cap the listener stops accepting.
    size_t maxAccepted = 20000;
};

CStreamSocketSettings& StreamSocketSettings();

// The accepted-connection cap a listener works with: `configured`, lowered so that the
// two stream listeners together keep at most half of the process's descriptors, which
// leaves the rest to media sockets, pipes, recording files and outgoing connections.
size_t MaxAcceptedForDescriptors(size_t configured);

class CKezSocketSysStream final : private IStreamFlowTarget {
  public:
    // `transport` is 1 (TCP) or 2 (TLS). `flow` is the gate of this listener or
    // connection. `serverContext` is the listener's TLS context that accepted TLS
    // connections share, and `listenerFlow` the gate of the listener that accepted this
    // connection, where its TLS handshake counts while it is under way.
    CKezSocketSysStream(int transport, IStreamSocketEvents* owner,
                        std::shared_ptr<CStreamFlowGate> flow = nullptr,
                        TlsContextPtr serverContext = nullptr,
                        std::shared_ptr<CStreamFlowGate> listenerFlow = nullptr);
    ~CKezSocketSysStream();
    CKezSocketSysStream(const CKezSocketSysStream&) = delete;
    CKezSocketSysStream& operator=(const CKezSocketSysStream&) = delete;

    // Creates the socket bound to the address (empty: any) and port (0 or -1: any). A
    // listener's socket takes its port back even while connections it closed linger.
    bool Create(const std::string& address, int port, bool listener, std::string* error);
    // Starts listening and accepting.
    bool Listen(int backlog, std::string* error);
    // Starts connecting to the address (network byte order) already resolved by the
    // thread that asked; TLS verifies the server against `host`. The handshake limit runs
    // from here.
    bool ConnectTo(uint32_t ipv4, int port, const std::string& host, std::string* error);
    // Takes an accepted socket (the listener's OnStreamIncoming fd). A TLS session is
    // made only when the client's first bytes arrive.
    bool TakeAccepted(int fd, std::string* error);
    // Queues bytes for sending; a failed or overflowing connection is closed (OnStreamClosed).
    void Send(const void* data, size_t length);
    bool GetLocalName(std::string& address, int& port) const;
    bool SetBuffers(int sendSize, int receiveSize);
    // Closes without an event.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int Transport() const { return m_transport; }
    size_t QueuedBytes() const { return m_queue.Bytes(); }
    bool IsReadPaused() const { return m_readPaused; }
    bool HasTlsSession() const { return m_tls.HasSession(); }
    // How the last failed Create went, for the owner's report.
    SocketOpenStage LastOpenStage() const { return m_lastOpenStage; }
    int LastSysError() const { return m_lastSysError; }

  private:
    enum class EState { Closed, Bound, Listening, Connecting, Handshaking, Established };
    using Clock = std::chrono::steady_clock;

    void OnFdEvents(uint32_t events);
    void OnTrouble();
    void OnReadable();
    void OnWritable();
    void OnConnectDone();
    void AcceptAll();
    void RestAccepting();
    void ReadTCP();
    void ReadTLS();
    void Deliver(const char* data, size_t len);
    // Hands complete messages to the owner while the gate lets it.
    void DrainFramer();
    bool PauseForFlow();
    void OnFlowResume() override;
    void OnInputEnded();
    void OnInputFinished();
    void CheckHalfClose();
    void StartServerSession();
    void AdvanceHandshake();
    void FlushQueue();
    void UpdateInterest();
    void ArmAcceptedTimer();
    void StartTimer(int ms);
    void StopTimer();
    void OnTimer();
    // Closes the socket and raises the event that fits the state it was in.
    void Fail();
    bool Watch(std::string* error);
    template <class F>
    void Raise(F&& raise) {
        ++m_inEvents;
        raise();
        --m_inEvents;
    }

    int m_transport;
    IStreamSocketEvents* m_owner;
    std::shared_ptr<CStreamFlowGate> m_flow;
    TlsContextPtr m_serverContext;
    std::shared_ptr<CStreamFlowGate> m_listenerFlow;
    CStreamSocketSettings m_settings;
    int m_fd = -1;
    int m_lastSysError = 0;
    SocketOpenStage m_lastOpenStage = SocketOpenStage::Ok;
    EState m_state = EState::Closed;
    bool m_client = false;
    bool m_watched = false;
    uint32_t m_interest = 0;
    bool m_gotMessage = false;
    bool m_readPaused = false;           // the flow gate is over its budget
    bool m_acceptResting = false;        // out of descriptors or memory: the listener rests
    bool m_inputEnded = false;           // the peer ended its half of the stream
    bool m_inputFinished = false;        // ... and everything it sent was handed over
    Clock::time_point m_lastActivity{};  // bytes read or sent (keep-alives too)
    Clock::time_point m_lastExchange{};  // a message handed over or bytes sent
    std::string m_host;                  // TLS client: the name the server must prove
    KezPlatform::ThreadLoop::TimerId m_timer = 0;
    KezPlatform::ThreadLoop* m_loop = nullptr;
    CKezLibOpenTLS m_tls;
    CStreamFlowCredit m_handshakeCredit;  // an accepted TLS handshake under way
    bool m_tlsReadWantsWrite = false;
    bool m_tlsWriteWantsRead = false;
    CStreamSendQueue m_queue;
    CStreamFramerSIP m_framer;
    // Events being raised now. Owners post what they do about an event; deleting the
    // socket object from inside one of its events is a fault.
    int m_inEvents = 0;
};
