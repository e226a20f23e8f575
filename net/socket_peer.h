#pragma once
// Reference-counted records of the remote ends the SIP transport talks to, and the
// value handle everybody above the sockets holds them by.
//
// Handles travel between threads inside posted work, so the count is atomic, and a
// record may be released on one thread while its owning socket closes on another. One
// process-wide lock guards every owner's record list and each record's owner link: a
// lock inside the owner alone could not keep the owner alive while a releasing thread
// is about to take it.

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/kez_string.h"

class CSocketPeerRecord;

// Base of every socket or connection that records point at.
class CKezSocketAddrAccess {
  public:
    CKezSocketAddrAccess() = default;
    CKezSocketAddrAccess(const CKezSocketAddrAccess&) = delete;
    CKezSocketAddrAccess& operator=(const CKezSocketAddrAccess&) = delete;

    virtual void Send(const void* data, int length, const std::string& address, int port);
    virtual bool Connect();
    virtual void Unpin();

    // Cuts every record loose: each keeps its address but no longer reaches this owner.
    void DetachAll();
    std::size_t RecordCount() const;

  protected:
    // Owners detach in their own destructor, before their members go.
    virtual ~CKezSocketAddrAccess();

  private:
    friend class CSocketPeerRecord;
    CSocketPeerRecord* head_ = nullptr;
    CSocketPeerRecord* tail_ = nullptr;
    std::size_t count_ = 0;
};

class CSocketPeerRecord {
  public:
    // A new record has count 0 and is appended to `owner`'s list (when given); a handle
    // that takes it makes the count 1.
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

    // Calls into the owner while it is attached; nothing once it was cut loose.
    void SendToOwner(const void* data, int length);
    bool ConnectOwner();
    void UnpinOwner();

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

  private:
    friend class CKezSocketAddrAccess;
    ~CSocketPeerRecord() = default;
    void UnlinkLocked();

    CSocketPeerRecord* next_ = nullptr;  // list link, owned by the owner's list
    CSocketPeerRecord* prev_ = nullptr;
    bool linked_ = false;
    uint32_t ipv4_;
    std::string address_;
    int port_;
    int transport_;
    CKezSocketAddrAccess* owner_;
    bool isUDP_, isTCP_, isTLS_;
    std::atomic<int> refs_{0};
};

class CSocketPeerHandle {
  public:
    CSocketPeerHandle() = default;
    // Takes a reference to `record`; only the transport sets `pinned`.
    CSocketPeerHandle(CSocketPeerRecord* record, int64_t connectionId, bool pinned = false);
    CSocketPeerHandle(const CSocketPeerHandle& other);  // never pinned
    CSocketPeerHandle& operator=(const CSocketPeerHandle& other);
    ~CSocketPeerHandle();

    void InitEmpty();
    void Release();
    void AssignFrom(const CSocketPeerHandle* other);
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
