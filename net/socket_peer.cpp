/*
 * Carries sends, connects and unpins from a peer handle through its shared record to the socket or
 * connection that owns it. Each record holds the owner's link, and the thread loop stored there
 * decides whether a call is made directly or posted. When the owner detaches, the link's pointers
 * become null, so surviving records keep their address but their calls do nothing. Handles count
 * references to the record; a pinned one also unpins the owner when it lets go.
 */
#include "net/socket_peer.h"

#include <cassert>
#include <cstring>

#include "net/socket_error.h"
#include "platform/thread_loop.h"

namespace {

constexpr int32_t kErrSendFailed = 290;

// A send or an unpin made on another thread, on its way to the owner's thread. It keeps
// its record (and so the link) alive until it has run there.
class CPostedOwnerCall final : public KezPlatform::LoopItem {
  public:
    // Copies the payload, because the sender's buffer may be gone by the time the owner's thread
    // runs the call. A negative length counts as 0.
    CPostedOwnerCall(CSocketPeerRecord* record, std::shared_ptr<CSocketOwnerLink> link, bool unpin,
                     const void* data, int length)
        : m_record(record),
          m_link(std::move(link)),
          m_unpin(unpin),
          m_data(static_cast<const char*>(data), length > 0 ? size_t(length) : 0) {
        // Balanced by Finish(), or by HandToOwner() when the post is refused.
        m_record->AddRef();
    }
    void Run() override {
        // The owner is cut, and destroyed, only on this thread: read here, it stays valid
        // for the call.
        if (CKezSocketAddrAccess* owner = m_link->owner.load(std::memory_order_acquire)) {
            if (m_unpin)
                owner->Unpin();
            else
                owner->Send(m_data.data(), int(m_data.size()), m_record->GetAddressText(),
                            m_record->GetPort());
        }
        Finish();
    }
    void Discard() override {
        // The owner's thread ended with this still queued: the send is lost.
        if (!m_unpin)
            ReportSocketError(m_record->GetTransport(), -1, kErrSendFailed, m_record->GetAddressText(),
                              m_record->GetPort());
        Finish();
    }

  private:
    // Ends the item's life after Run() or Discard(); no member may be touched afterwards.
    // Releasing here may free the record.
    void Finish() {
        m_record->Release();
        delete this;
    }
    CSocketPeerRecord* m_record;
    std::shared_ptr<CSocketOwnerLink> m_link;
    bool m_unpin;
    std::string m_data;
};

}  // namespace

// ---- owner ----

void CKezSocketAddrAccess::Send(const void*, int, const std::string&, int) {}
bool CKezSocketAddrAccess::Connect() {
    return false;
}
void CKezSocketAddrAccess::Unpin() {}

// By now the derived part is gone and virtual calls land in the empty defaults above, so this is
// only a backstop for owners that have not detached yet.
CKezSocketAddrAccess::~CKezSocketAddrAccess() {
    DetachAll();
}

// The first call fixes which thread owns the link, since it stores the loop current at that
// moment. After DetachAll() a further call makes a new link, while older records stay on the cut
// one.
const std::shared_ptr<CSocketOwnerLink>& CKezSocketAddrAccess::Link() {
    if (!link_) {
        link_ = std::make_shared<CSocketOwnerLink>();
        link_->owner.store(this, std::memory_order_release);
        link_->loop.store(KezPlatform::ThreadLoop::Current(), std::memory_order_release);
    }
    return link_;
}

void CKezSocketAddrAccess::DetachAll() {
    if (!link_) return;
    {
        // Waits for a post in progress on another thread; a later one finds the null pointers and
        // gives up.
        std::lock_guard<std::mutex> g(link_->handOff);
        link_->owner.store(nullptr, std::memory_order_release);
        link_->loop.store(nullptr, std::memory_order_release);
    }
    // Done after the guard's scope ends: the mutex lives inside the link, and dropping the last
    // reference while holding it would destroy a locked mutex.
    link_.reset();
}

std::size_t CKezSocketAddrAccess::RecordCount() const {
    return link_ ? link_->records.load(std::memory_order_acquire) : 0;
}

// ---- record ----

CSocketPeerRecord::CSocketPeerRecord(uint32_t ipv4, std::string addressText, int port, int transport,
                                     CKezSocketAddrAccess* owner)
    : ipv4_(ipv4),
      address_(std::move(addressText)),
      port_(port),
      transport_(transport),
      isUDP_(transport == 0),
      isTCP_(transport == 1),
      isTLS_(transport == 2) {
    // Without an owner the record is just an address; sends and unpins on it do nothing and
    // connecting fails.
    if (!owner) return;
    link_ = owner->Link();
    link_->records.fetch_add(1, std::memory_order_acq_rel);
}

