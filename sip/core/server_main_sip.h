#pragma once
// The core object behind the facade: the server thread "xKezServerThreadSIP" and the
// event poster bound to the thread that created it. The thread's start hook builds the
// dispatcher (and with it the server object); its stop hook destroys both. Operations
// reach the thread as waited posts of a call frame (call_frame_sip.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/dispatcher_thread.h"
#include "sip/core/call_frame_sip.h"
#include "sip/core/main_server_api.h"
#include "sip/core/server_dispatcher.h"
#include "sip/core/server_event_sip.h"

class CKezServerLibSIP;

// The thread side: runs every operation message (ids 100 to 113) with its frame.
class CKezServerThreadSIP : public CKezThreadUILib {
  public:
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) final;
};

class CKezServerMainSIP final : public CKezServerThreadSIP, public CKezServerEventSIP {
  public:
    static constexpr const char* kThreadName = "xKezServerThreadSIP";
    static constexpr std::size_t kStackSize = 4000000;

    // Binds the poster to the calling thread, then starts the server thread, which has
    // built its dispatcher when this returns.
    CKezServerMainSIP(CKezServerLibSIP& owner, MainServerFactorySIP factory);
    // Unbinds the poster first, so that events raised while the server object goes are
    // lost rather than delivered; then un-initialises the server object on its thread and
    // stops the thread.
    ~CKezServerMainSIP() override;

    // On the server thread: its dispatcher, null before the start hook, after the stop
    // hook, and when the factory built no server object.
    CServerDispatcherSIP* Dispatcher() const { return dispatcher_.get(); }
    bool IsStarted() const { return started_; }

    // Posts the operation `Op` of the dispatcher with `args` and waits until it ran.
    // `result` goes in as the word the frame holds should the operation not run, and
    // comes back as the result word. False, `result` untouched, when the post was
    // refused (the thread is not running, or this is the server thread).
    template <auto Op, class... A>
    bool Invoke(bool direct, uintptr_t& result, A&&... args);

  protected:
    void OnThreadStart() override;
    void OnThreadStop() override;

  private:
    MainServerFactorySIP factory_;
    std::unique_ptr<CServerDispatcherSIP> dispatcher_;
    bool started_ = false;
};

// One operation of the dispatcher's API, seen from the frame.
template <auto Op>
struct CServerOperationSIP;

template <class R, class... P, R (CServerDispatcherSIP::*Op)(P...)>
struct CServerOperationSIP<Op> {
    using Result = R;
    static constexpr uint32_t kPacked = sizeof...(P);
    static_assert(kPacked <= kMaxPackedSIP);

    static void Pack(uintptr_t* words, P... args) {
        [[maybe_unused]] uint32_t i = 0;
        ((words[i++] = PackWordSIP<P>(args)), ...);
    }

    static void Entry(CCallFrameSIP& frame, uint32_t packed) {
        CServerDispatcherSIP* dispatcher = frame.core->Dispatcher();
        if (!dispatcher || packed != kPacked) return;
        Run(*dispatcher, frame.words, std::index_sequence_for<P...>{});
    }

  private:
    template <std::size_t... I>
    static void Run(CServerDispatcherSIP& dispatcher, uintptr_t* words, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            (dispatcher.*Op)(UnpackWordSIP<P>(words[I])...);
            words[kPacked] = 0;
        } else {
            words[kPacked] = ResultWordSIP<R>::From((dispatcher.*Op)(UnpackWordSIP<P>(words[I])...));
        }
    }
};

template <auto Op, class... A>
bool CKezServerMainSIP::Invoke(bool direct, uintptr_t& result, A&&... args) {
    using Operation = CServerOperationSIP<Op>;
    CCallFrameSIP frame{};
    frame.core = this;
    Operation::Pack(frame.words, std::forward<A>(args)...);
    frame.words[Operation::kPacked] = result;
    OperationEntrySIP entry = &Operation::Entry;
    if (!PostMessageToThread(kFirstOperationMessageSIP + static_cast<int32_t>(Operation::kPacked),
                             reinterpret_cast<void*>(entry), reinterpret_cast<uint64_t>(&frame), true,
                             direct))
        return false;
    result = frame.words[Operation::kPacked];
    return true;
}
