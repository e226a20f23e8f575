/*
 * Routes SIP traffic by transport number: 0 goes to the UDP socket, 1 and 2 to the TCP and TLS
 * streams, all held by one main object behind the facade. A send made off the owning thread is
 * copied into a loop item, which calls SendTo again once it runs on the owning loop. The facade
 * and its queued sends share a small link object, which outlives the facade and tells a late send
 * that it is gone.
 */
#include "net/sip_socket.h"

#include <sys/socket.h>

#include <cassert>

#include "net/ipv4.h"
#include "net/local_address.h"
#include "net/sip_socket_main.h"
#include "net/socket_error.h"
#include "platform/thread_loop.h"

namespace {

constexpr int32_t kErrConnectPeer = 275;
constexpr int32_t kErrCapturePeer = 276;
constexpr int32_t kErrSendFailed = 290;
constexpr int kUdpReceiveSize = 16384;

}  // namespace

// How other threads reach the facade: cut (on the owning thread) when it goes.
struct CKezSocketLibSIP::OwnerLink {
    // Written only by the facade's constructor and destructor. The acquire load in a queued send
    // pairs with those release stores.
    std::atomic<CKezSocketLibSIP*> facade{nullptr};
    KezPlatform::ThreadLoop* loop = nullptr;  // fixed when the facade is made
};

namespace {

// A SendTo made on another thread, on its way to the owning thread.
class CPostedSendTo final : public KezPlatform::LoopItem {
  public:
    // Copies the bytes and the address, since the caller's buffer may be gone before the loop gets
    // to this item. The shared link keeps the owner data alive for as long as the item waits.
    CPostedSendTo(std::shared_ptr<CKezSocketLibSIP::OwnerLink> link, int transport, const void* data,
                  int length, const std::string& address, int port)
        : m_link(std::move(link)),
          m_transport(transport),
          m_data(static_cast<const char*>(data), size_t(length)),
          m_address(address),
          m_port(port) {}
    void Run() override {
        // The loop runs this on the owning thread, so SendTo takes its direct path and does not
        // post again. With the facade gone the data is dropped without a report.
        if (CKezSocketLibSIP* facade = m_link->facade.load(std::memory_order_acquire))
            facade->SendTo(m_transport, m_data.data(), int(m_data.size()), m_address, m_port);
        delete this;
    }
    void Discard() override {
        // Run and Discard each delete the item, so exactly one of them may be called on it, and
        // nobody may touch it afterwards.
        ReportSocketError(m_transport, -1, kErrSendFailed, m_address, m_port);
        delete this;
    }

  private:
    std::shared_ptr<CKezSocketLibSIP::OwnerLink> m_link;
    int m_transport;
    std::string m_data;
    std::string m_address;
    int m_port;
};

}  // namespace

CKezSocketMainNET::CKezSocketMainNET(CKezSocketLibSIP* facade)
    : CKezSocketUDP(NextSocketConnectionId()), m_tcp(this, 1), m_tls(this, 2), m_facade(facade) {}

CKezSocketMainNET::~CKezSocketMainNET() {
    m_tls.Close();
    m_tcp.Close();
    CloseUDP();
}

CKezStreamTransport* CKezSocketMainNET::Stream(int transport) {
    // Null stands for UDP as well as for an unknown number, so callers that must tell the two
    // apart test for 0 first.
    return transport == 1 ? &m_tcp : transport == 2 ? &m_tls : nullptr;
}

CKezSocketLibSIP::CKezSocketLibSIP()
    : m_main(std::make_unique<CKezSocketMainNET>(this)), m_link(std::make_shared<OwnerLink>()) {
    m_link->facade.store(this, std::memory_order_release);
    // Remembers the constructing thread's loop. It does not change later, so other threads can
    // read it without a lock.
    m_link->loop = KezPlatform::ThreadLoop::Current();
}

CKezSocketLibSIP::~CKezSocketLibSIP() {
    // Sends still on their way find no facade (its callers keep it alive while they call).
    m_link->facade.store(nullptr, std::memory_order_release);
    // The link is cut before the sockets go, so a queued send cannot reach a main object that is
    // being destroyed.
    m_main.reset();
}

bool CKezSocketLibSIP::OnOwnerThread() const {
    // Without a loop there is nowhere to post, so every thread counts as the owner and sends go
    // out directly on the caller's thread.
    return !m_link->loop || m_link->loop == KezPlatform::ThreadLoop::Current();
}

void CKezSocketLibSIP::StartupWinsock() {}

int32_t CKezSocketLibSIP::GetLastSocketErrorCode() {
    return ::GetLastSocketErrorCode();
}

const std::string& CKezSocketLibSIP::GetLastOpenErrorText() const {
    return m_main->m_lastOpenError;
}

bool CKezSocketLibSIP::OpenSocket(int transport, const std::string& address, int port,
                                  const std::string& certText) {
    assert(OnOwnerThread() && "the SIP sockets are opened on the thread that owns them");
    // Cleared first so that text from an earlier failure does not survive a later open. It is
    // filled only when a stream fails: a UDP failure or an unknown transport leaves it empty.
    m_main->m_lastOpenError.clear();
    if (transport == 0) {
        m_main->DetachAll();
        return m_main->OpenUDP(address, port, true, kUdpReceiveSize);
    }
    CKezStreamTransport* stream = m_main->Stream(transport);
    if (!stream) return false;
    bool ok = stream->Open(address, port, certText);
    if (!ok) m_main->m_lastOpenError = stream->Listener().LastErrorText();
    return ok;
}