void CSocketPeerRecord::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier work on the record visible before it
    // is deleted.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Counts down on the link the record was made with, even if the owner has since been cut or
    // has a new link.
    if (link_) link_->records.fetch_sub(1, std::memory_order_acq_rel);
    delete this;
}

bool CSocketPeerRecord::GetEndpoint(std::string& address, int& port, int& transport) const {
    address = address_;
    port = port_;
    transport = transport_;
    return true;
}

bool CSocketPeerRecord::HasOwner() const {
    return link_ && link_->owner.load(std::memory_order_acquire) != nullptr;
}

// The link must exist; callers check it first. A null loop answers false, which covers both an
// owner without a loop and a detached one: the caller then reads the owner pointer itself and
// finds null in the second case.
bool CSocketPeerRecord::OffOwnerThread() const {
    KezPlatform::ThreadLoop* loop = link_->loop.load(std::memory_order_acquire);
    return loop && loop != KezPlatform::ThreadLoop::Current();
}

void CSocketPeerRecord::HandToOwner(bool unpin, const void* data, int length) {
    std::lock_guard<std::mutex> g(link_->handOff);
    KezPlatform::ThreadLoop* loop = link_->loop.load(std::memory_order_acquire);
    // Read again under the lock, because the owner may have detached since OffOwnerThread()
    // looked.
    if (!link_->owner.load(std::memory_order_acquire) || !loop) return;  // cut loose: nothing to do
    auto* call = new CPostedOwnerCall(this, link_, unpin, data, length);
    // Once accepted, the item belongs to the loop and must not be touched here; it may already
    // have run and deleted itself.
    if (loop->Post(call)) return;
    // The owner's thread takes no more work. The call never ran: give back the reference
    // it took (the caller's handle keeps the record alive meanwhile).
    delete call;
    Release();
    if (!unpin) ReportSocketError(transport_, -1, kErrSendFailed, address_, port_);
}

void CSocketPeerRecord::SendToOwner(const void* data, int length) {
    // Empty and negative lengths are dropped silently, so a zero-length datagram cannot be sent
    // this way.
    if (!link_ || length <= 0) return;
    if (OffOwnerThread()) {
        HandToOwner(false, data, length);
        return;
    }
    if (CKezSocketAddrAccess* owner = link_->owner.load(std::memory_order_acquire))
        owner->Send(data, length, address_, port_);
}

bool CSocketPeerRecord::ConnectOwner() {
    if (!link_) return false;
    if (OffOwnerThread()) {
        // The negated literal is false, so the assert fires in debug builds; with NDEBUG the call
        // just returns false.
        assert(!"a peer is connected only on the thread that owns its connection");
        return false;
    }
    CKezSocketAddrAccess* owner = link_->owner.load(std::memory_order_acquire);
    return owner && owner->Connect();
}

void CSocketPeerRecord::UnpinOwner() {
    if (!link_) return;
    if (OffOwnerThread()) {
        HandToOwner(true, nullptr, 0);
        return;
    }
    if (CKezSocketAddrAccess* owner = link_->owner.load(std::memory_order_acquire)) owner->Unpin();
}

// ---- handle ----

CSocketPeerHandle::CSocketPeerHandle(CSocketPeerRecord* record, int64_t connectionId)
    : record_(record), connectionId_(record ? connectionId : -1) {
    if (record_) record_->AddRef();
}

void CSocketPeerHandle::TakePinned(CSocketPeerRecord* record, int64_t connectionId, CSocketPinKey) {
    if (record) record->AddRef();  // first, in case it is the record held now
    DropPinAndRecord();
    record_ = record;
    connectionId_ = record ? connectionId : -1;
    pinned_ = record != nullptr;
}

// The pin is left at its default of false: two pinned copies would each unpin the same connection.
CSocketPeerHandle::CSocketPeerHandle(const CSocketPeerHandle& other)
    : record_(other.record_), connectionId_(other.connectionId_) {
    if (record_) record_->AddRef();
}

CSocketPeerHandle& CSocketPeerHandle::operator=(const CSocketPeerHandle& other) {
    AssignFrom(&other);
    return *this;
}

// Takes over the source's reference without touching the count, then empties the source so that
// its destructor neither releases nor unpins.
CSocketPeerHandle::CSocketPeerHandle(CSocketPeerHandle&& other) noexcept
    : record_(other.record_), connectionId_(other.connectionId_), pinned_(other.pinned_) {
    other.record_ = nullptr;
    other.connectionId_ = -1;
    other.pinned_ = false;
}

CSocketPeerHandle& CSocketPeerHandle::operator=(CSocketPeerHandle&& other) noexcept {
    // Without this check a self-move would unpin the connection, drop the record and leave the
    // handle empty.
    if (this == &other) return *this;
    DropPinAndRecord();
    record_ = other.record_;
    connectionId_ = other.connectionId_;
    pinned_ = other.pinned_;
    other.record_ = nullptr;
    other.connectionId_ = -1;
    other.pinned_ = false;
    return *this;
}

