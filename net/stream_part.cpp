/*
 * Links an object on its owning thread with a socket object on a pool thread. Commands go out
 * through RunCommand, which waits, or PostSendJob, which does not, and OnJob carries them out on
 * the socket. What the socket reports comes back through Post as a numbered runnable, which
 * OnRunnable hands to the subclass. Binding must succeed before any command, and unbinding stops
 * both directions.
 */
#include "net/stream_part.h"

#include <unistd.h>

#include <atomic>

#include "net/socket_error.h"

namespace {

constexpr int32_t kErrNoPoolThread = 262;
constexpr int32_t kErrCommandNotPosted = 263;
constexpr int32_t kErrSocketGeneral = 267;

std::atomic<uint64_t> g_connectionIds{0};

}  // namespace

int64_t NextSocketConnectionId() {
    uint64_t cur = g_connectionIds.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        // Zero is never handed out. The result is cast to signed, so ids from 0x8000000000000000
        // up appear negative: the last one before the wrap to 1 reads as -2. A failed exchange
        // reloads cur, and next is worked out again.
        next = cur >= 0xFFFFFFFFFFFFFFFEull ? 1 : cur + 1;
    } while (!g_connectionIds.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return int64_t(next);
}

std::shared_ptr<CStreamFlowGate> MakeConnectionFlow() {
    const CStreamSocketSettings& s = StreamSocketSettings();
    CStreamFlowGate::Limits limits;
    limits.count = s.inFlightMessages;
    limits.size = int64_t(s.inFlightBytes);
    // Integer halves: a count limit of 5 resumes at 2, and a limit of 1 at 0.
    limits.resumeCount = limits.count / 2;
    limits.resumeSize = limits.size / 2;
    return std::make_shared<CStreamFlowGate>(limits);
}

CStreamIncomingNode::~CStreamIncomingNode() {
    // Whoever takes the descriptor must set fd to -1, or it is closed here under its new owner.
    if (fd >= 0) ::close(fd);
}

// Nothing is bound yet, so SetFlow can still replace the gate before OnAttach passes it to the
// socket.
CKezSocketSysStreamPart::CKezSocketSysStreamPart(int transport, TlsContextPtr serverContext,
                                                 std::shared_ptr<CStreamFlowGate> listenerFlow)
    : CKezThreadPoolUILib(KezRuntime::kPoolRowSocket),
      m_id(NextSocketConnectionId()),
      m_transport(transport),
      m_serverContext(std::move(serverContext)),
      m_flow(MakeConnectionFlow()),
      m_listenerFlow(std::move(listenerFlow)) {}

CKezSocketSysStreamPart::~CKezSocketSysStreamPart() {
    UnbindParts();
}

// The runnable is attached first, so events have somewhere to go as soon as the socket thread
// starts; it is detached again if the pool attach fails.
bool CKezSocketSysStreamPart::BindParts() {
    if (!AttachToCurrentThread()) {
        ReportSocketError(m_transport, -1, kErrSocketGeneral, "", 0);
        return false;
    }
    if (!AttachPool()) {
        DetachThread();
        ReportSocketError(m_transport, -1, kErrNoPoolThread, "", 0);
        return false;
    }
    return true;
}

bool CKezSocketSysStreamPart::BindPartsTakingAccepted(int fd) {
    // Both fields are set before BindParts, because OnAttach reads them on the socket thread
    // during that call.
    m_acceptFd = fd;
    m_acceptTaken = false;
    const bool bound = BindParts();
    if (m_acceptFd >= 0) ::close(m_acceptFd);  // the attach never ran
    m_acceptFd = -1;
    // Attached, but the socket refused the descriptor: the binding is undone so the caller sees
    // one plain failure.
    if (bound && !m_acceptTaken) UnbindParts();
    return bound && m_acceptTaken;
}

void CKezSocketSysStreamPart::UnbindParts() {
    // The runnable goes first, so events raised while the socket shuts down are dropped instead of
    // reaching a closing object.
    DetachThread();
    if (IsBound()) DetachPool();
}

bool CKezSocketSysStreamPart::RunCommand(CKezSocketCommand& command) {
    // The last argument makes the post wait, which is what allows the command to live on the
    // caller's stack.
    if (!IsBound() || !PostJob(command.command, &command, 0, true)) {
        ReportSocketError(m_transport, -1, kErrCommandNotPosted, command.address, command.port);
        return false;
    }
    return command.result;
}

