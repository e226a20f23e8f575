#pragma once
// The engine's peers: one record per AI session, kept by the peer pool on the engine
// thread, with the port ring of the WebRTC side that the peers take their UDP ports
// from. A record is made by the first operation that names its session, so the host may
// declare settings and tools before it starts the session; closed records are retired
// and freed by the pool's timer, never inside their own events.
//
// The record holds the session's bookkeeping (settings, tools, pipe name, audio code,
// port, media-thread slot). What a running peer does (take a port, set the call up,
// carry the media) is the live part, reached through the virtual operations below; the
// pool builds records through a factory, so the live peer plugs in there.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/kez_hash.h"
#include "runtime/kez_list.h"
#include "runtime/kez_string.h"
#include "runtime/thread_timer.h"
#include "webrtc/function_tools.h"
#include "webrtc/media_thread.h"
#include "webrtc/session_documents.h"

namespace KezServerOpenAI {

// The WebRTC side's UDP ports: even ports of a range, taken from a free list at a
// cursor, released to its end.
class CPortRingOpenAI {
  public:
    static constexpr int32_t kDefaultFirst = 1024;
    static constexpr int32_t kDefaultLast = 65535;

    // Every even port from `first` to `last` (none when first > last), shuffled when
    // `shuffle` is set, ascending otherwise; nothing in use, no cursor.
    void Build(int32_t first, int32_t last, bool shuffle);
    // The same range and shuffle setting again.
    void Rebuild() { Build(first_, last_, shuffle_); }
    // No free port, none in use, no cursor (the range and setting stay).
    void Clear();
    // Puts the cursor on `port`; no cursor (false) when the port is not free.
    bool SetCursor(int32_t port);
    // The port at the cursor, or the first free port without one; the cursor moves to
    // the following port (none after the last). False when no port is free.
    bool Take(uint16_t& port);
    // A port in use goes back to the end of the free list; any other is ignored, so a
    // port taken before the ring was rebuilt can never appear twice.
    void Release(uint16_t port);

    int32_t First() const { return first_; }
    int32_t Last() const { return last_; }
    bool IsShuffled() const { return shuffle_; }
    int32_t FreeCount() const { return static_cast<int32_t>(free_.GetCount()); }
    bool IsInUse(uint16_t port) const { return inUse_.Find(port) != nullptr; }
    bool HasCursor() const { return cursor_ != nullptr; }
    // The free ports in list order.
    std::vector<uint16_t> FreePorts() const;

  private:
    int32_t first_ = kDefaultFirst;
    int32_t last_ = kDefaultLast;
    bool shuffle_ = true;
    CKezList<uint16_t> free_;
    CKezHash<uint16_t, uint8_t> inUse_;
    CKezList<uint16_t>::Node* cursor_ = nullptr;
};

// What StartSession hands the live peer.
struct CPeerStartOpenAI {
    const char* mediaListenIP;  // empty: any address
    const char* routeIP;        // empty: none
    const char* pipeName;
    const char* apiKey;
    const char16_t* instructions;
    const char* model;
    const char* voice;
    double speed;
    const char* audioCode;  // "0" A-law, "1" mu-law, "2" Opus
    // The set-up document of the session (UTF-8), written from the arguments and the
    // record's settings and tools; valid during the call.
    const CSysStringA& sessionDocument;
};

// One session's record.
class CPeerRecordOpenAI {
  public:
    CPeerRecordOpenAI(uint64_t sessionId, CPortRingOpenAI& ring) : sessionId_(sessionId), ring_(ring) {}
    // The live peer stops itself in its own destructor.
    virtual ~CPeerRecordOpenAI();
    CPeerRecordOpenAI(const CPeerRecordOpenAI&) = delete;
    CPeerRecordOpenAI& operator=(const CPeerRecordOpenAI&) = delete;

