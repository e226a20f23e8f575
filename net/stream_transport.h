// TCP and TLS on the thread that owns the SIP sockets: listeners with their accepted
// connections, outgoing connections and their tables, and the idle tick.
//
// Each listener or connection has two halves. Its object lives on the owning thread (the
// SIP server thread) and is used only there; its socket object lives on a thread of the
// socket pool. The owning thread sends numbered commands and waits for each (sends are
// posted without waiting); the socket thread posts numbered events back to the object's
// runnable. Socket threads never wait for the owning thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/socket_peer.h"
#include "net/stream_socket.h"
#include "runtime/runnable.h"
#include "runtime/thread_pool.h"

// Runnable ids that socket threads post to the owning thread.
enum : int32_t {
    kStreamEventConnected = 100,
    kStreamEventConnectFailed = 101,
    kStreamEventClosed = 102,
    kStreamEventMessage = 103,
    kStreamEventIncoming = 105,
    kStreamEventAccepted = 106,
    kStreamEventAcceptFailed = 107,
    kStreamEventRemove = 108,  // an accepted connection asks its listener to delete it
};

// Commands the owning thread runs on the socket thread.
enum : int32_t {
    kStreamCommandCreate = 1001,
    kStreamCommandLocalName = 1003,
    kStreamCommandConnect = 1004,
    kStreamCommandSend = 1005,
    kStreamCommandBuffers = 1006,
    kStreamCommandPeerName = 1007,
    kStreamCommandListen = 1008,
    kStreamCommandTakeAccepted = 1009,
};

struct CKezSocketCommand {
    bool result = false;
    int32_t command = 0;
    std::string data;  // 1005
    uint32_t peerIPv4 = 0;
    std::string address;
    int port = -1;
    int sendSize = -1, receiveSize = -1;
    int socket = -1;
    int sysError = 0;  // errno of a failed create (-2: the address did not resolve)
    bool ran = false;  // the socket thread ran the command
    std::string error;
};

// Process-wide connection ids: 1 to 0xFFFFFFFFFFFFFFFE, then 1 again.
int64_t NextSocketConnectionId();

// The five transport events as the stream parts raise them, with their transport type.
class IKezSocketEventsNET {
  public:
    virtual void OnTransportAccepted(int transport, const CSocketPeerHandle& handle) = 0;
    virtual void OnTransportConnected(int transport, const CSocketPeerHandle& handle) = 0;
    virtual void OnTransportConnectFailed(int transport, const CSocketPeerHandle& handle) = 0;
    virtual void OnTransportClosed(int transport, const CSocketPeerHandle& handle) = 0;
    virtual void OnTransportData(int transport, const char* data, int length,
                                 const CSocketPeerHandle& handle) = 0;

  protected:
    ~IKezSocketEventsNET() = default;
};

// One listener or connection: its runnable on the owning thread and its socket-thread part
// (a client of the socket pool that owns the socket object).
class CKezSocketSysStreamPart : public CKezRunnableUILib,
                                public CKezThreadPoolUILib,
                                public IStreamSocketEvents {
  public:
    explicit CKezSocketSysStreamPart(int transport, TlsContextPtr serverContext = nullptr);
    ~CKezSocketSysStreamPart() override;

    int Transport() const { return m_transport; }
    int64_t ConnectionId() const { return m_id; }

    // Binds the runnable to the calling thread and attaches to a socket thread; reports 267
    // or 262 when that fails.
    bool BindParts();
    // Unbinds the runnable and detaches from the socket thread, which closes the socket.
    void UnbindParts();
    bool IsBound() const { return CKezThreadPoolUILib::IsAttached(); }
    // Runs a command on the socket thread and waits; false (263 reported) when it could not
    // be posted, else the command's own result.
    bool RunCommand(CKezSocketCommand& command);
    // Posts a send without waiting; lost only when the socket thread is gone.
    void PostSendJob(const void* data, size_t length);

  protected:
    // The socket thread's events, on the owning thread.
    virtual void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) = 0;
    void SetServerContext(TlsContextPtr ctx) { m_serverContext = std::move(ctx); }
    // The data event for one message cut from this connection's stream (a message event's node).
    void RaiseData(IKezSocketEventsNET* events, CKezRunnableNodeUI* node, const CSocketPeerHandle& handle);

    int64_t m_id;

  private:
    void OnAttach() override;
    void OnDetach() override;
    void OnJob(int32_t id, void* pointer, uint64_t value) override;
    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;

    void Post(int32_t id, CKezRunnableNodeUI* node = nullptr);
    void OnStreamConnected() override { Post(kStreamEventConnected); }
    void OnStreamConnectFailed() override { Post(kStreamEventConnectFailed); }
    void OnStreamAccepted() override { Post(kStreamEventAccepted); }
    void OnStreamAcceptFailed() override { Post(kStreamEventAcceptFailed); }
    void OnStreamClosed() override { Post(kStreamEventClosed); }
    void OnStreamIncoming(int fd) override;
    void OnStreamMessage(std::string message) override;

    int m_transport;
    TlsContextPtr m_serverContext;
    std::unique_ptr<CKezSocketSysStream> m_socket;  // socket thread only
};

