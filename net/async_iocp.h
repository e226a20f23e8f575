#pragma once
// Asynchronous reads and writes on a socket or pipe, driven by the thread that owns it.
//
// Binding puts the fd on the calling thread's loop. The owner keeps its completion-style
// interface: it "issues" a read by describing it (buffer, room for the sender's address),
// the layer performs it when the fd is readable, hands the result to OnReadDone and asks
// for the next read at once, so one read is always outstanding. A write is tried at once
// and queued until the fd is writable when the system cannot take it yet; the queue is
// bounded. After DetachHandleIOCP no owner operation ever runs again for that fd.
//
// Two copies exist, for the global runtime (KezAsyncSIP) and for the WebRTC runtime
// (KezAsyncWebRTC); they differ only in the arguments of the two failure operations.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_copy.h"

namespace KezPlatform {
class ThreadLoop;
}

namespace KezAsync {

// Base of the buffers an owner hands in; the layer only deletes them.
class CKezAsyncParamLibIOCP {
  public:
    virtual ~CKezAsyncParamLibIOCP() = default;
};

// Describes one read or write, filled by the owner when it issues the operation.
struct CKezAsyncOverlapped {
    void* data = nullptr;
    std::size_t size = 0;            // read: room in `data`; write: bytes to send
    sockaddr_in* address = nullptr;  // datagrams: the sender (read) or destination (write)
    socklen_t addressLength = 0;     // read: filled in; write: length of `address`
    bool isWrite = false;
};

// Most writes a handle holds back while its fd cannot take them; more are refused.
inline constexpr std::size_t kMaxQueuedWrites = 1024;
// Most reads done for one readiness report before other fds of the loop get their turn.
inline constexpr int kReadsPerWakeup = 64;

// System errors after which reading goes on: the datagram or the ICMP report concerned
// one packet, not the socket.
bool IsTransientReadError(int sysError);
// A reader's peer has gone (the pipe is broken).
bool IsBrokenPipeError(int sysError);

struct AsyncHandleRecord;

template <class Copy>
struct AsyncFailureHooks;

template <>
struct AsyncFailureHooks<KezRuntime::CopyGlobal> {
    static constexpr int32_t kReadFailedCode = 289;
    static constexpr int32_t kWriteFailedCode = 290;
    virtual void OnReadFailed(int32_t code, int sysError, CKezAsyncParamLibIOCP* readBuffer) = 0;
    virtual void OnWriteFailed(int32_t code, int sysError, CKezAsyncParamLibIOCP* writeBuffer) = 0;

  protected:
    ~AsyncFailureHooks() = default;
    void CallReadFailed(CKezAsyncOverlapped*, int sysError, CKezAsyncParamLibIOCP* b) {
        OnReadFailed(kReadFailedCode, sysError, b);
    }
    void CallWriteFailed(CKezAsyncOverlapped*, int sysError, CKezAsyncParamLibIOCP* b) {
        OnWriteFailed(kWriteFailedCode, sysError, b);
    }
};

template <>
struct AsyncFailureHooks<KezRuntime::CopyWebRTC> {
    static constexpr int32_t kReadFailedCode = 101;
    static constexpr int32_t kWriteFailedCode = 102;
    virtual void OnReadFailed(CKezAsyncOverlapped* ov, int32_t code, int sysError, const char* text,
                              CKezAsyncParamLibIOCP* readBuffer) = 0;
    virtual void OnWriteFailed(CKezAsyncOverlapped* ov, int32_t code, int sysError, const char* text,
                               CKezAsyncParamLibIOCP* writeBuffer) = 0;

  protected:
    ~AsyncFailureHooks() = default;
    void CallReadFailed(CKezAsyncOverlapped* ov, int sysError, CKezAsyncParamLibIOCP* b) {
        OnReadFailed(ov, kReadFailedCode, sysError, "Async read IO failed", b);
    }
    void CallWriteFailed(CKezAsyncOverlapped* ov, int sysError, CKezAsyncParamLibIOCP* b) {
        OnWriteFailed(ov, kWriteFailedCode, sysError, "Async write IO failed", b);
    }
};

// The owner base: a socket or pipe object derives from it. Everything runs on the thread
// whose loop the fd was bound to.
template <class Copy>
class CKezAsyncLibIOCPT : public AsyncFailureHooks<Copy> {
  public:
    CKezAsyncLibIOCPT() = default;
    CKezAsyncLibIOCPT(const CKezAsyncLibIOCPT&) = delete;
    CKezAsyncLibIOCPT& operator=(const CKezAsyncLibIOCPT&) = delete;

    virtual void OnReadDone(CKezAsyncOverlapped* ov, uint32_t bytes, CKezAsyncParamLibIOCP* readBuffer) = 0;
    virtual void IssueRead(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* readBuffer, bool& issued,
                           int& sysError) = 0;
    virtual void IssueWrite(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* writeBuffer, bool& issued,
                            int& sysError) = 0;

