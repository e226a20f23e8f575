#include "net/socket_peer.h"

#include <mutex>

namespace {

// Recursive: an owner called under the lock (unpinning closes a connection) detaches
// its own records.
std::recursive_mutex& PeerLinkLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

// ---- owner ----

void CKezSocketAddrAccess::Send(const void*, int, const std::string&, int) {}
bool CKezSocketAddrAccess::Connect() {
    return false;
}
void CKezSocketAddrAccess::Unpin() {}

CKezSocketAddrAccess::~CKezSocketAddrAccess() {
    DetachAll();
}

void CKezSocketAddrAccess::DetachAll() {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    while (CSocketPeerRecord* r = head_) {
        head_ = r->next_;
        r->next_ = r->prev_ = nullptr;
        r->linked_ = false;
        r->owner_ = nullptr;
    }
    tail_ = nullptr;
    count_ = 0;
}

std::size_t CKezSocketAddrAccess::RecordCount() const {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    return count_;
}

// ---- record ----

CSocketPeerRecord::CSocketPeerRecord(uint32_t ipv4, std::string addressText, int port, int transport,
                                     CKezSocketAddrAccess* owner)
    : ipv4_(ipv4),
      address_(std::move(addressText)),
      port_(port),
      transport_(transport),
      owner_(owner),
      isUDP_(transport == 0),
      isTCP_(transport == 1),
      isTLS_(transport == 2) {
    if (!owner) return;
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    prev_ = owner->tail_;
    if (owner->tail_)
        owner->tail_->next_ = this;
    else
        owner->head_ = this;
    owner->tail_ = this;
    ++owner->count_;
    linked_ = true;
}

void CSocketPeerRecord::UnlinkLocked() {
    if (!linked_ || !owner_) return;
    if (prev_)
        prev_->next_ = next_;
    else
        owner_->head_ = next_;
    if (next_)
        next_->prev_ = prev_;
    else
        owner_->tail_ = prev_;
    --owner_->count_;
    next_ = prev_ = nullptr;
    linked_ = false;
    owner_ = nullptr;
}

void CSocketPeerRecord::Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
        UnlinkLocked();
    }
    delete this;
}

bool CSocketPeerRecord::GetEndpoint(std::string& address, int& port, int& transport) const {
    address = address_;
    port = port_;
    transport = transport_;
    return true;
}

bool CSocketPeerRecord::HasOwner() const {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    return owner_ != nullptr;
}

void CSocketPeerRecord::SendToOwner(const void* data, int length) {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    if (owner_) owner_->Send(data, length, address_, port_);
}

bool CSocketPeerRecord::ConnectOwner() {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    return owner_ && owner_->Connect();
}

void CSocketPeerRecord::UnpinOwner() {
    std::lock_guard<std::recursive_mutex> g(PeerLinkLock());
    if (owner_) owner_->Unpin();
}

// ---- handle ----

CSocketPeerHandle::CSocketPeerHandle(CSocketPeerRecord* record, int64_t connectionId, bool pinned)
    : record_(record), connectionId_(record ? connectionId : -1), pinned_(record && pinned) {
    if (record_) record_->AddRef();
}

CSocketPeerHandle::CSocketPeerHandle(const CSocketPeerHandle& other)
    : record_(other.record_), connectionId_(other.connectionId_) {
    if (record_) record_->AddRef();
}

CSocketPeerHandle& CSocketPeerHandle::operator=(const CSocketPeerHandle& other) {
    AssignFrom(&other);
    return *this;
}

CSocketPeerHandle::~CSocketPeerHandle() {
    DropPinAndRecord();
}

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

void CSocketPeerHandle::InitEmpty() {
    record_ = nullptr;
    connectionId_ = -1;
    pinned_ = false;
}

void CSocketPeerHandle::Release() {
    DropPinAndRecord();
}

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

const char* CSocketPeerHandle::GetTransportName() const {
    if (IsUDP()) return "UDP";
    if (IsTCP()) return "TCP";
    if (IsTLS()) return "TLS";
    return "";
}

bool CSocketPeerHandle::GetAddress(std::string& address, int& port) const {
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

bool CSocketPeerHandle::IsSameAddress(const CSocketPeerHandle& other) const {
    if (!record_ || !other.record_) return false;
    const int a = record_->GetPort(), b = other.record_->GetPort();
    const bool anyPort = a == 0 || a == -1 || b == 0 || b == -1;
    if (a != b && !anyPort) return false;
    const uint32_t x = record_->GetIPv4(), y = other.record_->GetIPv4();
    if (x != 0 && y != 0 && x == y) return true;
    const std::string& s = record_->GetAddressText();
    const std::string& t = other.record_->GetAddressText();
    return !s.empty() && s == t;
}

bool CSocketPeerHandle::IsSamePeer(const CSocketPeerHandle& other) const {
    if (!record_ || !other.record_) return false;
    return record_->GetTransport() == other.record_->GetTransport() && IsSameAddress(other) &&
           connectionId_ == other.connectionId_;
}
