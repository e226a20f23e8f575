// On a WebRTC dispatcher thread the endpoint resends a lost flight by itself, on the
// thread's timer, and its context lives in the thread's storage.

#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"

#include "tests/runtime/dispatcher_test_util.h"
#include "tests/webrtc/dtls_test_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using KezTestDTLS::Packet;

// Moves the client's datagrams to the server and the replies back.
void Exchange(KezTestDTLS::CTestClientDTLS& client, KezTestDTLS::CTestServerDTLS& server) {
    for (int round = 0; round < 20 && !client.outbox.empty(); ++round) {
        std::vector<Packet> flight;
        flight.swap(client.outbox);
        for (const auto& d : flight)
            for (const auto& r : server.Feed(d)) client.FeedDTLS(r.data(), static_cast<int>(r.size()));
    }
}

TEST(DtlsThread, LostFirstFlightIsResentOnTheThreadTimer) {
    KezTest::FnThreadWebRTC media;
    ASSERT_TRUE(media.StartThread("xMediaThread", 0, false));
    KezTestDTLS::CTestIdentity service;
    std::unique_ptr<KezTestDTLS::CTestServerDTLS> server;
    std::unique_ptr<KezTestDTLS::CTestClientDTLS> client;
    ASSERT_TRUE(media.Call([&] {
        KezWebDTLS::CreateThreadContextsDTLS();
        ASSERT_TRUE(KezWebDTLS::HasThreadContextDTLS());
        server = std::make_unique<KezTestDTLS::CTestServerDTLS>(service);
        client = std::make_unique<KezTestDTLS::CTestClientDTLS>();
        client->SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
        client->StartHandshakeDTLS();
        ASSERT_EQ(client->outbox.size(), 1u);
        client->outbox.clear();  // the ClientHello is lost
    }));

    // Nobody calls HandleTimeoutDTLS here: only the thread's timer can resend it.
    bool done = false;
    int resent = 0;
    for (int i = 0; i < 50 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(media.Call([&] {
            resent += client->outbox.empty() ? 0 : 1;
            Exchange(*client, *server);
            done = client->completed == 1;
        }));
    }
    EXPECT_TRUE(done);
    EXPECT_GE(resent, 1);
    ASSERT_TRUE(media.Call([&] {
        EXPECT_EQ(client->keys, server->ExportKeys());
        EXPECT_EQ(client->GetTimeoutDTLS(), -1);
        client.reset();
        server.reset();
    }));
    media.StopThread();
}

}  // namespace
