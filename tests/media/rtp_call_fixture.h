// A test call with its RTP socket bound on loopback and attached to a loop thread of its
// own, as a media thread would hold it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "media/srtp_sip.h"
#include "net/socket_error.h"
#include "tests/media/rtp_test_call.h"
#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"

namespace rtptest {

// Reference SRTP peers call libsrtp directly, so the library must be up meanwhile.
struct LibrarySRTP {
    LibrarySRTP() { EXPECT_TRUE(CKezLibSRTP::StartLibrary()); }
    ~LibrarySRTP() { CKezLibSRTP::StopLibrary(); }
};

// Counts the lines that reach the socket error sink.
struct ErrorSink : CKezSocketErrorHandler {
    std::atomic<int> count{0};
    ErrorSink() { InstallSocketErrorHandler(); }
    ~ErrorSink() override { UninstallSocketErrorHandler(); }
    void OnSocketError(int32_t, const char*) override { ++count; }
};

struct CallOnLoop {
    KezTest::LoopThread loop;
    CMediaTickList tickList;
    CTestCallRTP call{&tickList};
    bool opened = false;

    explicit CallOnLoop(const char* address = "127.0.0.1") {
        opened = loop.Call([&] { return call.OpenSocket(address, 0, true); });
    }
    ~CallOnLoop() {
        loop.Call([&] {
            call.CloseSocket();
            return 0;
        });
    }
    int Port() const { return call.GetPort(); }

    // Runs `f` on the call's thread and returns its result.
    template <class F>
    auto On(F f) {
        return loop.Call(std::move(f));
    }
    // `n` 10 ms steps of the call and of the tick list, as a media thread's tick runs them.
    void Steps(int n, bool withTickList = true) {
        On([&] {
            for (int i = 0; i < n; ++i) {
                if (withTickList) tickList.Step();
                call.Step10ms();
            }
            return 0;
        });
    }
};

// Runs `step` on a loop every 10 ms at absolute deadlines, as the media clock does:
// a late wake-up runs the steps it missed, so the pace does not drift.
class PacedSteps {
  public:
    PacedSteps(KezTest::LoopThread& loop, std::function<void()> step) : loop_(loop), step_(std::move(step)) {
        loop_.Call([this] {
            next_ = Clock::now() + kStep;
            Arm();
            return 0;
        });
    }
    ~PacedSteps() { Stop(); }
    // After this returns no step runs any more.
    void Stop() {
        loop_.Call([this] {
            stopped_ = true;
            if (timer_) loop_.loop.CancelTimer(timer_);
            timer_ = 0;
            return 0;
        });
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStep{10};

    void Arm() {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_ - Clock::now());
        timer_ = loop_.loop.AddTimer(std::max(wait, std::chrono::milliseconds(0)), [this] { Fire(); });
    }
    void Fire() {
        timer_ = 0;
        for (int n = 0; n < 50 && Clock::now() >= next_; ++n) {
            step_();
            next_ += kStep;
        }
        if (Clock::now() >= next_) next_ = Clock::now() + kStep;  // a long stall is not made up
        if (!stopped_) Arm();
    }

    KezTest::LoopThread& loop_;
    std::function<void()> step_;
    Clock::time_point next_;
    KezPlatform::ThreadLoop::TimerId timer_ = 0;
    bool stopped_ = false;
};

}  // namespace rtptest
