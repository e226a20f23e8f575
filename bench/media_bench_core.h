// What the media benches share on the engine's side: the SIP core as a plain owner of
// the facade on a thread of its own, and a thread's CPU time from the scheduler.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "media/media_layer_lib.h"
#include "tests/runtime/dispatcher_test_util.h"

namespace kezbench {

// CPU time of a thread of this process, from the scheduler's own account.
inline double TaskCpuSeconds(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    f >> ns;
    return static_cast<double>(ns) * 1e-9;
}

class BenchCore final : public CMediaLayerLib {
  public:
    BenchCore() { thread_.StartThread("xKezServerThreadSIP", 4000000); }
    ~BenchCore() override {
        On([&] { StopMedia(); });
        thread_.StopThread();
    }
    void On(std::function<void()> f) { thread_.Call(std::move(f)); }
    bool OnWaveReleased(CMediaWave*) override { return true; }
    void OnPlayWaveDone(CMediaWave*, CCallPoolRTP*) override {}
    void OnDetectedDigit(CCallPoolRTP*, int32_t, int32_t) override {}
    void OnTimeoutRTP(CCallPoolRTP*) override {}
    void OnRecordedWave(CCallPoolRTP*, const CSysByteBuffer&) override {}
    void OnMediaEvent(CCallPoolRTP*, int32_t, const char*) override {}

  private:
    KezTest::FnThread thread_;
};

}  // namespace kezbench
