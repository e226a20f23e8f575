#pragma once
// The call legs of the core, found by call id and by Call-ID. The server object routes
// the requests and responses of a call to it, and answers 222 for an id it does not hold.
//
// A call lives in the Call-ID map from its creation until it is freed; the id map holds
// only the calls the API can reach (CloseCall takes a call out of it, while the network
// still finds it by its Call-ID). A released call is deleted at the next two-second step,
// never while a message or a tick of it is being handled.
//
// Server thread only; the active count is the one value other threads read.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/kez_string.h"

class CCallSIP;
class CCallOwnerSIP;
class CMediaLayer;
class CMsgSIP;

class CCallPoolSIP {
  public:
    // Tries of a free id once the counter has wrapped.
    static constexpr uint32_t kMaxIdTries = 50000;

    CCallPoolSIP() = default;
    ~CCallPoolSIP();
    CCallPoolSIP(const CCallPoolSIP&) = delete;
    CCallPoolSIP& operator=(const CCallPoolSIP&) = delete;

    void Bind(CMediaLayer* media, CCallOwnerSIP* owner) {
        media_ = media;
        owner_ = owner;
    }

    CCallSIP* FindById(int32_t call) const;
    CCallSIP* FindByCallId(const CMsgSIP& msg) const;
    CCallSIP* FindByCallIdText(const char* callId) const;
    // A new call for a received INVITE's Call-ID (no media yet); null when no id is free.
    CCallSIP* CreateIncoming(const char* callId);
    // A new call with a new Call-ID; null when no id is free.
    CCallSIP* CreateOutgoing();

    // CloseCall: out of the id map into the closing list (or released at once).
    void Close(CCallSIP& call);
    // Out of every map and list; deleted at the next two-second step.
    void Release(CCallSIP& call);
    void MarkReleaseOnClose(CCallSIP& call);
    void DeleteReleased();
    // Every call the Call-ID map holds, for the periodic steps (pointers stay valid until
    // DeleteReleased).
    std::vector<CCallSIP*> Snapshot() const;
    void StopAllMedia();
    void Clear();

    uint32_t Count() const { return static_cast<uint32_t>(ids_.size()); }
    uint32_t CallIdCount() const { return static_cast<uint32_t>(byCallId_.size()); }
    uint32_t ReleasedCount() const { return static_cast<uint32_t>(released_.size()); }
    // The counter's state, for the id tests.
    void SetLastId(uint32_t last, bool wrapped) {
        lastId_ = last;
        wrapped_ = wrapped;
    }
    int32_t NewCallId();

  private:
    CCallSIP* Create(const char* callId);
    void PublishCount();

    CMediaLayer* media_ = nullptr;
    CCallOwnerSIP* owner_ = nullptr;
    std::unordered_map<int32_t, CCallSIP*> ids_;
    std::unordered_map<std::string, std::unique_ptr<CCallSIP>> byCallId_;
    std::vector<std::unique_ptr<CCallSIP>> released_;
    uint32_t lastId_ = 0;
    bool wrapped_ = false;
};
