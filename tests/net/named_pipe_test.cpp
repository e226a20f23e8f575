/*
 * Runs the two ends of a named pipe on separate thread loops and checks delivery, size limits,
 * connecting, closing and naming. The test thread hands work to a loop with Call; received
 * messages are copied into a locked Inbox, which the test thread polls with Eventually because
 * delivery is asynchronous. The fixture creates the server's pipe before a client may connect, and
 * destroys each end on its own loop. A pipe serves one client at a time, so several tests turn on
 * when the server or a waiting client notices that the other side has left.
 */
#include "net/named_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "loop_thread.h"

using KezTest::Eventually;
using KezTest::LoopThread;

namespace {

using Bytes = std::vector<uint8_t>;

// Messages seen by an end, readable from the test thread.
struct Inbox {
    // Guards the messages, which a loop thread appends while the test thread counts or copies
    // them.
    std::mutex m;
    std::vector<Bytes> messages;
    void Add(const uint8_t* d, int32_t n) {
        std::lock_guard<std::mutex> g(m);
        // Copies the bytes, so the inbox does not depend on the caller's buffer after the callback
        // returns.
        messages.emplace_back(d, d + n);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return messages.size();
    }
    // Returns a copy and leaves the stored messages in place, so a later Count still includes
    // them.
    std::vector<Bytes> Take() {
        std::lock_guard<std::mutex> g(m);
        return messages;
    }
};

// Records messages without answering; where a test needs traffic back to the client, it writes it
// explicitly.
struct Server : KezPipeWebRTC::CKezServerPipeLib {
    Inbox inbox;
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        inbox.Add(d, n);
    }
};

struct Client : KezPipeSIP::CKezClientPipeLib {
    Inbox inbox;
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        inbox.Add(d, n);
    }
};

struct AiClient : KezPipeWebRTC::CKezClientPipeLib {
    Inbox inbox;
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        inbox.Add(d, n);
    }
};

// Builds a message whose content depends on its number: byte i is seq * 31 + i cut to 8 bits, then
// the first four bytes are overwritten with seq if there is room. Message(9, 64) holds 9 in bytes
// 0 to 3, and byte 4 is 279 + 4 = 283, stored as 27. A one-byte message carries the pattern only.
Bytes Message(int seq, int size) {
    Bytes b(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) b[static_cast<std::size_t>(i)] = static_cast<uint8_t>(seq * 31 + i);
    if (size >= 4) std::memcpy(b.data(), &seq, 4);
    return b;
}

// Server on one loop, client on another: the way a WebRTC media thread and a SIP media
// thread share a call's pipe.
struct PipeFixture : ::testing::Test {
    // Declared before the ends so that the loops are destroyed after them.
    LoopThread serverLoop, clientLoop;
    std::unique_ptr<Server> server;
    std::unique_ptr<Client> client;
    std::string name = "call-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

    void SetUp() override {
        server = serverLoop.Call([] { return std::make_unique<Server>(); });
        ASSERT_TRUE(serverLoop.Call([&] { return server->CreatePipe(name); }));
        client = clientLoop.Call([] { return std::make_unique<Client>(); });
    }
    // Each end is destroyed on its own loop, the client first. Resetting an end that SetUp never
    // got to create does nothing.
    void TearDown() override {
        clientLoop.Call([&] { client.reset(); });
        serverLoop.Call([&] { server.reset(); });
    }
    // Connects on the client's loop, then waits until the server reports the connection too. The
    // server learns of it on its own loop, and anything it wrote before that would be dropped.
    void ConnectClient() {
        ASSERT_TRUE(clientLoop.Call([&] {
            if (!client->ConnectPipe(name)) return false;
            client->StartReadPipe();
            return client->IsOpen();
        }));
        ASSERT_TRUE(Eventually([&] { return serverLoop.Call([&] { return server->IsConnected(); }); }));
    }
};

TEST_F(PipeFixture, MessagesArriveWholeAndInOrderBothWays) {
    ConnectClient();
    std::vector<Bytes> sent;
    // The sizes run from one byte to 4096, the largest a writer accepts. Six sizes over 300
    // messages make 50 rounds of 9876 bytes, or 493,800 bytes each way.
    const int sizes[] = {1, 12, 172, 1500, 4095, 4096};
    for (int i = 0; i < 300; ++i) sent.push_back(Message(i, sizes[i % 6]));
    clientLoop.Call([&] {
        for (auto& m : sent) client->WritePipe(m.data(), static_cast<int32_t>(m.size()));
    });
    ASSERT_TRUE(Eventually([&] { return server->inbox.Count() == sent.size(); }));
    // Comparing the whole vectors checks content, message boundaries and order at once.
    EXPECT_EQ(server->inbox.Take(), sent);

    serverLoop.Call([&] {
        for (auto& m : sent) server->WritePipe(m.data(), static_cast<int32_t>(m.size()));
    });
    ASSERT_TRUE(Eventually([&] { return client->inbox.Count() == sent.size(); }));
    EXPECT_EQ(client->inbox.Take(), sent);
}

