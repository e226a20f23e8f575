// A TCP or TLS listener with the connections it accepted.
//
// The listener's socket thread accepts only while the listener's budget allows: the
// descriptors on their way to the owning thread plus the TLS handshakes under way stay
// below the accept budget, and the connections kept stay below the cap, which the
// process's descriptor limit lowers. Above either it stops accepting (the kernel's
// backlog holds the rest) until the owner catches up or a connection goes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/stream_part.h"

class CKezStreamListener;

// A connection a listener accepted. It lives until its peer closes it, it breaks, it is
// idle too long, or its transport closes; no peer handle owns it.
class CKezStreamAccepted final : public CKezSocketSysStreamPart, public CKezSocketAddrAccess {
  public:
    // `peer` is where the connection came from, as accept() gave it; `held` is its share
    // of the listener's cap, given back when the connection goes.
    CKezStreamAccepted(CKezStreamListener* listener, const sockaddr_in& peer, CStreamFlowCredit held);
    ~CKezStreamAccepted() override;

    bool StartAccepted(int fd);
    void StopAccepted();

    void Send(const void* data, int length, const std::string& address, int port) override;
    bool Connect() override { return false; }

  private:
    void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) override;
    CSocketPeerHandle MakeHandle();

    CKezStreamListener* m_listener;
    std::string m_peerAddress;
    uint32_t m_peerIPv4 = 0;
    int m_peerPort = 0;
    CStreamFlowCredit m_held;
};

class CKezStreamListener final : public CKezSocketSysStreamPart {
  public:
    CKezStreamListener(IKezSocketEventsNET* events, int transport);
    ~CKezStreamListener() override;

    // Closes what is open, then opens on the address and port (TLS: with the
    // certificate, PEM text or a file path; empty for the generated default).
    bool OpenListener(const std::string& address, int port, const std::string& certText);
    // Closes the accepted connections and the listening socket, without events.
    void CloseListener();
    bool IsOpen() const { return m_open; }
    bool GetListenerAddress(std::string& address, int& port);
    const std::string& ListenAddress() const { return m_listenAddress; }
    size_t AcceptedCount() const { return m_accepted.size(); }
    // The cap this listener opened with.
    size_t MaxAccepted() const { return m_maxAccepted; }
    // Messages its accepted connections have handed over and the owner not yet consumed.
    int64_t InFlightMessages() const;
    const std::string& LastErrorText() const { return m_errorText; }
    IKezSocketEventsNET* Events() const { return m_events; }

  private:
    void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) override;
    void Accept(CStreamIncomingNode& incoming);
    void FailOpen(int32_t code);

    IKezSocketEventsNET* m_events;
    bool m_open = false;
    std::string m_listenAddress;
    std::string m_errorText;
    size_t m_maxAccepted = 0;
    TlsContextPtr m_tlsContext;
    std::unordered_map<CKezStreamAccepted*, std::unique_ptr<CKezStreamAccepted>> m_accepted;
    friend class CKezStreamAccepted;
};
