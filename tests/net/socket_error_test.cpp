/*
 * Checks how a reported socket error turns into a stored last code and one formatted line, first
 * for handlers derived from CKezSocketErrorHandler and then for the WebRTC target. A sink receives
 * reports from its constructor until its destructor or until a newer sink replaces it, so scope
 * decides who hears what. The tests report through free functions, then compare the lines the sink
 * collected and the value of GetLastSocketErrorCode. The installed handler is shared by the whole
 * process, while the name that opens a line comes from the context of the reporting thread.
 */
#include "net/socket_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_peer.h"
#include "runtime/thread_context.h"

namespace {

struct Sink : CKezSocketErrorHandler {
    std::vector<std::pair<int32_t, std::string>> lines;
    // Runs after `lines` has been built, so a report that arrives straight after the install finds
    // a usable vector.
    Sink() { InstallSocketErrorHandler(); }
    ~Sink() override { UninstallSocketErrorHandler(); }
    // `lines` has no lock: the tests read it on the thread that reported, or after joining that
    // thread.
    void OnSocketError(int32_t code, const char* text) override { lines.emplace_back(code, text); }
};

// Pins the exact text. Transports 0, 1 and 2 print as UDP, TCP and TLS, and -1 as UnKnown; an
// empty address prints as <No AddrIP>, and a code without a text, such as 199, prints its own
// number.
TEST(SocketError, LineFormat) {
    struct Case {
        int transport, sysError;
        int32_t code;
        const char* address;
        int port;
        std::string expected;
    } cases[] = {
        {0, -1, 289, "", -1,
         "ThreadName: , KezError: Async read IO failed [289], SysError: Unknown [-1], SocketType: UDP, Addr: "
         "<No AddrIP>:-1"},
        {2, -1, 275, "10.0.0.1", 5061,
         "ThreadName: , KezError: Unable to connect socket. Provided address or port is not valid [275], "
         "SysError: Unknown [-1], SocketType: TLS, Addr: 10.0.0.1:5061"},
        {-1, EADDRNOTAVAIL, 265, "192.0.2.1", 0,
         std::string("ThreadName: , KezError: Unable to bind socket addr or IP [265], SysError: ") +
             std::strerror(EADDRNOTAVAIL) + " [" + std::to_string(EADDRNOTAVAIL) +
             "], SocketType: UnKnown, Addr: 192.0.2.1:0"},
        {1, -1, 199, "h", 1,
         "ThreadName: , KezError: Unknown Error: 199 [199], SysError: Unknown [-1], SocketType: TCP, Addr: "
         "h:1"},
    };
    for (const auto& c : cases) {
        // A fresh sink per row keeps the count of one line independent of the rows before it.
        Sink sink;
        ReportSocketError(c.transport, c.sysError, c.code, c.address, c.port);
        ASSERT_EQ(sink.lines.size(), 1u);
        // The handler gets -1 even in the row whose system error is EADDRNOTAVAIL, so the real
        // code has to come from the line or from GetLastSocketErrorCode.
        EXPECT_EQ(sink.lines[0].first, -1);
        EXPECT_EQ(sink.lines[0].second, c.expected);
        EXPECT_EQ(GetLastSocketErrorCode(), c.code);
    }
}

TEST(SocketError, ThreadNameLastSinkAndNoSink) {
    ReportSocketError(0, -1, 267, "", 0);  // no sink yet: only the code is kept
    EXPECT_EQ(GetLastSocketErrorCode(), 267);

    Sink first;
    std::string line;
    {
        Sink second;  // the last one constructed wins
        std::thread t([&] {
            // The name belongs to this thread's context, so it has to exist before the report;
            // without a context the line starts with an empty name, as LineFormat expects.
            CreateThreadContext<KezRuntime::CopyGlobal>("xKezServerThreadSIP");
            CSocketPeerHandle peer(new CSocketPeerRecord(0, "203.0.113.4", 5060, 1, nullptr), 3);
            ReportSocketErrorForHandle(1, 276, peer);
            FreeThreadContext<KezRuntime::CopyGlobal>();
        });
        t.join();
        ASSERT_EQ(second.lines.size(), 1u);
        // Copied out because `second` and its lines end with this block.
        line = second.lines[0].second;
        EXPECT_TRUE(first.lines.empty());
    }
    EXPECT_EQ(line.rfind("ThreadName: xKezServerThreadSIP, KezError: Unable to capture socket.", 0), 0u)
        << line;
    EXPECT_NE(line.find("SocketType: TCP, Addr: 203.0.113.4:5060"), std::string::npos) << line;
    ReportSocketError(0, -1, 290, "", 0);  // the destroyed sink is gone: nothing reaches anyone
    // Uninstalling the newer sink does not bring the older one back, although `first` is still
    // alive.
    EXPECT_TRUE(first.lines.empty());
}

struct WebTarget : KezSocketWebRTC::CSocketErrorTargetWebRTC {
    std::vector<int32_t> codes;
    std::vector<std::string> lines;
    void OnSocketErrorCode(int32_t code) override { codes.push_back(code); }
    void OnSocketErrorText(int32_t, const char* line) override { lines.emplace_back(line); }
};

TEST(SocketError, WebRTCLines) {
    using namespace KezSocketWebRTC;
    EXPECT_EQ(
        FormatSocketErrorLineWebRTC("xMediaThread", -1, 302, "", "", 4000),
        "ThreadName: xMediaThread, KezError: Failed to allocate socket port or provided value of listen IP "
        "or port is already in use [302], SysError: Unknown [-1], Addr: <No AddrIP>:4000");
    // With no text passed in, 304 leaves the description empty, while 302 above finds one from its
    // code; a text that is passed in is printed as it stands, as with 101 below.
    EXPECT_EQ(FormatSocketErrorLineWebRTC("", -1, 304, "", "1.2.3.4", 1),
              "ThreadName: , KezError:  [304], SysError: Unknown [-1], Addr: 1.2.3.4:1");
    EXPECT_EQ(
        FormatSocketErrorLineWebRTC("", -1, 101, "Async read IO failed", "", -1),
        "ThreadName: , KezError: Async read IO failed [101], SysError: Unknown [-1], Addr: <No AddrIP>:-1");

    ReportSocketErrorWebRTC(-1, 303, "", "", 0);  // no target: formatted and dropped
    WebTarget target;
    SetSocketErrorTargetWebRTC(&target);
    PostSocketErrorCodeWebRTC(301);
    ReportSocketErrorWebRTC(-1, 303, "", "10.0.0.1", 9);
    // The target is a local registered by pointer, so it is taken out before it goes out of scope.
    SetSocketErrorTargetWebRTC(nullptr);
    // The two routes stay apart: 303 went out as a line and must not show up among the codes.
    EXPECT_EQ(target.codes, std::vector<int32_t>{301});
    ASSERT_EQ(target.lines.size(), 1u);
    EXPECT_NE(target.lines[0].find("General socket or network failure [303]"), std::string::npos);
}

// Sinks come and go while other threads keep reporting: a report reaches a sink only
// while it is whole (installed at the end of its constructor, uninstalled first in its
// destructor), and a sink that reports from inside its own handler does not deadlock.
TEST(SocketError, SinksComeAndGoWhileThreadsReport) {
    static constexpr uint32_t kWhole = 0x5A5A5A5A;
    struct CheckingSink : CKezSocketErrorHandler {
        std::atomic<uint32_t> state{0};
        std::atomic<int>* broken;
        std::atomic<int> calls{0};
        std::string last;  // touched by each call: a freed or unbuilt sink shows under sanitizers
        explicit CheckingSink(std::atomic<int>* b) : broken(b) {
            // Set before the install, since another thread may call the handler as soon as it is
            // installed.
            state = kWhole;
            InstallSocketErrorHandler();
        }
        ~CheckingSink() override {
            // Uninstalling has to outlast a call already under way; otherwise that call could read
            // the 0 stored next and count as broken.
            UninstallSocketErrorHandler();
            state = 0;
        }
        void OnSocketError(int32_t, const char* text) override {
            if (state.load() != kWhole) ++*broken;
            // Only the first call writes `last` and reports again, so two threads never write the
            // string and the nested report cannot recurse without end.
            if (calls.fetch_add(1) == 0) {
                last = text;
                ReportSocketError(0, -1, 290, "", 0);  // from inside the handler: code only
            }
        }
    };
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::atomic<int> started{0};
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i)
        reporters.emplace_back([&] {
            ReportSocketError(0, -1, 289, "192.0.2.7", 4000);
            ++started;
            while (!stop.load()) ReportSocketError(0, -1, 289, "192.0.2.7", 4000);
        });
    // Sinks start coming and going once every reporter is under way.
    while (started.load() < 4) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) {
        // A sink may live and die without receiving a single report, so the test asserts nothing
        // about `calls`.
        auto* sink = new CheckingSink(&broken);
        std::this_thread::yield();
        delete sink;
    }
    stop = true;
    for (auto& t : reporters) t.join();
    EXPECT_EQ(broken.load(), 0);
}

}  // namespace