TEST_F(PipeFixture, OversizeAndEmptyMessagesAreRefusedAtTheWriter) {
    ConnectClient();
    Bytes big(4097, 7), ok = Message(1, 100);
    clientLoop.Call([&] {
        client->WritePipe(big.data(), 4097);
        client->WritePipe(ok.data(), 0);
        client->WritePipe(ok.data(), static_cast<int32_t>(ok.size()));
    });
    ASSERT_TRUE(Eventually([&] { return server->inbox.Count() == 1; }));
    // The valid message was written last and the pipe keeps order, so finding it first shows that
    // the 4097-byte and the empty one were not sent, and that refusing them left the connection
    // usable.
    EXPECT_EQ(server->inbox.Take()[0], ok);
}

TEST_F(PipeFixture, ServerAcceptsTheNextClientAfterOneLeaves) {
    ConnectClient();
    clientLoop.Call([&] { client->DisconnectPipe(); });
    // Waits until the server has noticed the departure, so that the next connect finds a free pipe
    // and does not have to wait for a busy one.
    ASSERT_TRUE(Eventually([&] { return !serverLoop.Call([&] { return server->IsConnected(); }); }));

    auto next = clientLoop.Call([] { return std::make_unique<Client>(); });
    ASSERT_TRUE(clientLoop.Call([&] {
        if (!next->ConnectPipe(name)) return false;
        next->StartReadPipe();
        return true;
    }));
    Bytes m = Message(9, 64);
    clientLoop.Call([&] { next->WritePipe(m.data(), 64); });
    ASSERT_TRUE(Eventually([&] { return server->inbox.Count() == 1; }));
    serverLoop.Call([&] { server->WritePipe(m.data(), 64); });
    ASSERT_TRUE(Eventually([&] { return next->inbox.Count() == 1; }));
    clientLoop.Call([&] { next.reset(); });
}