void CKezSocketLibSIP::CloseSocket(int transport) {
    assert(OnOwnerThread() && "the SIP sockets are closed on the thread that owns them");
    // The three tests are independent rather than chained, so that -1 passes each of them and
    // closes UDP, then TCP, then TLS.
    if (transport == 0 || transport == -1) m_main->CloseUDP();
    if (transport == 1 || transport == -1) m_main->m_tcp.Close();
    if (transport == 2 || transport == -1) m_main->m_tls.Close();
}

bool CKezSocketLibSIP::SetBufferSizes(int transport, int sendSize, int receiveSize) {
    // Streams report success without applying the sizes. Only UDP uses them, and it has to be open
    // already.
    if (transport == 1 || transport == 2) return true;
    if (transport != 0 || !m_main->IsOpen()) return false;
    return m_main->SetSocketBuffers(sendSize, receiveSize);
}

bool CKezSocketLibSIP::CapturePeer(int transport, const std::string& address, int port,
                                   CSocketPeerHandle& handle) {
    assert(OnOwnerThread() && "peers are captured on the thread that owns the SIP sockets");
    // Only a pinned handle owns its connection; releasing a copy closes nothing.
    handle.Release();
    bool ok = false;
    if (transport == 0) {
        uint32_t ip = 0;
        std::string dotted;
        // The name is resolved once, here, and the record keeps the numeric address and its dotted
        // text. If either step fails, the handle stays released and 276 is reported.
        if (ResolveIPv4(address, &ip) && IPv4ToText(ip, dotted)) {
            handle = CSocketPeerHandle(new CSocketPeerRecord(ip, dotted, port, 0, m_main.get()),
                                       m_main->GetConnectionId());
            ok = true;
        }
    } else if (CKezStreamTransport* stream = m_main->Stream(transport)) {
        ok = stream->CapturePeer(address, port, handle);
    }
    if (!ok) ReportSocketError(transport, -1, kErrCapturePeer, address, port);
    return ok;
}

bool CKezSocketLibSIP::ConnectPeer(const CSocketPeerHandle& handle) {
    CSocketPeerRecord* record = handle.GetRecord();
    if (record && record->ConnectOwner()) return true;
    // A handle without a record is reported as transport 0 with an empty address and port -1.
    ReportSocketError(record ? record->GetTransport() : 0, -1, kErrConnectPeer,
                      record ? record->GetAddressText() : std::string(), record ? record->GetPort() : -1);
    return false;
}

void CKezSocketLibSIP::UnpinPeer(CSocketPeerHandle& handle) {
    CSocketPeerRecord* record = handle.GetRecord();
    if (!record || record->IsUDP() || !handle.IsPinned()) return;
    // The pin is cleared before the owner is told, so a second call with the same handle stops at
    // the check above and the connection is not released twice.
    handle.ClearPin();
    record->UnpinOwner();
}

void CKezSocketLibSIP::SendToPeer(const CSocketPeerHandle& handle, const void* data, int length) {
    if (CSocketPeerRecord* record = handle.GetRecord(); record && length > 0)
        record->SendToOwner(data, length);
}

void CKezSocketLibSIP::SendTo(int transport, const void* data, int length, const std::string& address,
                              int port) {
    if (length <= 0) return;
    if (!OnOwnerThread()) {
        auto* send = new CPostedSendTo(m_link, transport, data, length, address, port);
        // A refused item still belongs to this function. It is deleted directly, without Discard,
        // so the failure is reported once, by the line below.
        if (!m_link->loop->Post(send)) {
            delete send;
            ReportSocketError(transport, -1, kErrSendFailed, address, port);
        }
        return;
    }
    if (transport == 0) {
        // Reached on the owning thread only. A transport other than 0, 1 or 2 matches neither
        // branch and sends nothing.
        m_main->SendDatagramTo(data, length, address, port);
    } else if (CKezStreamTransport* stream = m_main->Stream(transport)) {
        stream->Table().SendOnStream(data, size_t(length), address, port);
    }
}

bool CKezSocketLibSIP::GetLocalAddressForPeer(const CSocketPeerHandle& handle, const std::string& destination,
                                              std::string& address, int& port) {
    CSocketPeerRecord* record = handle.GetRecord();
    if (!record) return false;
    return GetLocalAddress(record->GetTransport(), destination, address, port);
}

bool CKezSocketLibSIP::GetLocalAddress(int transport, const std::string& destination, std::string& address,
                                       int& port) {
    if (CKezStreamTransport* stream = m_main->Stream(transport)) {
        // The listener's address and port, which peers can reach, not a connection's own.
        if (!stream->Listener().GetListenerAddress(address, port)) {
            // A stream without a listener address still ends in a true return, so port -1 is the
            // caller's sign that there is no listening port to advertise.
            address.clear();
            port = -1;
        }
    } else {
        // Any number that is not a stream lands here, so an unknown transport gets the UDP address
        // and port.
        address = m_main->GetListenAddress();
        port = m_main->GetListenPort();
    }
    address = LocalAddressToward(address, destination);
    return true;
}

// The events do nothing by default, so a derived class overrides only those it needs.
void CKezSocketLibSIP::OnSocketAccepted(int, const CSocketPeerHandle&) {}
void CKezSocketLibSIP::OnSocketConnected(int, const CSocketPeerHandle&) {}
void CKezSocketLibSIP::OnSocketConnectFailed(int, const CSocketPeerHandle&) {}
void CKezSocketLibSIP::OnSocketClosed(int, const CSocketPeerHandle&) {}
void CKezSocketLibSIP::OnSocketData(int, const char*, int, const CSocketPeerHandle&) {}
