#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait_event.h"
#include "runtime/system_error.h"

using namespace KezRuntime;

namespace {

struct Client : CKezThreadPoolUILib {
    std::thread::id attachedOn, detachedOn;
    std::vector<int32_t> jobs;
    int waitHandles = 0;  // registered in OnAttach (a socket registers its event)
    std::vector<std::unique_ptr<KezPlatform::WaitEvent>> events;
    std::vector<std::unique_ptr<CKezThreadNodeUI>> nodes;

    explicit Client(int row, int handles = 0) : CKezThreadPoolUILib(row), waitHandles(handles) {}
    ~Client() override { DetachPool(); }
    void OnAttach() override {
        attachedOn = std::this_thread::get_id();
        for (int i = 0; i < waitHandles; ++i) {
            events.push_back(std::make_unique<KezPlatform::WaitEvent>());
            nodes.push_back(std::make_unique<CKezThreadNodeUI>());
            ASSERT_TRUE(AddWaitHandle(events.back().get(), nodes.back().get()));
        }
    }
    void OnDetach() override {
        detachedOn = std::this_thread::get_id();
        nodes.clear();  // their destructors remove the wait handles
    }
    void OnJob(int32_t id, void*, uint64_t) override {
        EXPECT_EQ(std::this_thread::get_id(), attachedOn);
        jobs.push_back(id);
    }
};

TEST(ThreadPool, AttachJobsDetachRunOnThePoolThread) {
    Client c(kPoolRowSocket);
    EXPECT_FALSE(c.PostJob(1, nullptr, 0)) << "not attached";
    ASSERT_TRUE(c.AttachPool());
    EXPECT_NE(c.attachedOn, std::this_thread::get_id());
    EXPECT_EQ(GetPoolThreadCount(kPoolRowSocket), 1u);
    ASSERT_TRUE(c.PostJob(1, nullptr, 0));
    ASSERT_TRUE(c.PostJob(2, nullptr, 0, true));
    EXPECT_EQ(c.jobs, (std::vector<int32_t>{1, 2}));
    c.DetachPool();
    EXPECT_EQ(c.detachedOn, c.attachedOn);
    EXPECT_EQ(GetPoolThreadCount(kPoolRowSocket), 0u) << "the last client's detach stops the thread";
    EXPECT_FALSE(c.PostJob(3, nullptr, 0));
    ASSERT_TRUE(c.AttachPool()) << "the next attach starts a new thread";
    EXPECT_EQ(GetPoolThreadCount(kPoolRowSocket), 1u);
}

// The 60th client of a recording row fills its thread; the 61st gets a new one.
TEST(ThreadPool, RecordingRowTakesSixtyClientsPerThread) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 61; ++i) {
        clients.push_back(std::make_unique<Client>(kPoolRowRecordFile));
        ASSERT_TRUE(clients.back()->AttachPool()) << i;
    }
    std::set<std::thread::id> first;
    for (int i = 0; i < 60; ++i) first.insert(clients[i]->attachedOn);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.count(clients[60]->attachedOn), 0u);
    EXPECT_EQ(GetPoolThreadCount(kPoolRowRecordFile), 2u);
    // The full thread keeps serving its clients.
    ASSERT_TRUE(clients[0]->PostJob(9, nullptr, 0, true));
    EXPECT_EQ(clients[0]->jobs, std::vector<int32_t>{9});
    clients.clear();
    EXPECT_EQ(GetPoolThreadCount(kPoolRowRecordFile), 0u);
}

// The socket row spreads its clients over its threads in turn and never starts more than
// its setting allows, however many clients come and however many wait handles each holds.
TEST(ThreadPool, SocketRowSpreadsOverAFixedNumberOfThreads) {
    SetPoolRowThreads(kPoolRowSocket, 3);
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<Client>(kPoolRowSocket, i == 0 ? 70 : 1));
            ASSERT_TRUE(clients.back()->AttachPool()) << i;
        }
        EXPECT_EQ(GetPoolThreadCount(kPoolRowSocket), 3u);
        std::vector<int32_t> loads = GetPoolThreadLoads(kPoolRowSocket);
        ASSERT_EQ(loads.size(), 3u);
        for (int32_t n : loads) EXPECT_GE(n, 66) << "clients are spread over the threads";
        std::set<std::thread::id> threads;
        for (auto& c : clients) threads.insert(c->attachedOn);
        EXPECT_EQ(threads.size(), 3u);
    }
    EXPECT_EQ(GetPoolThreadCount(kPoolRowSocket), 0u);
    SetPoolRowThreads(kPoolRowSocket, -1);
}

// Clients of one row attach and detach from many threads at once.
TEST(ThreadPool, ConcurrentAttachAndDetach) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Client c(kPoolRowRecordMem);
                if (!c.AttachPool() || !c.PostJob(i, nullptr, 0, true)) failures++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetPoolThreadCount(kPoolRowRecordMem), 0u);
}

struct ErrorSink : CKezSystemErrorHandler {
    std::mutex lock;
    std::vector<std::string> lines;
    ErrorSink() { InstallSystemErrorHandler(); }
    ~ErrorSink() override { UninstallSystemErrorHandler(); }
    void OnSystemError(int32_t code, const char* text) override {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(std::to_string(code) + " " + text);
    }
};

// A pool thread that no longer takes messages is never killed: each detach reports 281,
// the thread leaves its row and is joined once its last client has gone.
TEST(ThreadPool, UndeliverableDetachReportsAndJoinsInsteadOfKilling) {
    ErrorSink sink;
    Client a(kPoolRowPipe), b(kPoolRowPipe);
    ASSERT_TRUE(a.AttachPool());
    ASSERT_TRUE(b.AttachPool());
    ASSERT_EQ(a.GetPoolThread(), b.GetPoolThread());
    a.GetPoolThread()->StopThread();  // from now on it refuses every message
    a.DetachPool();
    EXPECT_EQ(GetPoolThreadCount(kPoolRowPipe), 1u) << "b is still attached to it";
    b.DetachPool();
    EXPECT_EQ(GetPoolThreadCount(kPoolRowPipe), 0u);
    EXPECT_EQ(a.detachedOn, std::thread::id()) << "OnDetach cannot run on a thread that is gone";
    {
        std::lock_guard<std::mutex> g(sink.lock);
        ASSERT_EQ(sink.lines.size(), 2u);
        EXPECT_NE(sink.lines[0].find("281 ThreadName: xPipePoolThreadUI"), std::string::npos)
            << sink.lines[0];
        EXPECT_NE(sink.lines[0].find("Terminating abnormally thread dispatcher"), std::string::npos)
            << sink.lines[0];
    }
    Client c(kPoolRowPipe);
    ASSERT_TRUE(c.AttachPool()) << "the row starts a fresh thread";
}

}  // namespace
