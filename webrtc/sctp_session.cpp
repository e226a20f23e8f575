/*
 * Runs one data channel's SCTP association in memory: DTLS payload goes in through Input, and
 * packets to send come out through the facade's OnPacketOutSCTP. The stack calls back through a
 * registered conn address, directly on the media thread or from its timer thread, whose calls are
 * copied, posted and replayed in OnRunnable. An association-up notification sets m_assoc, the
 * socket Send writes to, while message data goes to m_channel, which sends and reports through
 * this object. Input does nothing until Open has succeeded, and text also needs an association and
 * an open channel.
 */
#include "webrtc/sctp_session.h"

#include "webrtc/data_channel.h"
#include "webrtc/sctp_stack.h"

#include "runtime/runnable.h"
#include "runtime/utf_text.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace KezWebRTC {
namespace {

constexpr int32_t kPostOutput = 101;
constexpr int32_t kPostReceive = 102;
constexpr uint32_t kPathMtuSCTP = 1200;

constexpr const char* kText401 = "Failed to open SCTP data channel";
constexpr const char* kText402 = "Failed to open SCTP socket";
constexpr const char* kText403Bind = "Failed to bind SCTP socket";
constexpr const char* kText403Listen = "Failed to listen on SCTP socket";
constexpr const char* kText404 = "Failed to send SCTP ACK";
constexpr const char* kText405 = "SCTP connection lost";
constexpr const char* kText406 = "Failed to send data SCTP";

// A copy of what the stack handed over on another thread, for the media thread.
class CSendDataSCTP final : public KezSystemWebRTC::CKezRunnableNodeUI {
  public:
    CSendDataSCTP(const uint8_t* data, std::size_t length) : bytes(data, data + length) {}
    // An owned copy, since the stack's buffer need not outlive its callback. The fields below are
    // filled for kPostReceive only.
    std::vector<uint8_t> bytes;
    struct socket* sock = nullptr;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    int flags = 0;
};

}  // namespace

