#include "sip/core/server_main_sip.h"

void CKezServerThreadSIP::OnThreadMessage(int32_t id, void* pointer, uint64_t value) {
    if (id < kFirstOperationMessageSIP || id > kLastOperationMessageSIP || !pointer || !value) return;
    auto entry = reinterpret_cast<OperationEntrySIP>(pointer);
    entry(*reinterpret_cast<CCallFrameSIP*>(value), static_cast<uint32_t>(id - kFirstOperationMessageSIP));
}

CKezServerMainSIP::CKezServerMainSIP(CKezServerLibSIP& owner, MainServerFactorySIP factory)
    : CKezServerEventSIP(owner), factory_(std::move(factory)) {
    Attach();
    started_ = StartThread(kThreadName, kStackSize, true);
}

CKezServerMainSIP::~CKezServerMainSIP() {
    Detach();
    // The server object lets go of its sockets, timers and media while the thread's loop
    // still runs: the stop hook runs after the loop has ended, when a socket could no
    // longer leave it (its record would be lost).
    if (started_) {
        uintptr_t word = 0;
        Invoke<&CServerDispatcherSIP::UnInitialize>(false, word);
    }
    StopThread();
}

void CKezServerMainSIP::OnThreadStart() {
    auto dispatcher = std::make_unique<CServerDispatcherSIP>(*this, factory_);
    if (dispatcher->Server()) dispatcher_ = std::move(dispatcher);
}

void CKezServerMainSIP::OnThreadStop() {
    if (!dispatcher_) return;
    dispatcher_->Reset();
    dispatcher_.reset();
}