    // False when already bound, when the calling thread has no loop, or when the loop
    // refuses the fd.
    bool BindHandleIOCP(int fd);
    // Starts reading into `readBuffer`, which the handle then owns. False when not
    // bound or when the owner could not issue the read: OnReadFailed has been called and
    // the caller still owns the buffer.
    bool ReadAsyncIOCP(CKezAsyncParamLibIOCP* readBuffer);
    // Sends one buffer, on the handle's own thread. True: the handle owns it and frees it
    // when sent. False (the caller still owns it): OnWriteFailed has been called; that
    // includes a handle not bound and a call from another thread (a fault of the caller,
    // asserted in debug builds).
    bool WriteAsyncIOCP(CKezAsyncParamLibIOCP* writeBuffer);
    // The way of one send that tries to go out at once (TryWriteNowIOCP).
    enum class WriteNow { kSent, kQueue, kFailed };
    // Sends `size` bytes straight from the caller's buffer (to `address` for a datagram)
    // when nothing waits to be written before them, on the handle's own thread: the
    // steady path of media, which then costs no record. kSent: the system took them.
    // kFailed: the send failed with `sysError` (nothing was reported yet). kQueue: nothing
    // happened; the caller sends the queued way (WriteAsyncIOCP).
    WriteNow TryWriteNowIOCP(const void* data, std::size_t size, const sockaddr_in* address,
                             socklen_t addressLength, int& sysError);
    // Ends the binding; the owner may close the fd afterwards. Nothing when not bound.
    void DetachHandleIOCP(int fd);

    bool IsBoundIOCP() const { return record_ != nullptr; }
    std::size_t QueuedWritesIOCP() const;

  protected:
    ~CKezAsyncLibIOCPT();

  private:
    friend struct AsyncEngine;
    AsyncHandleRecord* record_ = nullptr;
};

// Owners written once for both copies implement these two instead of the copy's own
// failure operations.
template <class Copy>
class CKezAsyncOwnerT;

template <>
class CKezAsyncOwnerT<KezRuntime::CopyGlobal> : public CKezAsyncLibIOCPT<KezRuntime::CopyGlobal> {
  protected:
    virtual void OnReadError(int32_t code, int sysError, const char* text, CKezAsyncParamLibIOCP* b) = 0;
    virtual void OnWriteError(int32_t code, int sysError, const char* text, CKezAsyncParamLibIOCP* b) = 0;
    ~CKezAsyncOwnerT() = default;

  public:
    void OnReadFailed(int32_t code, int sysError, CKezAsyncParamLibIOCP* b) final {
        OnReadError(code, sysError, nullptr, b);
    }
    void OnWriteFailed(int32_t code, int sysError, CKezAsyncParamLibIOCP* b) final {
        OnWriteError(code, sysError, nullptr, b);
    }
};

template <>
class CKezAsyncOwnerT<KezRuntime::CopyWebRTC> : public CKezAsyncLibIOCPT<KezRuntime::CopyWebRTC> {
  protected:
    virtual void OnReadError(int32_t code, int sysError, const char* text, CKezAsyncParamLibIOCP* b) = 0;
    virtual void OnWriteError(int32_t code, int sysError, const char* text, CKezAsyncParamLibIOCP* b) = 0;
    ~CKezAsyncOwnerT() = default;

  public:
    void OnReadFailed(CKezAsyncOverlapped*, int32_t code, int sysError, const char* text,
                      CKezAsyncParamLibIOCP* b) final {
        OnReadError(code, sysError, text, b);
    }
    void OnWriteFailed(CKezAsyncOverlapped*, int32_t code, int sysError, const char* text,
                       CKezAsyncParamLibIOCP* b) final {
        OnWriteError(code, sysError, text, b);
    }
};

extern template class CKezAsyncLibIOCPT<KezRuntime::CopyGlobal>;
extern template class CKezAsyncLibIOCPT<KezRuntime::CopyWebRTC>;

}  // namespace KezAsync

namespace KezAsyncSIP {
using KezAsync::CKezAsyncOverlapped;
using KezAsync::CKezAsyncParamLibIOCP;
using CKezAsyncLibIOCP = KezAsync::CKezAsyncLibIOCPT<KezRuntime::CopyGlobal>;
}  // namespace KezAsyncSIP

namespace KezAsyncWebRTC {
using KezAsync::CKezAsyncOverlapped;
using KezAsync::CKezAsyncParamLibIOCP;
using CKezAsyncLibIOCP = KezAsync::CKezAsyncLibIOCPT<KezRuntime::CopyWebRTC>;
}  // namespace KezAsyncWebRTC
