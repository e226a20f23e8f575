// The two halves of a TCP or TLS listener or connection, and the commands and events
// between them.
//
// The object lives on the thread that owns the SIP sockets (the SIP server thread) and
// is used only there; its socket object lives on a thread of the socket pool. The owning
// thread sends numbered commands and waits for each (sends are posted without waiting);
// the socket thread posts numbered events back to the object's runnable. Socket threads
// never wait for the owning thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_peer.h"
#include "net/socket_sys.h"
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
    kStreamCommandListen = 1008,
};

struct CKezSocketCommand {
    bool result = false;
    int32_t command = 0;
    std::string data;     // 1005
    uint32_t ipv4 = 0;    // 1004: the destination, resolved by the thread that asked
    std::string address;  // 1001: bind address; 1004: the name TLS verifies; 1003: out
    int port = -1;
    bool listener = false;  // 1001: the socket of a listener
    int sendSize = -1, receiveSize = -1;
    int socket = -1;                              // 1009
    SocketOpenStage stage = SocketOpenStage::Ok;  // 1001: how a failed create went
    int sysError = 0;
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

// A connection the listener's socket thread accepted, on its way to the listener: its
// descriptor (closed when the node is dropped before the listener takes it), its peer,
// and its share of the listener's budget.
struct CStreamIncomingNode final : CKezRunnableNodeUI {
    CStreamIncomingNode(int f, const sockaddr_in& p, CStreamFlowCredit c)
        : fd(f), peer(p), credit(std::move(c)) {}
    ~CStreamIncomingNode() override;
    int fd;
    sockaddr_in peer;
    CStreamFlowCredit credit;
};

// One complete SIP message cut from a stream; its credit is given back once the owner
// has consumed it.
struct CKezSocketSysData final : CKezRunnableNodeUI {
    CKezSocketSysData(std::string m, CStreamFlowCredit c) : message(std::move(m)), credit(std::move(c)) {}
    std::string message;
    CStreamFlowCredit credit;
};

// One listener or connection: its runnable on the owning thread and its socket-thread part
// (a client of the socket pool that owns the socket object).
class CKezSocketSysStreamPart : public CKezRunnableUILib,
                                public CKezThreadPoolUILib,
                                public IStreamSocketEvents {
  public:
    // `listenerFlow`: for an accepted connection, the gate of its listener.
    explicit CKezSocketSysStreamPart(int transport, TlsContextPtr serverContext = nullptr,
                                     std::shared_ptr<CStreamFlowGate> listenerFlow = nullptr);
    ~CKezSocketSysStreamPart() override;

    int Transport() const { return m_transport; }
    int64_t ConnectionId() const { return m_id; }
    // What this part's socket hands over and its owner has not yet consumed.
    const std::shared_ptr<CStreamFlowGate>& Flow() const { return m_flow; }

    // Binds the runnable to the calling thread and attaches to a socket thread; reports 267
    // or 262 when that fails.
    bool BindParts();
    // The same for an accepted connection, whose socket object takes `fd` as it is made on
    // the socket thread: one wait for the owning thread per accept. The fd is taken (and
    // closed on failure) either way.
    bool BindPartsTakingAccepted(int fd);
    // Unbinds the runnable and detaches from the socket thread, which closes the socket.
    void UnbindParts();
    bool IsBound() const { return CKezThreadPoolUILib::IsAttached(); }
    // Runs a command on the socket thread and waits; false (263 reported) when it could not
    // be posted, else the command's own result.
    bool RunCommand(CKezSocketCommand& command);
    // Creates the socket (command 1001); a failure is reported with its code.
    bool CreateSocket(const std::string& address, int port, bool listener, std::string* error = nullptr);
    // Posts a send without waiting; lost only when the socket thread is gone.
    void PostSendJob(const void* data, size_t length);

  protected:
    // The socket thread's events, on the owning thread.
    virtual void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) = 0;
    // The gate the socket counts against; set before BindParts (a listener's differs).
    void SetFlow(std::shared_ptr<CStreamFlowGate> flow) { m_flow = std::move(flow); }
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
    void OnStreamIncoming(int fd, const sockaddr_in& peer, CStreamFlowCredit credit) override;
    void OnStreamMessage(std::string message, CStreamFlowCredit credit) override;

    int m_transport;
    TlsContextPtr m_serverContext;
    std::shared_ptr<CStreamFlowGate> m_flow;
    std::shared_ptr<CStreamFlowGate> m_listenerFlow;
    std::unique_ptr<CKezSocketSysStream> m_socket;  // socket thread only
    // An accepted fd for the socket object made by the attach, and how taking it went;
    // written before the waited attach, read after it.
    int m_acceptFd = -1;
    bool m_acceptTaken = false;
};

// The gate of one connection's messages, with the budgets of the settings.
std::shared_ptr<CStreamFlowGate> MakeConnectionFlow();