TEST_F(PipeFixture, BusyPipeIsWaitedForThenTaken) {
    ConnectClient();
    // The second client needs its own loop, since ConnectPipe blocks the calling thread while it
    // waits. On clientLoop it would hold up the very disconnect it is waiting for.
    LoopThread otherLoop;
    auto second = otherLoop.Call([] { return std::make_unique<AiClient>(); });
    // The first client leaves a little later; the second one's open waits for it.
    std::thread leaver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        clientLoop.Call([&] { client->DisconnectPipe(); });
    });
    const auto start = std::chrono::steady_clock::now();
    const bool opened = otherLoop.Call([&] { return second->ConnectPipe(name); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT can leave the test, because destroying a joinable std::thread ends
    // the process.
    leaver.join();
    EXPECT_TRUE(opened);
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    Bytes m = Message(3, 40);
    otherLoop.Call([&] { second->WritePipe(m.data(), 40); });
    ASSERT_TRUE(Eventually([&] { return server->inbox.Count() == 1; }));
    otherLoop.Call([&] { second.reset(); });
}

TEST_F(PipeFixture, BusyPipeThatStaysTakenFailsAfterTheWait) {
    ConnectClient();
    // Sharing the first client's loop is fine here: that client is meant to stay connected for the
    // whole wait.
    auto second = clientLoop.Call([] { return std::make_unique<Client>(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clientLoop.Call([&] { return second->ConnectPipe(name); }));
    // The lower bound tells a connect that kept waiting from one that failed at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_FALSE(second->IsOpen());
    clientLoop.Call([&] { second.reset(); });
}

TEST_F(PipeFixture, BrokenPipeClosesTheClient) {
    ConnectClient();
    serverLoop.Call([&] { server->ClosePipe(); });
    // The client has written nothing since the close, so it must notice the break from its own
    // loop.
    ASSERT_TRUE(Eventually([&] { return !clientLoop.Call([&] { return client->IsOpen(); }); }));
    // Writing after the break does nothing and does not raise SIGPIPE.
    Bytes m = Message(1, 10);
    clientLoop.Call([&] { client->WritePipe(m.data(), 10); });
}

TEST_F(PipeFixture, WritingWithoutAClientDoesNothing) {
    Bytes m = Message(1, 10);
    serverLoop.Call([&] { server->WritePipe(m.data(), 10); });
    ConnectClient();
    serverLoop.Call([&] { server->WritePipe(m.data(), 10); });
    ASSERT_TRUE(Eventually([&] { return client->inbox.Count() == 1; }));
    // Both writes carry the same bytes, so only the count can show that the first was dropped and
    // not kept for the client. The pause gives a second message time to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(client->inbox.Count(), 1u);
}

TEST_F(PipeFixture, WriterQueueIsBoundedWhenTheReaderStalls) {
    ConnectClient();
    // Stall the server's loop while the client floods the pipe.
    std::promise<void> release;
    // Shared because Post stores the lambda in a std::function, which needs a copyable callable,
    // and a plain future can only be moved. Post is used since Call would wait for a release that
    // comes later on this same thread.
    auto released = release.get_future().share();
    serverLoop.Post([released] { released.wait(); });
    const int total = 20000;
    clientLoop.Call([&] {
        for (int i = 0; i < total; ++i) {
            Bytes m = Message(i, 200);
            client->WritePipe(m.data(), 200);
        }
    });
    release.set_value();
    // How many messages survive is not known beforehand, so the inbox counts as settled once it is
    // not empty and two counts 50 ms apart agree.
    ASSERT_TRUE(Eventually([&] {
        const auto n = server->inbox.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return n > 0 && n == server->inbox.Count();
    }));
    auto got = server->inbox.Take();
    EXPECT_LT(got.size(), static_cast<std::size_t>(total)) << "the writer's queue must be bounded";
    // Starts below the first number, 0. Numbers must rise strictly: 0, 1, 900 passes, as gaps are
    // the dropped messages, while 1, 1 or 2, 1 fails.
    int last = -1;
    for (auto& m : got) {
        int seq;
        std::memcpy(&seq, m.data(), 4);
        EXPECT_GT(seq, last);
        last = seq;
    }
}

TEST(NamedPipe, NamesStayInsideTheProcess) {
    LoopThread loop;
    auto server = loop.Call([] { return std::make_unique<Server>(); });
    const std::string name = "private-pipe-name-" + std::to_string(::getpid());
    ASSERT_TRUE(loop.Call([&] { return server->CreatePipe(name); }));
    auto other = loop.Call([] { return std::make_unique<Server>(); });
    EXPECT_FALSE(loop.Call([&] { return other->CreatePipe(name); })) << "one instance per name";

    std::ifstream unixSockets("/proc/net/unix");
    std::string all((std::istreambuf_iterator<char>(unixSockets)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(name), std::string::npos) << "no socket path carries the name";

    auto client = loop.Call([] { return std::make_unique<Client>(); });
    EXPECT_FALSE(loop.Call([&] { return client->ConnectPipe("no-such-pipe"); }));
    // A path that ends in the live name must not match it either.
    EXPECT_FALSE(loop.Call([&] { return client->ConnectPipe("/tmp/" + name); }));
    loop.Call([&] {
        client.reset();
        other.reset();
        server.reset();
    });
}

// A server closed from another thread (its owner destroyed elsewhere, closing first in
// its own destructor) leaves nothing behind on its loop, while the client keeps writing.
TEST(NamedPipe, ServerClosedFromAnotherThreadLeavesItsLoopClean) {
    struct ClosingServer : Server {
        // Closes while the inbox and the OnPipeMessage override still exist; by the time the base
        // destructors run, a callback would find them gone.
        ~ClosingServer() override { ClosePipe(); }
    };
    LoopThread serverLoop, clientLoop;
    // The baseline is taken before the server exists, so it includes whatever the loop watches for
    // itself.
    const std::size_t idle = serverLoop.Call([&] { return serverLoop.loop.WatchCount(); });
    const std::string name = "closed-elsewhere-" + std::to_string(::getpid());
    auto* server = serverLoop.Call([] { return new ClosingServer; });
    ASSERT_TRUE(serverLoop.Call([&] { return server->CreatePipe(name); }));
    auto client = clientLoop.Call([] { return std::make_unique<Client>(); });
    ASSERT_TRUE(clientLoop.Call([&] {
        if (!client->ConnectPipe(name)) return false;
        client->StartReadPipe();
        return true;
    }));
    ASSERT_TRUE(Eventually([&] { return serverLoop.Call([&] { return server->IsConnected(); }); }));
    const Bytes m = Message(1, 160);
    for (int i = 0; i < 50; ++i) clientLoop.Call([&] { client->WritePipe(m.data(), 160); });

    delete server;  // on the test's thread
    // Checked without polling: the server's watches must be gone by the time this call runs on the
    // loop, both for the pipe and for its connected client.
    EXPECT_EQ(serverLoop.Call([&] { return serverLoop.loop.WatchCount(); }), idle);
    ASSERT_TRUE(Eventually([&] { return !clientLoop.Call([&] { return client->IsOpen(); }); }))
        << "the client sees its pipe break";
    // The name is free again.
    auto again = serverLoop.Call([] { return std::make_unique<Server>(); });
    EXPECT_TRUE(serverLoop.Call([&] { return again->CreatePipe(name); }));
    clientLoop.Call([&] { client.reset(); });
    serverLoop.Call([&] { again.reset(); });
}

}  // namespace
