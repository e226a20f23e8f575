// The socket object of one TCP or TLS listener or connection. It lives on a socket
// thread: every operation below runs there, its fd is watched by that thread's loop, and
// its events go to its owner's socket-thread part, which posts them to the thread that
// owns the listener or connection.
//
// A connection never loses or reorders what it was given to send: sends that the socket
// cannot take at once wait in a bounded queue and go out when it becomes writable; when
// the queue would overflow, the connection is closed instead.
#pragma once

#include <cstdint>
#include <string>

#include "net/stream_framing.h"
#include "net/stream_send_queue.h"
#include "net/tls_session.h"
#include "platform/thread_loop.h"

// What a socket object reports to its owner, on the socket thread.
class IStreamSocketEvents {
  public:
    virtual void OnStreamConnected() = 0;       // outgoing: connected (TLS: handshake done)
    virtual void OnStreamConnectFailed() = 0;   // outgoing: connect or client handshake failed / timed out
    virtual void OnStreamAccepted() = 0;        // accepted: taken (TLS: handshake done)
    virtual void OnStreamAcceptFailed() = 0;    // accepted TLS: handshake failed or timed out
    virtual void OnStreamClosed() = 0;          // the peer closed, the connection broke, or it was dropped
    virtual void OnStreamIncoming(int fd) = 0;  // listener: a new connection (the fd is the owner's now)
    virtual void OnStreamMessage(std::string message) = 0;  // one complete SIP message

  protected:
    ~IStreamSocketEvents() = default;
};

// Limits of the stream sockets; tests shorten the times.
struct CStreamSocketSettings {
    int handshakeLimitMs = kHandshakeLimitMsTLS;
    // An accepted connection that has not delivered one complete message this long after
    // it was accepted is dropped (0: never).
    int firstMessageLimitMs = 60000;
    size_t sendQueueLimit = CStreamSendQueue::kDefaultLimit;
};

CStreamSocketSettings& StreamSocketSettings();

class CKezSocketSysStream {
  public:
    // `transport` is 1 (TCP) or 2 (TLS). `serverContext` is the listener's TLS context that
    // accepted TLS connections share.
    CKezSocketSysStream(int transport, IStreamSocketEvents* owner, TlsContextPtr serverContext = nullptr);
    ~CKezSocketSysStream();
    CKezSocketSysStream(const CKezSocketSysStream&) = delete;
    CKezSocketSysStream& operator=(const CKezSocketSysStream&) = delete;

    // Creates the socket bound to the address (empty: any) and port (0 or -1: any).
    bool Create(const std::string& address, int port, std::string* error);
    // Starts listening and accepting.
    bool Listen(int backlog, std::string* error);
    // Starts connecting; TLS verifies the server against `address`. The handshake limit
    // runs from here.
    bool ConnectTo(const std::string& address, int port, std::string* error);
    // Takes an accepted socket (the listener's OnStreamIncoming fd).
    bool TakeAccepted(int fd, std::string* error);
    // Queues bytes for sending; a failed or overflowing connection is closed (OnStreamClosed).
    void Send(const void* data, size_t length);
    bool GetLocalName(std::string& address, int& port) const;
    bool GetPeerName(std::string& address, uint32_t& ipv4, int& port) const;
    bool SetBuffers(int sendSize, int receiveSize);
    // Closes without an event.
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int Transport() const { return m_transport; }
    size_t QueuedBytes() const { return m_queue.Bytes(); }
    // errno of the last failed Create (-2: the address did not resolve).
    int LastSysError() const { return m_lastSysError; }

  private:
    enum class EState { Closed, Bound, Listening, Connecting, Handshaking, Established };

    void OnFdEvents(uint32_t events);
    void OnReadable();
    void OnWritable();
    void OnConnectDone();
    void AcceptAll();
    void PauseAccepting();
    void ReadTCP();
    void ReadTLS();
    void Deliver(const char* data, size_t len);
    void AdvanceHandshake();
    void FlushQueue();
    void UpdateInterest();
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
    TlsContextPtr m_serverContext;
    int m_fd = -1;
    int m_lastSysError = 0;
    EState m_state = EState::Closed;
    bool m_client = false;
    bool m_watched = false;
    uint32_t m_interest = 0;
    bool m_gotMessage = false;
    std::string m_host;  // TLS client: the name the server must prove
    KezPlatform::ThreadLoop::TimerId m_timer = 0;
    KezPlatform::ThreadLoop* m_loop = nullptr;
    CKezLibOpenTLS m_tls;
    bool m_tlsReadWantsWrite = false;
    bool m_tlsWriteWantsRead = false;
    CStreamSendQueue m_queue;
    CStreamFramerSIP m_framer;
    // Events being raised now. Owners post what they do about an event; deleting the
    // socket object from inside one of its events is a fault.
    int m_inEvents = 0;
};
