#include "net/named_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe_registry.h"
#include "platform/thread_loop.h"

namespace KezPipe {

using KezAsync::CKezAsyncOverlapped;
using KezAsync::CKezAsyncParamLibIOCP;

// ---- one end ----

template <class Copy>
CKezPipeEndT<Copy>::~CKezPipeEndT() {
    Close();
}

template <class Copy>
bool CKezPipeEndT<Copy>::Open(int fd) {
    Close();
    if (fd < 0) return false;
    if (!this->BindHandleIOCP(fd)) {
        close(fd);
        return false;
    }
    fd_ = fd;
    auto* record = new CPipeMessageRecord;
    if (!this->ReadAsyncIOCP(record)) {
        delete record;
        Close();
        return false;
    }
    return true;
}

template <class Copy>
void CKezPipeEndT<Copy>::Close() {
    if (fd_ < 0) return;
    this->DetachHandleIOCP(fd_);
    close(fd_);
    fd_ = -1;
}

template <class Copy>
bool CKezPipeEndT<Copy>::Write(const void* data, int32_t length) {
    // Zero-length messages would read as the peer closing; longer ones do not fit a record.
    if (fd_ < 0 || !data || length <= 0 || length > kPipeMessageSize) return false;
    // The steady path: straight from the caller's buffer, no record; a message that must
    // wait for the peer is copied into a queued record.
    int err = 0;
    switch (this->TryWriteNowIOCP(data, static_cast<std::size_t>(length), nullptr, 0, err)) {
        case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kSent:
            return true;
        case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kFailed: {
            CKezAsyncOverlapped ov;
            ov.isWrite = true;
            this->CallWriteFailed(&ov, err, nullptr);
            return false;
        }
        case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kQueue:
            break;
    }
    auto* record = new CPipeMessageRecord;
    std::memcpy(record->data, data, static_cast<std::size_t>(length));
    record->length = length;
    if (!this->WriteAsyncIOCP(record)) {
        delete record;
        return false;
    }
    return true;
}

template <class Copy>
void CKezPipeEndT<Copy>::IssueRead(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* b, bool& issued,
                                   int& sysError) {
    if (fd_ < 0) {
        issued = false;
        sysError = EBADF;
        return;
    }
    auto* record = static_cast<CPipeMessageRecord*>(b);
    record->length = kPipeMessageSize;
    ov->data = record->data;
    ov->size = kPipeMessageSize;
    issued = true;
}

template <class Copy>
void CKezPipeEndT<Copy>::IssueWrite(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* b, bool& issued,
                                    int& sysError) {
    auto* record = static_cast<CPipeMessageRecord*>(b);
    if (fd_ < 0) {
        issued = false;
        sysError = EBADF;
        return;
    }
    ov->data = record->data;
    ov->size = static_cast<std::size_t>(record->length);
    issued = true;
}

template <class Copy>
void CKezPipeEndT<Copy>::OnReadDone(CKezAsyncOverlapped*, uint32_t bytes, CKezAsyncParamLibIOCP* b) {
    auto* record = static_cast<CPipeMessageRecord*>(b);
    record->length = static_cast<int32_t>(bytes);
    events_->OnEndMessage(record->data, record->length, record);
}

template <class Copy>
void CKezPipeEndT<Copy>::OnReadError(int32_t, int sysError, const char*, CKezAsyncParamLibIOCP*) {
    // A message too long for a record is dropped and reading goes on; the peer leaving
    // is no error but ends this connection. Anything else is dropped silently.
    if (KezAsync::IsBrokenPipeError(sysError)) events_->OnEndBroken();
}

template class CKezPipeEndT<KezRuntime::CopyGlobal>;
template class CKezPipeEndT<KezRuntime::CopyWebRTC>;

// ---- client ----

int OpenClientEnd(const std::string& name) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        KezPlatform::PipeOpenError why = KezPlatform::PipeOpenError::None;
        const int fd = KezPlatform::OpenPipeClient(name, why);
        if (fd >= 0) return fd;
        if (why != KezPlatform::PipeOpenError::Busy || attempt == 2) return -1;
        if (!KezPlatform::WaitPipeAvailable(name, kPipeBusyWaitMs)) return -1;
    }
    return -1;
}

