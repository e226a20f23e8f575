#pragma once
// The lower SIP layer as the layer thread owns it, over the core's recording double: a
// dispatcher thread named like the layer's thread builds recording roots at the seven
// server and nine per-call indices in the order the layer builds its features (the
// first creates the adapter and the core, the first per-call one the call-session
// object), and tears them down in the same order. Operations run on that thread and
// are waited for; core events are raised on the server thread through the dispatcher's
// relays and waited for with a barrier.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sip/core/server_dispatcher.h"
#include "sip/layer/call_session_sip.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/testkit/recording_server.h"
#include "tests/siplayer/testkit/recording_roots.h"

namespace siplayertest {

inline constexpr const char* kLayerThread = "xKezSIPLayerExThreadUI";

// Threads of this process whose name starts so (the kernel keeps 15 characters).
inline int CountThreadsNamed(const char* prefix) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(f, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

inline constexpr const char* kServerThreadComm = "xKezServerThrea";

// One root of the build order: a server index or a per-call index.
struct RootSlotSIP {
    bool perCall;
    int32_t index;
};

// The layer's build order: main, call, register, line, chat, diagnostics, tick, hold,
// transfer, DTMF, dial tone, call main, play, record, recording server, notify.
inline const std::vector<RootSlotSIP>& LayerBuildOrder() {
    static const std::vector<RootSlotSIP> order = {
        {false, kRootMainSIP},      {true, kCallRootCallSIP},    {false, kRootRegisterSIP},
        {false, kRootLineSIP},      {false, kRootChatSIP},       {false, kRootDiagnosticLog},
        {false, kRootTick},         {true, kCallRootHoldCall},   {true, kCallRootTransferCall},
        {true, kCallRootDigitDTMF}, {true, kCallRootDialTone},   {true, kCallRootCallMain},
        {true, kCallRootPlayCall},  {true, kCallRootRecordCall}, {true, kCallRootServerREC},
        {false, kRootNotifySIP},
    };
    return order;
}

class LayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(thread_.StartThread(kLayerThread, 4000000, true));
        BuildRoots();
        ASSERT_NE(adapter_, nullptr);
        if (!serverRootsOnly_) {
            ASSERT_NE(session_, nullptr);
        }
        ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize("realm.test"); }));
        script_->Clear();
    }
    void TearDown() override {
        TearDownRoots();
        thread_.StopThread();
    }

    // Builds the sixteen recording roots in the layer's order, each on the layer thread;
    // with `serverRootsOnly_` eight recording server roots in index order instead, so
    // that the call events meet a recording root at index 6.
    void BuildRoots() {
        if (serverRootsOnly_) {
            for (int32_t i = 0; i < kServerRootCount; ++i) BuildOne({false, i});
        } else {
            for (const auto& slot : LayerBuildOrder()) BuildOne(slot);
        }
    }
    // Builds one recording root on the layer thread, after those built before.
    void BuildOne(const RootSlotSIP& slot) {
        thread_.Call([&] {
            SetServerFactoryExSIP(factory_ ? factory_ : CRecordingServerSIP::Factory(script_));
            if (slot.perCall) {
                roots_.push_back(std::make_shared<CRecordingCallRootSIP>(slot.index, log_));
            } else {
                roots_.push_back(std::make_shared<CRecordingServerRootSIP>(slot.index, log_));
            }
            adapter_ = CKezTeleServerRoot::Adapter();
            session_ = CKezTeleCallSessionRoot::CallSession();
        });
    }
    // Destroys the roots in the build order, as the layer tears its features down.
    void TearDownRoots() {
        thread_.Call([&] {
            while (!roots_.empty()) roots_.erase(roots_.begin());
            adapter_ = nullptr;
            session_ = nullptr;
        });
    }

    // Destroys the root at `position` of the build order, leaving the others in place.
    void DestroyAt(std::size_t position) {
        thread_.Call([&] {
            roots_[position].reset();
            adapter_ = CKezTeleServerRoot::Adapter();
            session_ = CKezTeleCallSessionRoot::CallSession();
        });
    }

    // Runs `fn` on the layer thread, waits, and returns its result.
    template <class F>
    auto OnLayer(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if constexpr (std::is_void_v<R>) {
            EXPECT_TRUE(thread_.Call([&] { fn(); }));
        } else {
            R result{};
            EXPECT_TRUE(thread_.Call([&] { result = fn(); }));
            return result;
        }
    }
    // Raises core events through the dispatcher on the server thread, then waits until
    // the layer thread has delivered them (and everything they led to).
    void Raise(const std::function<void(CServerDispatcherSIP&)>& fn) {
        ASSERT_TRUE(adapter_->RunServerHook(fn));
        Barrier();
    }
    void Barrier() {
        ASSERT_TRUE(thread_.Call([] {}));
    }

    // ---- common scenes ----

    // An incoming call from local user `user` as the core reports it: the session is
    // made by the first event, the call record by the second. The session id, or -1.
    int32_t IncomingUserCall(int32_t call, const char* user = "alice", const char* codecs = "") {
        Raise([&](CServerDispatcherSIP& d) {
            d.OnIncomingCallPeer(call, -1, user);
            d.OnIncomingCallUser(call, user, "Alice", "alice-id", "100", "<sip:alice@h>", "<sip:100@h>",
                                 "UA/1", "127.0.0.1", 5062, 0, codecs);
        });
        return OnLayer([&] { return session_->GetSessionOfLeg(call); });
    }
    // A new session dialled to local user `user`; the session id or -1. The double
    // answers the dial with `call`.
    int32_t DialUserSession(int32_t call, const char* user = "bob") {
        script_->Push("DialUser", ArgOf(call));
        return OnLayer([&] {
            return session_->DialCallSession("Caller", "caller-id", "200", 0, user, 40, "pipe-d",
                                             Feature(kCallRootCallSIP));
        });
    }
    // Dials a second leg to local user `user` into `session`.
    bool DialUserLeg(int32_t session, int32_t call, const char* user = "bob") {
        script_->Push("DialUser", ArgOf(call));
        return OnLayer([&] {
            return session_->DialCallSessionLeg(session, "Caller", "caller-id", "200", 0, user, 40, "pipe-l",
                                                Feature(kCallRootCallSIP));
        });
    }

    // The recording per-call root at `index` (as the owner a feature passes).
    CKezTeleCallSessionRoot* Feature(int32_t index) {
        int position = 0;
        for (const auto& slot : LayerBuildOrder()) {
            if (slot.perCall && slot.index == index)
                return static_cast<CKezTeleCallSessionRoot*>(
                    static_cast<CRecordingCallRootSIP*>(roots_[position].get()));
            ++position;
        }
        return nullptr;
    }

    std::vector<RecordedOpSIP> Ops(const char* name) const { return script_->OpsNamed(name); }
    // The arguments of the core operations named so, as JSON, in call order.
    std::vector<std::string> OpArgs(const char* name) const {
        std::vector<std::string> args;
        for (const auto& op : script_->OpsNamed(name)) args.push_back(ArgsText(op.args));
        return args;
    }
    // The hooks received since the last clear, one "<root> <index> <hook> <args>" each.
    std::vector<std::string> Hooks() const {
        std::vector<std::string> lines;
        for (const auto& r : log_.Records())
            lines.push_back(r.root + " " + std::to_string(r.index) + " " + r.hook + " " + ArgsText(r.args));
        return lines;
    }
    // The same for one hook name only.
    std::vector<std::string> Hooks(const std::string& hook) const {
        std::vector<std::string> lines;
        for (const auto& r : log_.Named(hook))
            lines.push_back(r.root + " " + std::to_string(r.index) + " " + r.hook + " " + ArgsText(r.args));
        return lines;
    }
    std::string LogText() const { return log_.Text(); }

    bool serverRootsOnly_ = false;
    // The server object the core is built with; the recording double when empty.
    MainServerFactorySIP factory_;
    KezTest::FnThread thread_;
    std::shared_ptr<CServerScriptSIP> script_ = std::make_shared<CServerScriptSIP>();
    CHookLogSIP log_;
    std::vector<std::shared_ptr<void>> roots_;
    CKezServerExLibSIP* adapter_ = nullptr;
    CKezTeleCallSessionSIP* session_ = nullptr;
};

}  // namespace siplayertest