    // ---- the live peer (engine thread) ----
    virtual bool Start(const CPeerStartOpenAI& start) = 0;
    virtual void Stop() = 0;
    // `updateEvent` is the "session.update" event (UTF-8) to send.
    virtual bool UpdateSession(const char16_t* instructions, const char* model, const char* voice,
                               double speed, const CSysStringA& updateEvent) = 0;
    virtual bool SendInput(const char16_t* text) = 0;
    virtual bool SendFunctionResult(const char* callId, const char16_t* output) = 0;
    virtual bool SetStatusForwarding(bool on) = 0;

    // ---- the bookkeeping ----
    uint64_t SessionId() const { return sessionId_; }
    CSessionSettingsOpenAI& Settings() { return settings_; }
    CKezFuncTools& Tools() { return tools_; }
    CPortRingOpenAI& PortRing() { return ring_; }
    CMediaThreadSlot& MediaSlot() { return mediaSlot_; }

    // Whether the session's status forwarding was ever set (the engine's default applies
    // until it is).
    bool IsStatusSet() const { return statusSet_; }
    void MarkStatusSet() { statusSet_ = true; }

    // Set by the live peer when it starts.
    CSysStringA pipeName;
    CSysStringA apiKey;  // never logged
    CSysStringA audioCode;
    int32_t localPort = -1;

  private:
    uint64_t sessionId_;
    CPortRingOpenAI& ring_;
    CSessionSettingsOpenAI settings_;
    CKezFuncTools tools_;
    CMediaThreadSlot mediaSlot_;
    bool statusSet_ = false;
};

// Builds the record of a new session (engine thread).
class IKezPeerFactoryOpenAI {
  public:
    virtual ~IKezPeerFactoryOpenAI() = default;
    virtual std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t sessionId, CPortRingOpenAI& ring) = 0;
};

// Records that keep settings and tools but cannot run: every live operation fails, and
// status forwarding, which needs no transport, is accepted.
class CPeerOfflineOpenAI : public CPeerRecordOpenAI {
  public:
    using CPeerRecordOpenAI::CPeerRecordOpenAI;
    bool Start(const CPeerStartOpenAI&) override { return false; }
    void Stop() override {}
    bool UpdateSession(const char16_t*, const char*, const char*, double, const CSysStringA&) override {
        return false;
    }
    bool SendInput(const char16_t*) override { return false; }
    bool SendFunctionResult(const char*, const char16_t*) override { return false; }
    bool SetStatusForwarding(bool) override { return true; }
};

IKezPeerFactoryOpenAI& OfflinePeerFactoryOpenAI();

// The engine's pool (engine thread only): the port ring, the table of records by
// session id and the retired list, freed by the timer.
class CPeerPool : public KezSystemWebRTC::CKezThreadTimerNodeUI {
  public:
    static constexpr uint32_t kPeerBuckets = 8192;
    static constexpr uint32_t kRetireTimerMs = 120000;

    explicit CPeerPool(IKezPeerFactoryOpenAI& factory);
    ~CPeerPool() override;

    CPortRingOpenAI& PortRing() { return ring_; }

    CPeerRecordOpenAI* GetOrCreatePeer(uint64_t sessionId);
    CPeerRecordOpenAI* FindPeer(uint64_t sessionId);
    // Stops the session's record and retires it; nothing for an unknown session.
    void ClosePeer(uint64_t sessionId);
    // Empties the port ring, then deletes every record, live and retired.
    void FreeAllPeers();
    void DeleteRetiredPeers();

    uint32_t GetPeerCount() const { return table_.GetCount(); }
    int32_t GetRetiredCount() const { return static_cast<int32_t>(retired_.GetCount()); }
    // The error value Initialize reports when the timer cannot be started.
    int32_t GetErrorValue() const { return 0; }

    void OnTimer() override { DeleteRetiredPeers(); }

  private:
    IKezPeerFactoryOpenAI& factory_;
    CPortRingOpenAI ring_;
    CKezHash<uint64_t, CPeerRecordOpenAI*> table_;
    CKezList<CPeerRecordOpenAI*> retired_;
};

}  // namespace KezServerOpenAI
