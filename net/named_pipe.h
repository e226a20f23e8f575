#pragma once
// Message pipes between a call's media and its AI peer, inside the process. The AI peer
// owns the server end; the SIP call (or the local audio device bridge) opens the client
// end. Every message is one RTP packet of at most 4096 bytes and arrives whole and in
// order. Each end lives on its owning thread's loop: one read is always outstanding and
// writes are queued one message each (the queue is bounded).
//
// Names are looked up only in the process's own registry and are never used as a path.

#include <cstdint>
#include <memory>
#include <string>

#include "net/async_iocp.h"

namespace KezPlatform {
class PipeListener;
class ThreadLoop;
}  // namespace KezPlatform

namespace KezPipe {

inline constexpr int32_t kPipeMessageSize = 4096;
// How long a client waits for a busy pipe to become free.
inline constexpr int kPipeBusyWaitMs = 3000;

// One message: the read buffer of an open end, or one queued write.
class CPipeMessageRecord : public KezAsync::CKezAsyncParamLibIOCP {
  public:
    uint8_t data[kPipeMessageSize];
    int32_t length = kPipeMessageSize;
};

// Where the layer above reports pipe failures (the SIP layer tags them "Pipe-Core"); the
// pipe library itself reports nothing through it.
class CKezPipeErrorHandler {
  public:
    virtual void OnPipeError(int32_t code, const char* text) = 0;

  protected:
    ~CKezPipeErrorHandler() = default;
};

// What an end reports to its facade.
class CPipeEndEvents {
  public:
    virtual void OnEndMessage(const uint8_t* data, int32_t length, CPipeMessageRecord* record) = 0;
    virtual void OnEndBroken() = 0;

  protected:
    ~CPipeEndEvents() = default;
};

// One connected end on the completion layer of the given runtime copy.
template <class Copy>
class CKezPipeEndT final : public KezAsync::CKezAsyncOwnerT<Copy> {
  public:
    explicit CKezPipeEndT(CPipeEndEvents* events) : events_(events) {}
    ~CKezPipeEndT();

    // Takes the fd, binds it to the calling thread's loop and starts reading. False
    // (the fd is closed) when it cannot be bound.
    bool Open(int fd);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Queues one message; false when closed, empty, longer than 4096 bytes or refused.
    bool Write(const void* data, int32_t length);

    void OnReadDone(KezAsync::CKezAsyncOverlapped* ov, uint32_t bytes,
                    KezAsync::CKezAsyncParamLibIOCP* b) override;
    void IssueRead(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                   int& sysError) override;
    void IssueWrite(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                    int& sysError) override;

  protected:
    void OnReadError(int32_t code, int sysError, const char* text,
                     KezAsync::CKezAsyncParamLibIOCP* b) override;
    void OnWriteError(int32_t, int, const char*, KezAsync::CKezAsyncParamLibIOCP*) override {}

  private:
    CPipeEndEvents* events_;
    int fd_ = -1;
};

extern template class CKezPipeEndT<KezRuntime::CopyGlobal>;
extern template class CKezPipeEndT<KezRuntime::CopyWebRTC>;

// Opens the client end of `name` with the busy wait: the fd, or -1.
int OpenClientEnd(const std::string& name);

// The client facade, written once for both copies.
template <class Copy>
class CKezClientPipeLibT : private CPipeEndEvents {
  public:
    CKezClientPipeLibT();
    virtual ~CKezClientPipeLibT();
    CKezClientPipeLibT(const CKezClientPipeLibT&) = delete;
    CKezClientPipeLibT& operator=(const CKezClientPipeLibT&) = delete;

    // One received message, on the owning thread.
    virtual void OnPipeMessage(const uint8_t* data, int32_t length, CPipeMessageRecord* record) = 0;

    bool IsOpen() const { return fd_ >= 0 || end_.IsOpen(); }

  protected:
    bool OpenEnd(const std::string& name);
    void StartReadEnd();
    bool WriteEnd(const void* data, int32_t length);
    void CloseEnd();

  private:
    void OnEndMessage(const uint8_t* data, int32_t length, CPipeMessageRecord* record) override {
        OnPipeMessage(data, length, record);
    }
    void OnEndBroken() override { CloseEnd(); }

    CKezPipeEndT<Copy> end_;
    int fd_ = -1;  // opened, not yet reading
};

extern template class CKezClientPipeLibT<KezRuntime::CopyGlobal>;
extern template class CKezClientPipeLibT<KezRuntime::CopyWebRTC>;

}  // namespace KezPipe

namespace KezPipeSIP {

using KezPipe::CPipeMessageRecord;
using CKezClientPipe = KezPipe::CKezPipeEndT<KezRuntime::CopyGlobal>;

// The SIP side's client: opened first, reading started on the media thread later.
class CKezClientPipeLib : public KezPipe::CKezClientPipeLibT<KezRuntime::CopyGlobal> {
  public:
    ~CKezClientPipeLib() override;
    // Closes any open end, then opens the client end; false when it cannot be opened.
    bool ConnectPipe(const std::string& name);
    // Binds the open end to the calling thread's loop and starts reading.
    void StartReadPipe();
    void WritePipe(const void* data, int32_t length);
    void DisconnectPipe();
};

}  // namespace KezPipeSIP

namespace KezPipeWebRTC {

using KezPipe::CPipeMessageRecord;
using CKezServerPipe = KezPipe::CKezPipeEndT<KezRuntime::CopyWebRTC>;
using CKezClientPipe = KezPipe::CKezPipeEndT<KezRuntime::CopyWebRTC>;

// The AI side's client: reading starts in the same call as the open.
class CKezClientPipeLib : public KezPipe::CKezClientPipeLibT<KezRuntime::CopyWebRTC> {
  public:
    ~CKezClientPipeLib() override;
    bool ConnectPipe(const std::string& name);
    void WritePipe(const void* data, int32_t length);
    void DisconnectPipe();
};

// The server end, owned by the AI peer: one client at a time; when the client goes the
// next one may connect. Closing from another thread is done on the pipe's own thread;
// a derived class that may be destroyed elsewhere calls ClosePipe first in its own
// destructor, so that no message reaches it half destroyed.
class CKezServerPipeLib : private KezPipe::CPipeEndEvents {
  public:
    CKezServerPipeLib();
    virtual ~CKezServerPipeLib();
    CKezServerPipeLib(const CKezServerPipeLib&) = delete;
    CKezServerPipeLib& operator=(const CKezServerPipeLib&) = delete;

    virtual void OnPipeMessage(const uint8_t* data, int32_t length, CPipeMessageRecord* record) = 0;

    // Closes any open pipe, registers `name` and waits for a client on the calling
    // thread's loop. False when the name is taken or the thread has no loop.
    bool CreatePipe(const std::string& name);
    void ClosePipe();
    bool IsOpen() const { return listener_ != nullptr; }
    bool IsConnected() const { return connected_; }
    // Sends one message to the connected client; nothing without one.
    void WritePipe(const void* data, int32_t length);

  private:
    void OnEndMessage(const uint8_t* data, int32_t length, CPipeMessageRecord* record) override {
        OnPipeMessage(data, length, record);
    }
    void OnEndBroken() override;
    void OnClientWaiting();

    std::unique_ptr<KezPlatform::PipeListener> listener_;
    KezPlatform::ThreadLoop* loop_ = nullptr;
    KezPipe::CKezPipeEndT<KezRuntime::CopyWebRTC> end_;
    bool connected_ = false;
};

}  // namespace KezPipeWebRTC
