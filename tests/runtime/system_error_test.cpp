/*
 * Checks the text of a thread-error line and its delivery to the one installed handler.
 * RecordingHandler installs itself when built and uninstalls itself when destroyed, so its scope
 * decides which reports are kept, and Line() builds the text they are compared with. Reports made
 * through KezSystemWebRTC are expected to vanish even with a handler installed. The last two tests
 * run reporting threads against handlers that are being built and destroyed, so handler state is
 * read there only under its lock.
 */
#include "runtime/system_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns a std::string, so the text is copied out before the local buffer goes away.
std::string Line(const char* name, int sysError, int32_t code) {
    char line[kSystemErrorLineSize];
    FormatSystemErrorLine(line, sizeof line, name, sysError, code);
    return line;
}

TEST(SystemErrorLine, Format) {
    EXPECT_EQ(Line("xKezServerThreadSIP", ENOENT, 278),
              "ThreadName: xKezServerThreadSIP, SystemError: No such file or directory [2], "
              "Unable to create thread dispatcher");
    // The wording of EAGAIN belongs to the C library, so it is taken from strerror; its number is
    // 11 on Linux. Code 294 has no message of its own and falls back to "Unknown Error: 294".
    EXPECT_EQ(Line("xMediaThread", EAGAIN, 294), std::string("ThreadName: xMediaThread, SystemError: ") +
                                                     std::strerror(EAGAIN) + " [11], Unknown Error: 294");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". A
    // null name prints as an empty one.
    EXPECT_EQ(Line(nullptr, EINVAL, 279).rfind("ThreadName: , SystemError: ", 0), 0u);

    const std::string longName(5000, 'x');
    const std::string cut = Line(longName.c_str(), ENOENT, 278);
    // The cut line fills the buffer exactly, with the last byte left for the terminator.
    EXPECT_EQ(cut.size(), kSystemErrorLineSize - 1);
    EXPECT_EQ(cut.rfind("ThreadName: xxx", 0), 0u);
}

struct Report {
    int32_t code;
    std::string text;
};

class RecordingHandler : public CKezSystemErrorHandler {
  public:
    // The constructor body runs after lock and reports are built, so a report that arrives at once
    // finds them ready.
    RecordingHandler() { InstallSystemErrorHandler(); }
    // Must happen in this destructor's body: the members are destroyed right after it, and a later
    // report would use a dead mutex.
    ~RecordingHandler() override { UninstallSystemErrorHandler(); }
    void OnSystemError(int32_t code, const char* text) override {
        std::lock_guard guard(lock);
        reports.push_back({code, text});
    }
    // Takes the lock so that a test can poll while other threads report. Tests that read reports
    // directly do so only when no reporter is running.
    size_t Count() {
        std::lock_guard guard(lock);
        return reports.size();
    }
    std::mutex lock;
    std::vector<Report> reports;
};

TEST(SystemErrorSink, ReportsReachOnlyTheInstalledHandler) {
    ReportSystemError("xLost", 278, ENOENT);  // nobody installed: dropped, no crash
    {
        RecordingHandler first;
        errno = ENOENT;
        ReportSystemError("xKezSIPLayerExThreadUI", 278);  // takes errno itself
        ASSERT_EQ(first.reports.size(), 1u);
        EXPECT_EQ(first.reports[0].code, 278);
        EXPECT_EQ(first.reports[0].text, Line("xKezSIPLayerExThreadUI", ENOENT, 278));

        KezSystemWebRTC::ReportSystemError("xServerThreadOpenAI", 279, EIO);
        EXPECT_EQ(first.reports.size(), 1u) << "the WebRTC copy discards its reports";

        auto second = std::make_unique<RecordingHandler>();
        ReportSystemError("xMediaThread", 203, EAGAIN);
        EXPECT_EQ(second->reports.size(), 1u) << "a later handler replaces the earlier";
        EXPECT_EQ(first.reports.size(), 1u);
        second.reset();
        ReportSystemError("xMediaThread", 203, EAGAIN);
        EXPECT_EQ(first.reports.size(), 1u) << "the replaced handler is not reinstated";
    }
    ReportSystemError("xLost", 278, ENOENT);
}

TEST(SystemErrorSink, ReportsCarryTheCallingThreadsName) {
    RecordingHandler handler;
    std::thread global([] {
        CreateThreadContext<KezRuntime::CopyGlobal>("xKezServerThreadSIP");
        // errno belongs to each thread, so it is set on the reporting thread, and after the
        // context is created, since that step may change it.
        errno = EMFILE;
        ReportSystemError(279);
        FreeThreadContext<KezRuntime::CopyGlobal>();
    });
    // Joining each thread before starting the next fixes the order of the reports, which the
    // indexes below rely on.
    global.join();
    std::thread webrtc([] {
        CreateThreadContext<KezRuntime::CopyWebRTC>("xKezServerThreadOpenAI");
        KezSystemWebRTC::ReportSystemError(279, EMFILE);
        FreeThreadContext<KezRuntime::CopyWebRTC>();
    });
    webrtc.join();
    std::thread plain([] { ReportSystemError(280, EINTR); });  // not a dispatcher thread
    plain.join();
    // Three threads reported, but the one that used KezSystemWebRTC leaves no entry.
    ASSERT_EQ(handler.reports.size(), 2u);
    EXPECT_EQ(handler.reports[0].text, Line("xKezServerThreadSIP", EMFILE, 279));
    EXPECT_EQ(handler.reports[1].text, Line("", EINTR, 280));
}

// Handlers come and go while other threads keep failing: no report may reach a handler that
// is still being built or already being torn down (TSan sees the race on its vtable).
TEST(SystemErrorSink, HandlersMadeAndDestroyedWhileThreadsReport) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) ReportSystemError("xSocketPoolThreadUI", 267, ECONNRESET);
        });
    }
    // The three reporters never pause, so each round builds and destroys a handler in the middle
    // of their calls.
    for (int round = 0; round < 300; ++round) {
        RecordingHandler handler;
        std::this_thread::yield();
    }
    {
        RecordingHandler last;  // the churn leaves the sink working
        while (last.Count() < 5) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : threads) t.join();
}

TEST(SystemErrorSink, DestroyingTheHandlerWhileThreadsReportIsSafe) {
    for (int round = 0; round < 20; ++round) {
        // Held by pointer so that it can be destroyed while the reporters, joined only later, are
        // still running.
        auto handler = std::make_unique<RecordingHandler>();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) ReportSystemError("xSocketPoolThreadUI", 267, ECONNRESET);
            });
        }
        while (handler->Count() < 10) std::this_thread::yield();
        handler.reset();  // reports in flight finish first; none arrives afterwards
        stop = true;
        for (auto& t : threads) t.join();
    }
}

}  // namespace
