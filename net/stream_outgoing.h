// Outgoing TCP and TLS connections: the connections themselves, the table of each
// transport, and the idle tick that closes auto-managed connections nobody uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/stream_part.h"

class CKezStreamConnTable;

// The idle tick of outgoing connections: one per process, on the thread that made the first
// auto-managed connection.
class CKezSocketTickHandleUI {
  public:
    CKezSocketTickHandleUI() = default;
    virtual ~CKezSocketTickHandleUI();
    virtual void OnTick() = 0;
    virtual void OnTickError(int32_t /*code*/) {}
    bool m_idle = false;

    void JoinTick();
    void LeaveTick();
};

class CKezSocketTickUI {
  public:
    static constexpr int64_t kDefaultPeriodMs = 900000;
    static void SetPeriodMs(int64_t ms);  // tests shorten it; applies to ticks created after
    static bool Exists();

  private:
    friend class CKezSocketTickHandleUI;
    static CKezSocketTickUI* EnsureCreated();
    void Arm();
    void Fire();
    ~CKezSocketTickUI();

    std::unordered_set<CKezSocketTickHandleUI*> m_handles;
    KezPlatform::ThreadLoop* m_loop = nullptr;
    KezPlatform::ThreadLoop::TimerId m_timer = 0;
    int64_t m_periodMs = kDefaultPeriodMs;
};

// An outgoing connection to one destination: captured (owned by a pinned handle) or
// auto-managed (found by destination, closed when idle). Sends made while it connects wait
// and go out in order once it is connected.
class CKezStreamOutgoing final : public CKezSocketSysStreamPart,
                                 public CKezSocketAddrAccess,
                                 public CKezSocketTickHandleUI {
  public:
    CKezStreamOutgoing(CKezStreamConnTable* table, int transport, const std::string& address, int port,
                       bool autoManaged);
    ~CKezStreamOutgoing() override;

    // Creates and binds the socket on a socket thread; nothing connects yet.
    bool OpenOutgoing(const std::string& bindAddress, int bindPort);
    // Connects to the destination, resolved on this (the asking) thread when the
    // connection was made; an auto-managed connection whose name did not resolve tries
    // again here.
    bool ConnectOutgoing();
    void SendOutgoing(const void* data, size_t length);
    void ResetOutgoing();
    void StopOutgoing();

    CSocketPeerHandle MakeHandle();
    bool IsAutoManaged() const { return m_autoManaged; }
    bool IsConnected() const { return m_connected; }
    const std::string& Address() const { return m_address; }
    int Port() const { return m_port; }

    void Send(const void* data, int length, const std::string& address, int port) override;
    bool Connect() override;
    void Unpin() override;
    void OnTick() override;
    uint32_t Destination() const { return m_ipv4; }

  private:
    void OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) override;

    CKezStreamConnTable* m_table;
    std::string m_address;
    uint32_t m_ipv4 = 0;
    int m_port;
    bool m_autoManaged;
    bool m_open = false, m_connecting = false, m_connected = false;
    std::string m_bindAddress;
    int m_bindPort = -1;
    std::vector<std::string> m_pending;
    size_t m_pendingBytes = 0;  // of m_pending, kept so a send need not walk the list
    int m_busy = 0;             // events of this connection running now
    friend class CKezStreamConnTable;
};

// The outgoing connections of one transport.
class CKezStreamConnTable {
  public:
    CKezStreamConnTable(IKezSocketEventsNET* events, int transport)
        : m_events(events), m_transport(transport) {}
    ~CKezStreamConnTable() { CloseAllConnections(); }

    CKezStreamOutgoing* FindByDestination(const std::string& address, int port);
    CKezStreamOutgoing* AddCaptured(std::unique_ptr<CKezStreamOutgoing> conn);
    void RemoveConnection(CKezStreamOutgoing* conn);
    void FlushDeletions();
    void CloseAllConnections();
    void SendOnStream(const void* data, size_t length, const std::string& address, int port);

    IKezSocketEventsNET* Events() const { return m_events; }
    int Transport() const { return m_transport; }
    size_t CapturedCount() const { return m_byObject.size(); }
    size_t AutoCount() const { return m_byDestination.size(); }
    size_t DeletionCount() const { return m_deletions.size(); }

    static std::string DestinationKey(const std::string& address, int port);

  private:
    IKezSocketEventsNET* m_events;
    int m_transport;
    std::unordered_map<std::string, std::unique_ptr<CKezStreamOutgoing>> m_byDestination;
    std::unordered_map<CKezStreamOutgoing*, std::unique_ptr<CKezStreamOutgoing>> m_byObject;
    std::vector<std::unique_ptr<CKezStreamOutgoing>> m_deletions;
};
