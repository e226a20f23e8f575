#pragma once
// Reference-counted records of the remote ends the SIP transport talks to, and the
// value handle everybody above the sockets holds them by.
//
// Handles travel between threads inside posted work, so the count is atomic. A record
// reaches its owner (the socket or connection that made it) through a small counted
// link with an atomic owner pointer, which the owner cuts when it closes. Calls into the
// owner are made without any lock held: on the owner's own thread directly (the owner
// is destroyed only there, so it cannot go while the call runs), from any other thread
// by handing the call to the owner's thread. Sends and unpins may therefore come from
// any thread; connecting is an owner-thread operation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/kez_string.h"

namespace KezPlatform {
class ThreadLoop;
}

class CKezSocketAddrAccess;
class CSocketPeerRecord;

// The way from records to their owner. The owner cuts it on its own thread; from then on
// nothing reaches the owner through it.
struct CSocketOwnerLink {
    std::atomic<CKezSocketAddrAccess*> owner{nullptr};
    // The owner's thread; null for an owner that lives on no loop (called directly).
    std::atomic<KezPlatform::ThreadLoop*> loop{nullptr};
    // Held while a call from another thread is handed to the owner's loop, and while the
    // link is cut, so that the loop cannot go away under a post. Never held across a call
    // into the owner.
    std::mutex handOff;
    std::atomic<std::size_t> records{0};
};

// Base of every socket or connection that records point at.
class CKezSocketAddrAccess {
  public:
    CKezSocketAddrAccess() = default;
    CKezSocketAddrAccess(const CKezSocketAddrAccess&) = delete;
    CKezSocketAddrAccess& operator=(const CKezSocketAddrAccess&) = delete;

    // Called on the owner's thread.
    virtual void Send(const void* data, int length, const std::string& address, int port);
    virtual bool Connect();
    virtual void Unpin();

    // On the owner's thread: cuts every record loose; each keeps its address but no
    // longer reaches this owner.
    void DetachAll();
    // Records that reach this owner now.
    std::size_t RecordCount() const;
    // The link new records take; made on the owner's thread with its first record.
    const std::shared_ptr<CSocketOwnerLink>& Link();

  protected:
    // Owners detach in their own destructor, before their members go.
    virtual ~CKezSocketAddrAccess();

  private:
    std::shared_ptr<CSocketOwnerLink> link_;
};

class CSocketPeerRecord {
  public:
    // A new record has count 0 and reaches `owner` (when given); a handle that takes it
    // makes the count 1. Made on the owner's thread.
    CSocketPeerRecord(uint32_t ipv4, std::string addressText, int port, int transport,
                      CKezSocketAddrAccess* owner);
    CSocketPeerRecord(const CSocketPeerRecord&) = delete;
    CSocketPeerRecord& operator=(const CSocketPeerRecord&) = delete;

    uint32_t GetIPv4() const { return ipv4_; }
    const std::string& GetAddressText() const { return address_; }
    int GetPort() const { return port_; }
    int GetTransport() const { return transport_; }
    bool IsUDP() const { return isUDP_; }
    bool IsTCP() const { return isTCP_; }
    bool IsTLS() const { return isTLS_; }
    bool GetEndpoint(std::string& address, int& port, int& transport) const;
    bool HasOwner() const;
    int RefCount() const { return refs_.load(std::memory_order_relaxed); }

    // Reach the owner while it is attached; nothing once it was cut loose. A send or an
    // unpin made on another thread is handed to the owner's thread (a copy of the data
    // goes with it); a send that cannot be handed over is reported as 290.
    void SendToOwner(const void* data, int length);
    // The owner's thread only (a call from elsewhere is refused, and asserted in debug
    // builds): connecting waits for the socket thread, which may wait for nobody.
    bool ConnectOwner();
    void UnpinOwner();

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

  private:
    ~CSocketPeerRecord() = default;
    // True when the call must be handed to the owner's thread rather than made here.
    bool OffOwnerThread() const;
    void HandToOwner(bool unpin, const void* data, int length);

    uint32_t ipv4_;
    std::string address_;
    int port_;
    int transport_;
    std::shared_ptr<CSocketOwnerLink> link_;  // null for a record made without an owner
    bool isUDP_, isTCP_, isTLS_;
    std::atomic<int> refs_{0};
};

// Lets the stream transport, and nobody else, make a handle that owns its connection.
class CSocketPinKey {
    friend class CKezStreamTransport;
    friend struct CSocketPinKeyForTests;
    CSocketPinKey() = default;
};

class CSocketPeerHandle {
  public:
    CSocketPeerHandle() = default;
    // Takes a reference to `record`; the handle is not pinned.
    CSocketPeerHandle(CSocketPeerRecord* record, int64_t connectionId);
    CSocketPeerHandle(const CSocketPeerHandle& other);  // never pinned
    CSocketPeerHandle& operator=(const CSocketPeerHandle& other);
    // A move hands the pin over with the record: the connection keeps exactly one owner
    // when a handle is returned or a container of handles grows.
    CSocketPeerHandle(CSocketPeerHandle&& other) noexcept;
    CSocketPeerHandle& operator=(CSocketPeerHandle&& other) noexcept;
    ~CSocketPeerHandle();

    void InitEmpty();
    void Release();
    void AssignFrom(const CSocketPeerHandle* other);
    // Lets go of what this handle holds (unpinning first when it is pinned), then holds
    // `record` pinned: this handle owns the record's connection from now on.
    void TakePinned(CSocketPeerRecord* record, int64_t connectionId, CSocketPinKey);
    // Clears the pin without closing anything; the caller takes over the connection.
    void ClearPin() { pinned_ = false; }

    bool IsFirstFieldSet() const { return record_ != nullptr; }
    bool IsPinned() const { return pinned_; }
    int64_t GetConnectionId() const { return connectionId_; }
    CSocketPeerRecord* GetRecord() const { return record_; }

    bool IsUDP() const { return record_ && record_->IsUDP(); }
    bool IsTCP() const { return record_ && record_->IsTCP(); }
    bool IsTLS() const { return record_ && record_->IsTLS(); }
    const char* GetTransportName() const;
    bool GetAddress(std::string& address, int& port) const;
    bool GetAddress(CSysStringA& address, int& port) const;
    bool GetEndpoint(std::string& address, int& port, int& transport) const;
    bool GetEndpoint(CSysStringA& address, int& port, int& transport) const;
    bool GetAddressNumeric(uint32_t& ipv4, int& port) const;
    bool IsSameAddress(const CSocketPeerHandle& other) const;
    bool IsSamePeer(const CSocketPeerHandle& other) const;

  private:
    void DropPinAndRecord();

    CSocketPeerRecord* record_ = nullptr;
    int64_t connectionId_ = -1;
    bool pinned_ = false;
};
