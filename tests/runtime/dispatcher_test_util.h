#pragma once
// A dispatcher thread whose hooks are functions, for the runtime tests.

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "runtime/dispatcher_thread.h"
#include "tests/platform/test_gate.h"

namespace KezTest {

template <class Copy>
class FnThreadT : public KezRuntime::CKezThreadUILibT<Copy> {
  public:
    std::function<void()> onStart, onStop;
    std::function<void(int32_t, void*, uint64_t)> onMessage;
    std::function<void(uint32_t, uint64_t)> onCompletion;

    ~FnThreadT() override { this->StopThread(); }

    void OnThreadStart() override {
        if (onStart) onStart();
    }
    void OnThreadStop() override {
        if (onStop) onStop();
    }
    // Messages with a function in `pointer` run it; others go to onMessage.
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override {
        if (id == kCall) {
            (*static_cast<std::function<void()>*>(pointer))();
            if (value) delete static_cast<std::function<void()>*>(pointer);
        } else if (onMessage) {
            onMessage(id, pointer, value);
        }
    }
    void OnCompletion(uint32_t bytes, uint64_t key) override {
        if (onCompletion) onCompletion(bytes, key);
    }

    static constexpr int32_t kCall = 1;

    // Runs `fn` on the thread and waits for it.
    bool Call(std::function<void()> fn) { return this->PostMessageToThread(kCall, &fn, 0, true, false); }
    // Posts `fn` without waiting.
    bool Post(std::function<void()> fn, bool direct = false) {
        auto* f = new std::function<void()>(std::move(fn));
        if (this->PostMessageToThread(kCall, f, 1, false, direct)) return true;
        delete f;
        return false;
    }
};

using FnThread = FnThreadT<KezRuntime::CopyGlobal>;
using FnThreadWebRTC = FnThreadT<KezRuntime::CopyWebRTC>;

}  // namespace KezTest
