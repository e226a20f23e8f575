// Captures, with dumpcap, what goes over the loopback device toward one UDP port, for
// tshark to read afterwards.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/net/loop_thread.h"

namespace interop {

// The capture into `file`, running once Ready; dumpcap runs in `dir`.
class LoopbackCapture {
  public:
    LoopbackCapture(const std::string& file, int port, const std::string& dir) {
        child_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dumpcap", "-q", "-i", "lo", "-f",
                                     "udp dst port " + std::to_string(port), "-w", file},
            dir + "/dumpcap.out", dir);
        ready_ =
            KezTest::Eventually(
                [&] {
                    return child_->Output().find("Capturing on") != std::string::npos || !child_->Running();
                },
                20000) &&
            child_->Running();
    }
    bool Ready() const { return ready_; }
    std::string Output() const { return child_->Output(); }
    // Stops the capture; the file is whole afterwards.
    bool Stop() {
        child_->Signal(SIGINT);
        return child_->WaitExit(20000);
    }

  private:
    std::unique_ptr<ChildProcess> child_;
    bool ready_ = false;
};

}  // namespace interop
