#pragma once
// Remote ends of SIP messages and of the SIP core's records: CAddrSIP shares one holder of
// a socket-layer peer handle between many copies, so a peer learnt later (a TCP connection
// opened after a message was built) is seen by all of them.
//
// A holder's count is atomic: copies of one message travel between the SIP server thread
// and the transport threads, and the last one to let go may be on either.

#include <atomic>
#include <cstdint>

#include "net/socket_peer.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"

class CAddrRefSIP {
  public:
    CAddrRefSIP() = default;
    explicit CAddrRefSIP(const CSocketPeerHandle& peer) : peer_(peer) {}
    CAddrRefSIP(const CAddrRefSIP&) = delete;
    CAddrRefSIP& operator=(const CAddrRefSIP&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the holder (and releases its peer) when the last reference goes.
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int RefCount() const { return refs_.load(std::memory_order_relaxed); }
    CSocketPeerHandle& Peer() { return peer_; }
    const CSocketPeerHandle& Peer() const { return peer_; }

  private:
    ~CAddrRefSIP() = default;
    CSocketPeerHandle peer_;
    std::atomic<int32_t> refs_{0};
};

class CAddrSIP {
  public:
    struct NoHolder {};

    // A new holder with an empty peer.
    CAddrSIP();
    // A new holder with a copy of the peer handle.
    explicit CAddrSIP(const CSocketPeerHandle& peer);
    // No holder at all (the form a message's destination starts with).
    explicit CAddrSIP(NoHolder) {}
    CAddrSIP(const CAddrSIP& other);
    CAddrSIP& operator=(const CAddrSIP& other);
    ~CAddrSIP();

    // Shares the other's holder; with null, empties the peer of this handle's own holder.
    void Assign(const CAddrSIP* other);
    // When both have holders: this holder's peer becomes the other's (every sharer sees it).
    void SetPeerFrom(const CAddrSIP& other);
    // Replaces the shared peer itself (the socket layer's capture fills it this way).
    void SetPeer(const CSocketPeerHandle& peer);
    // The same with the handle moved in: a pinned handle (a captured connection) keeps its
    // pin, so the connection lives as long as the holder.
    void SetPeer(CSocketPeerHandle&& peer);

    bool IsSame(const CAddrSIP& other) const;
    bool IsDiffer(const CAddrSIP& other) const { return !IsSame(other); }
    bool HasPeer() const { return holder_ && holder_->Peer().IsFirstFieldSet(); }
    bool GetAddr(CSysStringA& address, int& port) const;
    bool GetPeerInfo(CSysStringA& address, int& port, int& transport) const;
    // "<port>:<lower-cased address>:<connection id>"; empty without a peer.
    void GetKey(CSysStringA& out) const;
    int64_t GetConnId() const;
    // "UDP", "TCP" or "TLS"; empty without a peer.
    const char* GetTransportName() const;
    bool IsUDP() const { return holder_ && holder_->Peer().IsUDP(); }
    bool IsTCP() const { return holder_ && holder_->Peer().IsTCP(); }
    bool IsTLS() const { return holder_ && holder_->Peer().IsTLS(); }
    // The holder, or null for a handle without one.
    CAddrRefSIP* GetRef() const { return holder_; }
    // A copy of the peer handle (empty without holder).
    CSocketPeerHandle GetPeerHandle() const;

  private:
    void Share(CAddrRefSIP* holder);

    CSocketPeerHandle unused_;  // kept empty; the shared peer lives in the holder
    CAddrRefSIP* holder_ = nullptr;
};

// A message's destination: a peer (shared) and an optional route URI that wins over it.
struct CMsgRouteSIP {
    CMsgRouteSIP() : peer(CAddrSIP::NoHolder{}) {}

    // Kind 0: by route URI (host from maddr or the URI host, transport from the URI's
    // parameter or the peer, port 5060 when none); kind 1: by the peer (the peer output
    // shares it); -1 and false when neither gives a host.
    bool ResolveDestination(int& kind, int& transport, CSysStringA& host, int& port, CAddrSIP& peerOut) const;

    CAddrSIP peer;
    CSysStringA routeUri;
};

// A small map from a text key to (text, number); the SIP core caches the local address
// it advertises toward each destination in one. Destinations come from the network, so
// the map is a cache: once it holds kMaxEntries it is emptied before the next new key.
class CTextMapSIP {
  public:
    static constexpr uint32_t kMaxEntries = 4096;

    CTextMapSIP() : map_(8) {}
    void Set(const char* key, const char* text, int32_t value);
    bool Get(const char* key, CSysStringA& text, int32_t& value) const;
    void Clear() { map_.RemoveAll(); }
    uint32_t GetCount() const { return map_.GetCount(); }

  private:
    struct Record {
        CSysStringA text;
        int32_t value = 0;
    };
    CKezHash<CSysStringA, Record> map_;
};

// The direction that answers an offered one: sendonly <-> recvonly, inactive stays,
// anything else (empty included) answers sendrecv.
const char* AnswerDirectionSDP(const char* offered);
// 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive; empty for any other code.
const char* DirectionTextSDP(int code);

// Runtime helpers under the names the SIP core uses (the others are in sip_identifiers.h).
void SeedRandomSIP();
bool ParseDigitDTMFSIP(const char* text, int& code);