bool CKezSocketSysStreamPart::CreateSocket(const std::string& address, int port, bool listener,
                                           std::string* error) {
    CKezSocketCommand create;
    create.command = kStreamCommandCreate;
    create.address = address;
    create.port = port;
    create.listener = listener;
    if (RunCommand(create)) return true;
    // A command that did not reach the socket thread has been reported already.
    if (create.ran) ReportOpenFailure(m_transport, create.stage, create.sysError, address, port);
    // Left empty when the command never ran.
    if (error) *error = create.error;
    return false;
}

void CKezSocketSysStreamPart::PostSendJob(const void* data, size_t length) {
    if (!IsBound() || length == 0) return;
    // Nobody waits for a send, so the command lives on the heap. OnJob deletes it once posted; if
    // posting fails it is deleted here.
    auto* cmd = new CKezSocketCommand;
    cmd->command = kStreamCommandSend;
    cmd->data.assign(static_cast<const char*>(data), length);
    if (!PostJob(kStreamCommandSend, cmd, 0, false)) delete cmd;
}

void CKezSocketSysStreamPart::OnAttach() {
    m_socket =
        std::make_unique<CKezSocketSysStream>(m_transport, this, m_flow, m_serverContext, m_listenerFlow);
    if (m_acceptFd >= 0) {
        const int fd = m_acceptFd;
        // Cleared before the take, which tells BindPartsTakingAccepted that the descriptor is no
        // longer its to close.
        m_acceptFd = -1;
        m_acceptTaken = m_socket->TakeAccepted(fd, nullptr);  // takes the fd either way
    }
}

void CKezSocketSysStreamPart::OnDetach() {
    m_socket.reset();
}

void CKezSocketSysStreamPart::OnJob(int32_t id, void* pointer, uint64_t) {
    auto* cmd = static_cast<CKezSocketCommand*>(pointer);
    if (!cmd) return;
    if (!m_socket) {
        // Only sends are heap commands owned by the job; the others belong to the waiting caller
        // and must not be deleted.
        if (id == kStreamCommandSend) delete cmd;
        return;
    }
    CKezSocketSysStream& s = *m_socket;
    cmd->ran = true;
    switch (id) {
        case kStreamCommandCreate:
            cmd->result = s.Create(cmd->address, cmd->port, cmd->listener, &cmd->error);
            // Copied into the command because the owning thread may not touch the socket object to
            // ask for them.
            if (!cmd->result) {
                cmd->stage = s.LastOpenStage();
                cmd->sysError = s.LastSysError();
            }
            break;
        case kStreamCommandLocalName:
            // Address and port are outputs here.
            cmd->result = s.GetLocalName(cmd->address, cmd->port);
            break;
        case kStreamCommandConnect:
            cmd->result = s.ConnectTo(cmd->ipv4, cmd->port, cmd->address, &cmd->error);
            break;
        case kStreamCommandSend:
            s.Send(cmd->data.data(), cmd->data.size());
            delete cmd;
            break;
        case kStreamCommandBuffers:
            cmd->result = s.SetBuffers(cmd->sendSize, cmd->receiveSize);
            break;
        case kStreamCommandListen:
            cmd->result = s.Listen(1024, &cmd->error);
            break;
        default:
            break;
    }
}

void CKezSocketSysStreamPart::Post(int32_t id, CKezRunnableNodeUI* node) {
    // A runnable already unbound (the object is closing) drops the event.
    if (!PostRunnable(id, nullptr, 0, node)) delete node;
}

void CKezSocketSysStreamPart::OnStreamIncoming(int fd, const sockaddr_in& peer, CStreamFlowCredit credit) {
    Post(kStreamEventIncoming, new CStreamIncomingNode(fd, peer, std::move(credit)));
}

void CKezSocketSysStreamPart::OnStreamMessage(std::string message, CStreamFlowCredit credit) {
    // The credit travels inside the node, so it stays held until the node is destroyed.
    Post(kStreamEventMessage, new CKezSocketSysData(std::move(message), std::move(credit)));
}

void CKezSocketSysStreamPart::RaiseData(IKezSocketEventsNET* events, CKezRunnableNodeUI* node,
                                        const CSocketPeerHandle& handle) {
    // The cast is unchecked, so only a message event's node may be passed. The handler gets a
    // pointer into that node and must copy what it keeps.
    const std::string& message = static_cast<CKezSocketSysData*>(node)->message;
    events->OnTransportData(m_transport, message.data(), int(message.size()), handle);
}

void CKezSocketSysStreamPart::OnRunnable(int32_t id, void* pointer, uint64_t, CKezRunnableNodeUI* node) {
    OnStreamEvent(id, pointer, node);
}