template <class Copy>
CKezClientPipeLibT<Copy>::CKezClientPipeLibT() : end_(this) {}

template <class Copy>
CKezClientPipeLibT<Copy>::~CKezClientPipeLibT() {
    CloseEnd();
}

template <class Copy>
bool CKezClientPipeLibT<Copy>::OpenEnd(const std::string& name) {
    CloseEnd();
    fd_ = OpenClientEnd(name);
    return fd_ >= 0;
}

template <class Copy>
void CKezClientPipeLibT<Copy>::StartReadEnd() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    end_.Open(fd);
}

template <class Copy>
bool CKezClientPipeLibT<Copy>::WriteEnd(const void* data, int32_t length) {
    return end_.Write(data, length);
}

template <class Copy>
void CKezClientPipeLibT<Copy>::CloseEnd() {
    end_.Close();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

template class CKezClientPipeLibT<KezRuntime::CopyGlobal>;
template class CKezClientPipeLibT<KezRuntime::CopyWebRTC>;

}  // namespace KezPipe

namespace KezPipeSIP {

CKezClientPipeLib::~CKezClientPipeLib() {
    DisconnectPipe();
}
bool CKezClientPipeLib::ConnectPipe(const std::string& name) {
    return OpenEnd(name);
}
void CKezClientPipeLib::StartReadPipe() {
    StartReadEnd();
}
void CKezClientPipeLib::WritePipe(const void* data, int32_t length) {
    WriteEnd(data, length);
}
void CKezClientPipeLib::DisconnectPipe() {
    CloseEnd();
}

}  // namespace KezPipeSIP

namespace KezPipeWebRTC {

CKezClientPipeLib::~CKezClientPipeLib() {
    DisconnectPipe();
}

bool CKezClientPipeLib::ConnectPipe(const std::string& name) {
    if (!OpenEnd(name)) return false;
    StartReadEnd();
    // An end that cannot be bound to this thread's loop is of no use: report failure.
    return IsOpen();
}

void CKezClientPipeLib::WritePipe(const void* data, int32_t length) {
    WriteEnd(data, length);
}
void CKezClientPipeLib::DisconnectPipe() {
    CloseEnd();
}

CKezServerPipeLib::CKezServerPipeLib() : end_(this) {}

CKezServerPipeLib::~CKezServerPipeLib() {
    ClosePipe();
}

bool CKezServerPipeLib::CreatePipe(const std::string& name) {
    ClosePipe();
    KezPlatform::ThreadLoop* loop = KezPlatform::ThreadLoop::Current();
    if (!loop) return false;
    auto listener = KezPlatform::PipeListener::Create(name);
    if (!listener) return false;
    if (!loop->AddWatch(listener->NotifyFd(), KezPlatform::kFdRead, [this](uint32_t) { OnClientWaiting(); }))
        return false;
    listener_ = std::move(listener);
    loop_ = loop;
    return true;
}

void CKezServerPipeLib::ClosePipe() {
    // The listener is watched on its own loop, and only there can the watch go: closed
    // from elsewhere, a watch left behind would keep its fd number taken on that loop.
    if (loop_ && KezPlatform::ThreadLoop::Current() != loop_ && loop_->RunAndWait([this] { ClosePipe(); }))
        return;
    connected_ = false;
    end_.Close();
    if (listener_) {
        if (loop_ && KezPlatform::ThreadLoop::Current() == loop_) loop_->RemoveWatch(listener_->NotifyFd());
        listener_.reset();
    }
    loop_ = nullptr;
}

void CKezServerPipeLib::OnClientWaiting() {
    const int fd = listener_->TakeConnection();
    if (fd < 0) return;
    if (end_.IsOpen()) {
        // Only one client at a time; the registry never hands a second one while busy.
        close(fd);
        return;
    }
    connected_ = end_.Open(fd);
    if (!connected_) listener_->ReleaseClient();
}

void CKezServerPipeLib::OnEndBroken() {
    // The client has gone: wait for the next one on the same name.
    connected_ = false;
    end_.Close();
    if (listener_) listener_->ReleaseClient();
}

void CKezServerPipeLib::WritePipe(const void* data, int32_t length) {
    if (connected_) end_.Write(data, length);
}

}  // namespace KezPipeWebRTC
