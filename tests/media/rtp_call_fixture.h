// A test call with its RTP socket bound on loopback and attached to a loop thread of its
// own, as a media thread would hold it.
#pragma once

#include <string>

#include "tests/media/rtp_test_call.h"
#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"

namespace rtptest {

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

}  // namespace rtptest