class CKezStreamListener;
class CKezStreamConnTable;

// A connection a listener accepted. It lives until its peer closes it, it breaks, or its
// transport closes; no peer handle owns it.
class CKezStreamAccepted final : public CKezSocketSysStreamPart, public CKezSocketAddrAccess {
  public:
    CKezStreamAccepted(CKezStreamListener* listener, int transport, TlsContextPtr ctx);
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
};

// The idle tick of outgoing connections: one per process, on the thread that made the first
// auto-managed connection.
class CKezSocketTickHandleUI {
  public:
    CKezSocketTickHandleUI() = default;
    virtual ~CKezSocketTickHandleUI();
    virtual void OnTick() = 0;
    virtual void OnTickError(int32_t /*code*/) {}
    bool m_idle = false;

    void JoinTick();
    void LeaveTick();
};

class CKezSocketTickUI {
  public:
    static constexpr int64_t kDefaultPeriodMs = 900000;
    static void SetPeriodMs(int64_t ms);  // tests shorten it; applies to ticks created after
    static bool Exists();

  private:
    friend class CKezSocketTickHandleUI;
    static CKezSocketTickUI* EnsureCreated();
    void Arm();
    void Fire();
    ~CKezSocketTickUI();

    std::unordered_set<CKezSocketTickHandleUI*> m_handles;
    KezPlatform::ThreadLoop* m_loop = nullptr;
    KezPlatform::ThreadLoop::TimerId m_timer = 0;
    int64_t m_periodMs = kDefaultPeriodMs;
};

// An outgoing connection to one destination: captured (owned by a pinned handle) or
// auto-managed (found by destination, closed when idle). Sends made while it connects wait
// and go out in order once it is connected.
class CKezStreamOutgoing final : public CKezSocketSysStreamPart,
                                 public CKezSocketAddrAccess,
                                 public CKezSocketTickHandleUI {
  public:
    CKezStreamOutgoing(CKezStreamConnTable* table, int transport, const std::string& address, int port,
                       bool autoManaged);
    ~CKezStreamOutgoing() override;

    bool OpenOutgoing(const std::string& bindAddress, int bindPort);
    bool ConnectOutgoing();
    void SendOutgoing(const void* data, size_t length);
    void ResetOutgoing();
    void StopOutgoing();

    CSocketPeerHandle MakeHandle();
    bool IsAutoManaged() const { return m_autoManaged; }
    bool IsConnected() const { return m_connected; }
    const std::string& Address() const { return m_address; }
    int Port() const { return m_port; }

    void Send(const void* data, int length, const std::string& address, int port) override;
    bool Connect() override;
    void Unpin() override;
    void OnTick() override;

  private:
    void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) override;

    CKezStreamConnTable* m_table;
    std::string m_address;
    uint32_t m_ipv4 = 0;
    int m_port;
    bool m_autoManaged;
    bool m_open = false, m_connecting = false, m_connected = false;
    std::string m_bindAddress;
    int m_bindPort = -1;
    std::vector<std::string> m_pending;
    size_t m_pendingBytes = 0;  // of m_pending, kept so a send need not walk the list
    int m_busy = 0;             // events of this connection running now
    friend class CKezStreamConnTable;
};

