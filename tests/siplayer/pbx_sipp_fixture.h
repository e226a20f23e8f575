#pragma once
// The whole SIP side as the host drives it, over the core's own server object and media
// engine, for runs against sipp on 127.0.0.1: the host's thread owns the PBX interface,
// pumps its event queue and starts the sipp peers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_event_queue.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/layer_thread.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "sip/layer/server_root.h"
#include "tests/interop/child_process.h"
#include "tests/siplayer/real_core.h"
#include "tests/siplayer/testkit/recording_pbx.h"

namespace siplayertest {

namespace pbxsipp_fs = std::filesystem;

// Pumps this thread's queue until `done` holds; false after a generous bound.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        KezPlatform::HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PbxSippFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SetServerFactoryExSIP(RealServerFactoryForLayerSIP()); }
    static void TearDownTestSuite() { SetServerFactoryExSIP(nullptr); }
    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        dir_ = pbxsipp_fs::temp_directory_path() /
               ("kez_siplayer_pbx_sipp_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        pbxsipp_fs::create_directories(dir_);
        pbx_ = std::make_unique<CRecordingPBX>();
        Start();
    }
    // Initializes the PBX interface on this thread, opens UDP and adds the catch-all line.
    void Start() {
        port_ = -1;
        ASSERT_TRUE(pbx_->Initialize("127.0.0.1"));
        ASSERT_TRUE(pbx_->OpenNetworkUDP("127.0.0.1", 0));
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            CKezServerExLibSIP* adapter = CKezTeleServerRoot::Adapter();
            if (adapter)
                adapter->RunServerHook(
                    [&](CServerDispatcherSIP& d) { port_ = RealServerListenPortSIP(d, 0); });
        }));
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(pbx_->AddLine("catch-all", 0, "", "", "", "", "", "255.255.255.255", 0, ""));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& e : pbx_->events) std::cout << e << "\n";
        pbx_.reset();
        KezPlatform::HostEventQueue::CloseForCurrentThread();
        if (!HasFailure()) pbxsipp_fs::remove_all(dir_);
    }

    // The session of the first incoming call the host heard of, or -1.
    int32_t WaitIncoming() {
        if (!PumpUntil([&] { return !pbx_->Named("IncomingCall").empty(); })) return -1;
        const std::string first = pbx_->Named("IncomingCall").front();
        return std::stoi(first.substr(std::string("IncomingCall(").size()));
    }

    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    // sipp toward the server, from a free port.
    std::unique_ptr<interop::ChildProcess> StartCaller(const std::string& name, const std::string& scenario) {
        return StartSipp(name, scenario, interop::FreeLoopbackPort(SOCK_DGRAM));
    }
    // sipp over UDP from `localPort`, running `scenario` once toward the server; its RTP
    // on `mediaPort` when given, `extra` after the common arguments.
    std::unique_ptr<interop::ChildProcess> StartSipp(const std::string& name, const std::string& scenario,
                                                     int localPort, int mediaPort = -1,
                                                     const std::vector<std::string>& extra = {}) {
        std::ofstream(File(name + ".xml")) << scenario;
        std::vector<std::string> argv{
            "sipp",
            "127.0.0.1:" + std::to_string(port_),
            "-sf",
            File(name + ".xml"),
            "-t",
            "u1",
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(localPort),
            "-mp",
            std::to_string(mediaPort > 0 ? mediaPort : interop::FreeLoopbackPort(SOCK_DGRAM)),
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "60",
            "-trace_msg",
            "-message_file",
            File(name + ".msg")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<interop::ChildProcess>(argv, File(name + ".out"), dir_.string());
    }

    pbxsipp_fs::path dir_;
    int port_ = -1;
    std::unique_ptr<CRecordingPBX> pbx_;
};

}  // namespace siplayertest
