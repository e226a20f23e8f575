#pragma once
// A call as the engine's registry and facade hold it: the call's media with its last
// error, its media thread, its RTP port and the links the facade keeps. Everything added
// here is used on the thread that owns the facade.

#include <cstdint>
#include <memory>

#include "media/call_rtp.h"
#include "media/media_thread.h"

class CCallPoolRTP final : public CCallRTP {
  public:
    CCallPoolRTP(CMediaReportsRTP* reports, int32_t id, bool deferred);
    ~CCallPoolRTP() override;

    // The SIP core's id, kept only as a record.
    int32_t GetId() const { return id_; }
    bool IsDeferred() const { return deferred_; }
    int32_t GetLastError() const { return lastError_; }
    void SetLastError(int32_t code) { lastError_ = code; }

    CMediaThreadSlot& GetSlot() { return slot_; }
    CMediaThread* GetThread() const { return slot_.Get(); }

    // The port taken from the pool, -1 when none.
    int32_t GetPortRTP() const { return port_; }
    void SetPortRTP(int32_t port) { port_ = port; }

    // The registry's side of a link: the call this one forks to, and the one that forks
    // to it.
    CCallPoolRTP* linkPartner = nullptr;
    CCallPoolRTP* linkedBy = nullptr;
    // A pipe was connected (its end may be reading on the media thread).
    bool pipeConnected = false;
    // The writers of a recording (one of them set while recording).
    std::unique_ptr<CRecordWriterThread> recordFile;
    std::unique_ptr<CRecordWriterThread> recordMem;

  private:
    int32_t id_;
    bool deferred_;
    int32_t lastError_ = 0;
    int32_t port_ = -1;
    CMediaThreadSlot slot_;
};