// The events and settings a listener and its connection table share: one per transport.
class CKezStreamTransport;

// The outgoing connections of one transport.
class CKezStreamConnTable {
  public:
    explicit CKezStreamConnTable(CKezStreamTransport* owner) : m_owner(owner) {}
    ~CKezStreamConnTable() { CloseAllConnections(); }

    CKezStreamOutgoing* FindByDestination(const std::string& address, int port);
    CKezStreamOutgoing* AddCaptured(std::unique_ptr<CKezStreamOutgoing> conn);
    void RemoveConnection(CKezStreamOutgoing* conn);
    void FlushDeletions();
    void CloseAllConnections();
    void SendOnStream(const void* data, size_t length, const std::string& address, int port);

    CKezStreamTransport* Owner() const { return m_owner; }
    size_t CapturedCount() const { return m_byObject.size(); }
    size_t AutoCount() const { return m_byDestination.size(); }
    size_t DeletionCount() const { return m_deletions.size(); }

    static std::string DestinationKey(const std::string& address, int port);

  private:
    CKezStreamTransport* m_owner;
    std::unordered_map<std::string, std::unique_ptr<CKezStreamOutgoing>> m_byDestination;
    std::unordered_map<CKezStreamOutgoing*, std::unique_ptr<CKezStreamOutgoing>> m_byObject;
    std::vector<std::unique_ptr<CKezStreamOutgoing>> m_deletions;
};

// A TCP or TLS listener with its accepted connections.
class CKezStreamListener final : public CKezSocketSysStreamPart {
  public:
    explicit CKezStreamListener(CKezStreamTransport* owner, int transport);
    ~CKezStreamListener() override;

    bool OpenListener(const std::string& address, int port, const std::string& certText);
    void CloseListener();
    bool IsOpen() const { return m_open; }
    bool GetListenerAddress(std::string& address, int& port);
    const std::string& ListenAddress() const { return m_listenAddress; }
    size_t AcceptedCount() const { return m_accepted.size(); }
    const std::string& LastErrorText() const { return m_errorText; }
    CKezStreamTransport* Owner() const { return m_owner; }
    const TlsContextPtr& ServerContext() const { return m_tlsContext; }

  private:
    void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) override;
    void Accept(int fd);
    void FailOpen(int32_t code);

    CKezStreamTransport* m_owner;
    bool m_open = false;
    std::string m_listenAddress;
    std::string m_errorText;
    TlsContextPtr m_tlsContext;
    std::unordered_map<CKezStreamAccepted*, std::unique_ptr<CKezStreamAccepted>> m_accepted;
};

class CKezStreamTransport {
  public:
    CKezStreamTransport(IKezSocketEventsNET* events, int transport);
    ~CKezStreamTransport();

    int Transport() const { return m_transport; }
    IKezSocketEventsNET* Events() const { return m_events; }
    CKezStreamListener& Listener() { return m_listener; }
    CKezStreamConnTable& Table() { return m_table; }

    // Closes everything of the transport, then opens the listener.
    bool Open(const std::string& address, int port, const std::string& certText);
    // Closes outgoing and accepted connections and the listener, without events.
    void Close();
    // A new captured outgoing connection for the destination, its socket bound to the
    // listener's address (the listener is opened on any address and port first when
    // closed). The handle takes a pinned record of it.
    bool CapturePeer(const std::string& address, int port, CSocketPeerHandle& handle);

    // Most accepted connections a listener keeps; further ones are closed at once.
    static size_t s_maxAccepted;

  private:
    IKezSocketEventsNET* m_events;
    int m_transport;
    CKezStreamConnTable m_table;
    CKezStreamListener m_listener;
};