CSocketPeerHandle::~CSocketPeerHandle() {
    DropPinAndRecord();
}

// Empties the handle before calling out, so code reached from the owner's Unpin() sees an empty
// handle and cannot drop the same pin twice. Unpinning comes before the release, since the release
// may delete the record that leads to the owner.
void CSocketPeerHandle::DropPinAndRecord() {
    CSocketPeerRecord* r = record_;
    const bool wasPinned = pinned_;
    pinned_ = false;
    record_ = nullptr;
    connectionId_ = -1;
    if (!r) return;
    if (wasPinned) r->UnpinOwner();
    r->Release();
}

// Overwrites the fields without releasing or unpinning, so it suits only a handle that holds
// nothing. Release() is the way to empty one in use.
void CSocketPeerHandle::InitEmpty() {
    record_ = nullptr;
    connectionId_ = -1;
    pinned_ = false;
}

void CSocketPeerHandle::Release() {
    DropPinAndRecord();
}

// Null empties this handle. Whatever the source, the result is unpinned, and a pin held before is
// given up, even when both handles share one record.
void CSocketPeerHandle::AssignFrom(const CSocketPeerHandle* other) {
    if (other == this) {
        // Assigning a handle to itself keeps the record; the result is not pinned.
        if (pinned_ && record_) record_->UnpinOwner();
        pinned_ = false;
        return;
    }
    // Take the new reference first, so that assigning a copy of the same record never
    // frees it on the way.
    CSocketPeerRecord* incoming = other ? other->record_ : nullptr;
    const int64_t id = other ? other->connectionId_ : -1;
    if (incoming) incoming->AddRef();
    DropPinAndRecord();
    record_ = incoming;
    connectionId_ = incoming ? id : -1;
}

// An empty handle, or a record whose transport is none of 0, 1 and 2, gives an empty name.
const char* CSocketPeerHandle::GetTransportName() const {
    if (IsUDP()) return "UDP";
    if (IsTCP()) return "TCP";
    if (IsTLS()) return "TLS";
    return "";
}

bool CSocketPeerHandle::GetAddress(std::string& address, int& port) const {
    // On false the outputs keep their old values, here and in the other getters below.
    if (!record_) return false;
    address = record_->GetAddressText();
    port = record_->GetPort();
    return true;
}

bool CSocketPeerHandle::GetEndpoint(std::string& address, int& port, int& transport) const {
    return record_ && record_->GetEndpoint(address, port, transport);
}

bool CSocketPeerHandle::GetAddress(CSysStringA& address, int& port) const {
    if (!record_) return false;
    address.AssignText(record_->GetAddressText().c_str());
    port = record_->GetPort();
    return true;
}

bool CSocketPeerHandle::GetEndpoint(CSysStringA& address, int& port, int& transport) const {
    if (!record_) return false;
    address.AssignText(record_->GetAddressText().c_str());
    port = record_->GetPort();
    transport = record_->GetTransport();
    return true;
}

bool CSocketPeerHandle::GetAddressNumeric(uint32_t& ipv4, int& port) const {
    if (!record_) return false;
    ipv4 = record_->GetIPv4();
    port = record_->GetPort();
    return true;
}

// A port of 0 or -1 on either side matches any port: 5060 matches 0 and 0 matches 5061, yet 5060
// does not match 5061. The relation is therefore not transitive and cannot serve as a key for sets
// or maps.
bool CSocketPeerHandle::IsSameAddress(const CSocketPeerHandle& other) const {
    if (!record_ || !other.record_) return false;
    const int a = record_->GetPort(), b = other.record_->GetPort();
    const bool anyPort = a == 0 || a == -1 || b == 0 || b == -1;
    if (a != b && !anyPort) return false;
    const uint32_t x = record_->GetIPv4(), y = other.record_->GetIPv4();
    // A numeric address of 0 counts as unknown and proves nothing; the texts then decide. They are
    // also compared when two known numbers differ.
    if (x != 0 && y != 0 && x == y) return true;
    const std::string& s = record_->GetAddressText();
    const std::string& t = other.record_->GetAddressText();
    // Two empty texts do not match, so two records without any address are not taken for the same
    // one.
    return !s.empty() && s == t;
}

// Stricter than the address match: transport and connection id must agree too, so two connections
// to one address and port remain different peers. Two empty handles are not the same peer.
bool CSocketPeerHandle::IsSamePeer(const CSocketPeerHandle& other) const {
    if (!record_ || !other.record_) return false;
    return record_->GetTransport() == other.record_->GetTransport() && IsSameAddress(other) &&
           connectionId_ == other.connectionId_;
}
