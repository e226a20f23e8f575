/*
 * Copies of an address point to one counted holder, so writing a peer through one of them changes
 * what all its sharers read, while assignment only moves a handle to another holder. The getters
 * read through the holder and fall back to empty text, false or -1 when there is none. Beside this
 * stand a capped text cache, the SDP direction words and thin wrappers over runtime helpers.
 */
#include "sip/message/addr_sip.h"

#include <utility>

#include "runtime/dtmf_digit.h"
#include "runtime/kez_random.h"

CAddrSIP::CAddrSIP() {
    Share(new CAddrRefSIP());
}

CAddrSIP::CAddrSIP(const CSocketPeerHandle& peer) {
    Share(new CAddrRefSIP(peer));
}

CAddrSIP::CAddrSIP(const CAddrSIP& other) {
    Share(other.holder_);
}

CAddrSIP& CAddrSIP::operator=(const CAddrSIP& other) {
    // Comparing holders also covers self-assignment. The old holder is released last, when this
    // handle already points to and counts the new one.
    if (holder_ != other.holder_) {
        CAddrRefSIP* old = holder_;
        holder_ = nullptr;
        Share(other.holder_);
        if (old) old->Release();
    }
    return *this;
}

CAddrSIP::~CAddrSIP() {
    if (holder_) holder_->Release();
}

// Overwrites holder_ without releasing it, so a caller must have no holder or have saved the old
// one. A new holder starts at count 0 and gets its first reference here.
void CAddrSIP::Share(CAddrRefSIP* holder) {
    holder_ = holder;
    if (holder_) holder_->AddRef();
}

void CAddrSIP::Assign(const CAddrSIP* other) {
    if (other) {
        *this = *other;
        return;
    }
    // The holder stays in place, so every handle sharing it loses the peer too.
    if (holder_) holder_->Peer().Release();
}

void CAddrSIP::SetPeerFrom(const CAddrSIP& other) {
    if (holder_ && other.holder_ && holder_ != other.holder_) holder_->Peer() = other.holder_->Peer();
}

void CAddrSIP::SetPeer(const CSocketPeerHandle& peer) {
    // A handle made with NoHolder gets its own holder here; copies taken from it earlier still
    // have none.
    if (!holder_) Share(new CAddrRefSIP());
    holder_->Peer() = peer;
}

void CAddrSIP::SetPeer(CSocketPeerHandle&& peer) {
    if (!holder_) Share(new CAddrRefSIP());
    holder_->Peer() = std::move(peer);
}

bool CAddrSIP::IsSame(const CAddrSIP& other) const {
    return holder_ && other.holder_ && holder_->Peer().IsSamePeer(other.holder_->Peer());
}

bool CAddrSIP::GetAddr(CSysStringA& address, int& port) const {
    if (!HasPeer()) {
        address.Empty();
        return false;
    }
    return holder_->Peer().GetAddress(address, port);
}

bool CAddrSIP::GetPeerInfo(CSysStringA& address, int& port, int& transport) const {
    if (!HasPeer()) {
        address.Empty();
        return false;
    }
    return holder_->Peer().GetEndpoint(address, port, transport);
}

void CAddrSIP::GetKey(CSysStringA& out) const {
    CSysStringA address;
    int port = 0;
    if (!GetAddr(address, port)) {
        out.Empty();
        return;
    }
    address.MakeLower();
    // Port 5060, address "HOST" and connection 7 give "5060:host:7".
    out.Format("%d:%s:%llu", port, address.GetText(),
               static_cast<unsigned long long>(holder_->Peer().GetConnectionId()));
}

int64_t CAddrSIP::GetConnId() const {
    return holder_ ? holder_->Peer().GetConnectionId() : -1;
}

const char* CAddrSIP::GetTransportName() const {
    if (IsUDP()) return "UDP";
    if (IsTCP()) return "TCP";
    if (IsTLS()) return "TLS";
    return "";
}

CSocketPeerHandle CAddrSIP::GetPeerHandle() const {
    return holder_ ? holder_->Peer() : CSocketPeerHandle();
}

void CTextMapSIP::Set(const char* key, const char* text, int32_t value) {
    // Removing first means that replacing a known key never empties the map. A new key arriving at
    // 4096 entries clears them all and becomes the only one.
    if (!map_.Remove(key) && map_.GetCount() >= kMaxEntries) map_.RemoveAll();
    Record r;
    r.text.AssignText(text);
    r.value = value;
    map_.Insert(CSysStringA(key), std::move(r));
}

bool CTextMapSIP::Get(const char* key, CSysStringA& text, int32_t& value) const {
    const Record* r = map_.Find(key);
    if (!r) {
        // On a miss the text is emptied, but value keeps what the caller had in it.
        text.Empty();
        return false;
    }
    text = r->text;
    value = r->value;
    return true;
}

const char* AnswerDirectionSDP(const char* offered) {
    if (TextEqualsNoCase(offered, "sendonly")) return "recvonly";
    if (TextEqualsNoCase(offered, "recvonly")) return "sendonly";
    if (TextEqualsNoCase(offered, "inactive")) return "inactive";
    return "sendrecv";
}

const char* DirectionTextSDP(int code) {
    static constexpr const char* kWords[4] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    return code >= 0 && code < 4 ? kWords[code] : "";
}

void SeedRandomSIP() {
    SeedRandomFromTicks();
}
bool ParseDigitDTMFSIP(const char* text, int& code) {
    int32_t value = 0;
    if (!ParseDigitDTMF(text, value)) return false;
    code = value;
    return true;
}
