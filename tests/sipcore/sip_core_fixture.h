#pragma once
// The core as the SIP layer owns it: a dispatcher thread named like the layer's thread
// creates the facade (a logging owner over the recording double) and receives its
// events. Tests call operations from the owner thread or from their own.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "sip/core/server_dispatcher.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/testkit/invoke_table.h"
#include "tests/sipcore/testkit/recording_owner.h"
#include "tests/sipcore/testkit/recording_server.h"

namespace sipcoretest {

inline constexpr const char* kOwnerThread = "xKezSIPLayerExThreadUI";
inline constexpr const char* kServerThread = "xKezServerThreadSIP";

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override { StartCore(); }
    void TearDown() override { StopCore(); }

    void StartCore(CLoggingOwnerSIP::React react = {}) {
        if (!ownerThread_.IsThreadRunning()) {
            ASSERT_TRUE(ownerThread_.StartThread(kOwnerThread, 0, true));
        }
        ownerThread_.Call([&] {
            owner_ = std::make_unique<CLoggingOwnerSIP>(CRecordingServerSIP::Factory(script_), log_, react);
        });
    }
    void StopCore() {
        ownerThread_.Call([&] { owner_.reset(); });
    }
    // Runs `fn` on the owner thread and waits for it.
    void OnOwner(std::function<void()> fn) { ASSERT_TRUE(ownerThread_.Call(std::move(fn))); }
    CKezServerLibSIP& Core() { return *owner_; }

    // Calls the facade operation `op` with JSON `args` on the owner thread.
    InvokeReplySIP Op(const char* op, const rapidjson::Value& args) {
        InvokeReplySIP reply;
        const auto* invoker = FindInvokerSIP(FacadeOperationsSIP(), op);
        EXPECT_NE(invoker, nullptr) << op;
        if (invoker) OnOwner([&] { invoker->call(*owner_, args, reply); });
        EXPECT_TRUE(reply.error.empty()) << op << ": " << reply.error;
        return reply;
    }
    InvokeReplySIP Op(const char* op, const char* argsJson) {
        rapidjson::Document d;
        d.Parse(argsJson);
        return Op(op, d);
    }
    // Raises an event through the dispatcher relay `relay` on the server thread.
    void Raise(const char* relay, const char* argsJson) {
        rapidjson::Document d;
        d.Parse(argsJson);
        ASSERT_FALSE(d.HasParseError()) << argsJson;
        const auto* invoker = FindInvokerSIP(DispatcherRelaysSIP(), relay);
        ASSERT_NE(invoker, nullptr) << relay;
        InvokeReplySIP reply;
        ASSERT_TRUE(owner_->RunServerHook([&](CServerDispatcherSIP& d2) { invoker->call(d2, d, reply); }));
        ASSERT_TRUE(reply.error.empty()) << relay << ": " << reply.error;
    }
    void RunOnServer(std::function<void(CServerDispatcherSIP&)> fn) {
        ASSERT_TRUE(owner_->RunServerHook(fn));
    }
    int32_t LastError() { return owner_->GetLastErrorCode(); }
    void Initialize() { ASSERT_TRUE(owner_->Initialize()); }

    KezTest::FnThread ownerThread_;
    std::shared_ptr<CServerScriptSIP> script_ = std::make_shared<CServerScriptSIP>();
    CCallbackLogSIP log_;
    std::unique_ptr<CLoggingOwnerSIP> owner_;
};

// A thread that runs one blocking call; the test can wait until it sleeps in the
// futex wait of a waited post, on a word of its own stack.
class BlockedCaller {
  public:
    explicit BlockedCaller(std::function<void()> fn)
        : thread_([this, fn = std::move(fn)] {
              pthread_attr_t attr;
              void* base = nullptr;
              std::size_t size = 0;
              if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                  pthread_attr_getstack(&attr, &base, &size);
                  pthread_attr_destroy(&attr);
              }
              stackLow_ = reinterpret_cast<uintptr_t>(base);
              stackHigh_ = stackLow_ + size;
              tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
              fn();
              done_.store(true, std::memory_order_release);
          }) {}
    ~BlockedCaller() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_.load(std::memory_order_acquire); }
    // True once the thread sleeps in futex(2) on an address of its own stack (or ended).
    bool WaitBlocked(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Done() || InFutexOnStack()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

  private:
    bool InFutexOnStack() const {
        const pid_t tid = tid_.load(std::memory_order_acquire);
        if (tid == 0) return false;
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        std::string address;
        if (!(f >> number >> address) || number != SYS_futex) return false;
        const uintptr_t a = std::stoull(address, nullptr, 16);
        return a >= stackLow_ && a < stackHigh_;
    }

    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    uintptr_t stackLow_ = 0, stackHigh_ = 0;
    std::thread thread_;
};

}  // namespace sipcoretest
