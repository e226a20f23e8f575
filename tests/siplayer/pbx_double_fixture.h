#pragma once
// The PBX interface driven from this test's thread, which pumps its event queue, over the
// layer thread and its features, with the core's recording double as the server object:
// core events are raised on the server thread, core operations are recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_event_queue.h"
#include "sip/core/server_dispatcher.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "sip/layer/server_features.h"
#include "sip/layer/server_root.h"
#include "tests/sipcore/testkit/recording_server.h"
#include "tests/siplayer/testkit/recording_pbx.h"

namespace siplayertest {

using namespace std::chrono_literals;
using KezPlatform::HostEventQueue;

class PbxDoubleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SetServerFactoryExSIP(CRecordingServerSIP::Factory(script_));
        pbx_ = std::make_unique<CRecordingPBX>();
        ASSERT_TRUE(pbx_->Initialize("realm.test"));
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook(
            [&](CSIPLayerExMain&) { adapter_ = CKezTeleServerRoot::Adapter(); }));
        ASSERT_NE(adapter_, nullptr);
        script_->Clear();
    }
    void TearDown() override {
        pbx_.reset();
        SetServerFactoryExSIP(nullptr);
        SetChatHoldTimeoutSIP(120s);
        HostEventQueue::CloseForCurrentThread();
    }
    // Raises core events on the server thread, then lets the layer and the host deliver
    // what they led to.
    void Raise(const std::function<void(CServerDispatcherSIP&)>& fn) {
        ASSERT_TRUE(adapter_->RunServerHook(fn));
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook([](CSIPLayerExMain&) {}));
        Pump();
    }
    // An incoming call from local user alice on core call `call`; the host's session id
    // from its OnIncomingCall, or -1.
    int32_t IncomingCall(int32_t call) {
        const std::size_t before = pbx_->Named("IncomingCall").size();
        Raise([&](CServerDispatcherSIP& d) {
            d.OnIncomingCallPeer(call, -1, "alice");
            d.OnIncomingCallUser(call, "alice", "Alice", "alice-id", "100", "<sip:alice@h>", "<sip:100@h>",
                                 "UA/1", "127.0.0.1", 5062, 0, "");
        });
        const auto calls = pbx_->Named("IncomingCall");
        if (calls.size() != before + 1) return -1;
        return std::stoi(calls.back().substr(std::string("IncomingCall(").size()));
    }
    // Delivers what is due, several rounds, so relays that end finish their round trip.
    void Pump() {
        for (int i = 0; i < 20; ++i) {
            HostEventQueue::ForCurrentThread()->DispatchPending();
            ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook([](CSIPLayerExMain&) {}));
        }
    }
    // Runs `fn` on the layer thread with the main object and returns its result.
    template <class F>
    auto OnLayer(F fn) {
        decltype(fn(std::declval<CSIPLayerExMain&>())) result{};
        EXPECT_TRUE(pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain& m) { result = fn(m); }));
        return result;
    }
    std::vector<std::string> OpArgs(const char* name) const {
        std::vector<std::string> out;
        for (const auto& op : script_->OpsNamed(name)) out.push_back(ArgsText(op.args));
        return out;
    }

    std::shared_ptr<CServerScriptSIP> script_ = std::make_shared<CServerScriptSIP>();
    std::unique_ptr<CRecordingPBX> pbx_;
    CKezServerExLibSIP* adapter_ = nullptr;
};

}  // namespace siplayertest