// Lives on the media thread except for the two OnConn callbacks, which the timer thread may enter
// with the registry's lock held. With ownerThread false they may only copy and post.
class CKezMainSCTP final : public KezSystemWebRTC::CKezRunnableUILib,
                           public CConnEndpointSCTP,
                           public CDataChannelSCTP::IActions {
  public:
    explicit CKezMainSCTP(CKezSessionSCTP& facade) : m_facade(facade), m_channel(*this) {}
    ~CKezMainSCTP() override { Close(); }

    // Starts from a closed state, so a second call drops the running association and takes a new
    // conn address. A step that fails goes through Fail, which undoes the earlier ones.
    bool Open() {
        Close();
        // The address comes before the socket because it is the receive callback's user data and,
        // through LocalAddress, the address to bind.
        m_conn = RegisterConnSCTP(this);
        if (!m_conn) return Fail(402, kText402);
        m_listen = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &OnReceiveSCTP, nullptr, 0, m_conn);
        if (!m_listen) return Fail(402, kText402);
        m_bOpen = true;
        // Accepted sockets inherit this. A full send buffer then makes usrsctp_sendv fail at once
        // instead of stalling the media thread.
        usrsctp_set_non_blocking(m_listen, 1);
        for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_PEER_ADDR_CHANGE, SCTP_REMOTE_ERROR,
                              SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT}) {
            struct sctp_event event = {};
            event.se_assoc_id = SCTP_ALL_ASSOC;
            event.se_type = type;
            event.se_on = 1;
            usrsctp_setsockopt(m_listen, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
        }
        // Linger on with zero seconds makes a close abort the association instead of waiting for a
        // graceful shutdown with the peer.
        const struct linger linger = {1, 0};
        usrsctp_setsockopt(m_listen, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
        // Without this a short text could be held back until earlier data is acknowledged.
        const int on = 1;
        usrsctp_setsockopt(m_listen, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
        // Packets travel inside DTLS records of at most 1200 bytes' worth of payload, and
        // there is no path to discover: the associations the socket accepts start so.
        SetPathMtu(m_listen, SCTP_FUTURE_ASSOC, false);
        struct sockaddr_conn local = LocalAddress();
        if (usrsctp_bind(m_listen, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0)
            return Fail(403, kText403Bind);
        if (usrsctp_listen(m_listen, 5) < 0) return Fail(403, kText403Listen);
        if (!AttachToCurrentThread()) return Fail(402, kText402);
        return true;
    }

    // Also runs from Open, Fail and the destructor, so it must cope with a half-built or already
    // closed object: the address and the socket are released only if present.
    void Close() {
        DetachThread();
        void* conn = m_conn;
        m_conn = nullptr;
        // Cleared before the socket is closed, so that a packet the close itself produces is not
        // passed to the facade.
        m_bOpen = false;
        // From here on no callback of the stack reaches this object.
        if (conn) DeregisterConnSCTP(conn);
        // Closing the listening socket aborts the association it accepted too.
        if (m_listen) usrsctp_close(m_listen);
        m_listen = nullptr;
        m_assoc = nullptr;
        m_channel.Reset();
    }

    // The stack may answer before this returns, so OnPacketOutSCTP and OnTextReceivedSCTP can run
    // inside the call. m_conn tells the stack which endpoint the packet belongs to.
    void Input(const uint8_t* data, int length) {
        if (!m_bOpen || !m_conn || !data || length <= 0) return;
        usrsctp_conninput(m_conn, data, static_cast<std::size_t>(length), 0);
    }

    bool SendText(const char16_t* text, int length) {
        if (!m_assoc || !m_channel.IsOpen() || !text) return false;
        // A negative length means the text is zero-terminated.
        const std::size_t count =
            length < 0 ? std::char_traits<char16_t>::length(text) : static_cast<std::size_t>(length);
        if (count == 0) return false;
        // The first conversion only measures and the second writes. A single euro sign is one
        // UTF-16 unit but 3 bytes of UTF-8, so the unit count cannot size the buffer.
        const std::ptrdiff_t bytes = Utf16ToUtf8(text, count);
        if (bytes <= 0) return false;
        std::string utf8(static_cast<std::size_t>(bytes), '\0');
        Utf16ToUtf8(text, count, utf8.data());
        if (Send(kOwnStreamSCTP, kPpidTextSCTP, utf8.data(), utf8.size())) return true;
        m_facade.OnErrorSCTP(406, kText406);
        return false;
    }

    bool IsOpen() const { return m_bOpen; }
    bool IsChannelOpen() const { return m_channel.IsOpen(); }
    uint64_t DroppedCount() const { return m_channel.GetDroppedCount(); }

    // ---- the stack's callbacks ----
    void OnConnOutputSCTP(const uint8_t* packet, std::size_t length, bool ownerThread) override {
        // The timer thread may read m_bOpen here while the media thread changes it, which is why
        // it is atomic.
        if (!m_bOpen) return;
        if (ownerThread) {
            m_facade.OnPacketOutSCTP(packet, static_cast<int>(length));
            return;
        }
        auto* item = new CSendDataSCTP(packet, length);
        // The queue takes the item over only if the post succeeds; a refused one still belongs to
        // this method.
        if (!PostRunnable(kPostOutput, nullptr, 0, item)) delete item;
    }

    void OnConnReceiveSCTP(struct socket* sock, const uint8_t* data, std::size_t length, uint16_t stream,
                           uint32_t ppid, int flags, bool ownerThread) override {
        if (ownerThread) {
            Receive(sock, data, length, stream, ppid, flags);
            return;
        }
        auto* item = new CSendDataSCTP(data, length);
        // The socket travels with the bytes because an association-up notification is where
        // m_assoc gets its value.
        item->sock = sock;
        item->stream = stream;
        item->ppid = ppid;
        item->flags = flags;
        if (!PostRunnable(kPostReceive, nullptr, 0, item)) delete item;
    }

    void OnRunnable(int32_t id, void*, uint64_t, KezSystemWebRTC::CKezRunnableNodeUI* node) override {
        auto* item = static_cast<CSendDataSCTP*>(node);
        // An item may be handled after the session was closed; its packet or message is then
        // dropped.
        if (!item || !m_bOpen) return;
        if (id == kPostOutput)
            m_facade.OnPacketOutSCTP(item->bytes.data(), static_cast<int>(item->bytes.size()));
        else if (id == kPostReceive)
            Receive(item->sock, item->bytes.data(), item->bytes.size(), item->stream, item->ppid,
                    item->flags);
    }

    // ---- what the channel asks for ----
    bool SendControlSCTP(uint16_t stream, const uint8_t* data, std::size_t length) override {
        return Send(stream, kPpidControlSCTP, data, length);
    }
    void DeliverTextSCTP(const char16_t* text, std::size_t length) override {
        m_facade.OnTextReceivedSCTP(text, static_cast<int>(length));
    }
    void ReportErrorSCTP(int32_t code) override {
        m_facade.OnErrorSCTP(code, code == 401 ? kText401 : kText404);
    }

  private:
    struct sockaddr_conn LocalAddress() const {
        struct sockaddr_conn address = {};
        address.sconn_family = AF_CONN;
        address.sconn_port = htons(kPortSCTP);
        // The peer has this conn address too, since Input hands its packets in under m_conn.
        address.sconn_addr = m_conn;
        return address;
    }

    // Fixes the packet size at 1200 and turns path discovery off. Without an address it sets the
    // default for future associations of the socket; with one it sets the path of the association
    // that just came up.
    void SetPathMtu(struct socket* sock, sctp_assoc_t assoc, bool withAddress) {
        struct sctp_paddrparams params = {};
        if (withAddress) {
            struct sockaddr_conn address = LocalAddress();
            std::memcpy(&params.spp_address, &address, sizeof address);
        }
        params.spp_assoc_id = assoc;
        params.spp_flags = SPP_PMTUD_DISABLE;
        params.spp_pathmtu = kPathMtuSCTP;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
    }

    // Sends one whole message on the accepted socket, never on the listening one. False before an
    // association is up or when the stack refuses the data; reporting that is left to the caller.
    bool Send(uint16_t stream, uint32_t ppid, const void* data, std::size_t length) {
        if (!m_assoc) return false;
        struct sctp_sndinfo info = {};
        info.snd_sid = stream;
        info.snd_flags = SCTP_EOR;
        // The stack carries this value untouched, so it is put in network order here, as
        // OnReceiveSCTP turns it back on arrival.
        info.snd_ppid = htonl(ppid);
        info.snd_context = 0;
        return usrsctp_sendv(m_assoc, data, length, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) >=
               0;
    }

    void Receive(struct socket* sock, const uint8_t* data, std::size_t length, uint16_t stream, uint32_t ppid,
                 int flags) {
        // Notifications arrive through the same callback as data, told apart by this flag alone;
        // their bytes must not reach the channel as a message.
        if (flags & MSG_NOTIFICATION) {
            OnNotification(sock, data, length);
            return;
        }
        // Without MSG_EOR the bytes are only part of a message and more will follow.
        m_channel.OnDelivery(data, length, stream, ppid, (flags & MSG_EOR) != 0);
    }

    void OnNotification(struct socket* sock, const uint8_t* data, std::size_t length) {
        using Header = decltype(sctp_notification::sn_header);
        if (length < sizeof(Header)) return;
        Header header;
        // Copied out because a byte buffer need not be aligned for these structs. The header is
        // read first, and the larger struct only once the type and the length allow it.
        std::memcpy(&header, data, sizeof header);
        if (header.sn_type != SCTP_ASSOC_CHANGE || length < sizeof(struct sctp_assoc_change)) return;
        struct sctp_assoc_change change;
        std::memcpy(&change, data, sizeof change);
        // The association comes up on a socket of its own, made by the stack from the listening
        // one.
        if (change.sac_state == SCTP_COMM_UP && sock && sock != m_listen) {
            // Set before OnAssociationUp, because the channel's opening message goes through Send,
            // which refuses while m_assoc is null.
            m_assoc = sock;
            SetPathMtu(sock, change.sac_assoc_id, true);
            m_channel.OnAssociationUp();
        } else if (change.sac_state == SCTP_COMM_LOST) {
            m_facade.OnErrorSCTP(405, kText405);
        }
    }

    // Closes before reporting, so the error handler already finds the session closed.
    bool Fail(int32_t code, const char* text) {
        Close();
        m_facade.OnErrorSCTP(code, text);
        return false;
    }

    CKezSessionSCTP& m_facade;
    CDataChannelSCTP m_channel;
    void* m_conn = nullptr;
    struct socket* m_listen = nullptr;
    struct socket* m_assoc = nullptr;
    std::atomic<bool> m_bOpen{false};
};

CKezSessionSCTP::CKezSessionSCTP() : m_pMain(std::make_unique<CKezMainSCTP>(*this)) {}

// Defined here, where CKezMainSCTP is complete. The derived class is already gone when m_pMain
// closes, so Close must cut off the stack's callbacks before it closes the socket, or they could
// reach the pure virtuals.
CKezSessionSCTP::~CKezSessionSCTP() = default;

bool CKezSessionSCTP::OpenSocketSCTP() {
    return m_pMain->Open();
}

void CKezSessionSCTP::InputSCTP(const uint8_t* data, int length) {
    m_pMain->Input(data, length);
}

bool CKezSessionSCTP::SendDataChannelText(const char16_t* text, int length) {
    return m_pMain->SendText(text, length);
}

void CKezSessionSCTP::CloseSCTP() {
    m_pMain->Close();
}

bool CKezSessionSCTP::IsOpenSCTP() const {
    return m_pMain->IsOpen();
}

bool CKezSessionSCTP::IsChannelOpenSCTP() const {
    return m_pMain->IsChannelOpen();
}

uint64_t CKezSessionSCTP::GetDroppedMessageCountSCTP() const {
    return m_pMain->DroppedCount();
}

}  // namespace KezWebRTC
