// The SIP layer's two crossings, each beside a bare reference from the same run:
// - a waited operation from the host through the layer thread to the core's server
//   thread and back (SetUserAgentName), beside a waited post to a thread that itself
//   makes a waited post to a second thread;
// - records from the layer thread to slots on a pumping host, beside PostEventQueued of
//   bare events from a thread to a pumping host.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "platform/host_event_queue.h"
#include "runtime/dispatcher_thread.h"
#include "runtime/event_window.h"
#include "sip/core/main_server_sip.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/server_lib_pbx.h"
#include "sip/layer/server_root.h"
#include "tests/sipcore/testkit/fake_media_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using KezPlatform::HostEventQueue;

// Samples per Measure call. The p99 is read at sorted index 19800, so 199 slower samples lie above
// it; a much smaller count would leave the p99 resting on a few outliers.
constexpr int kOps = 20000;
// Both rate functions post exactly this many and pump until the same number has arrived, so the
// posting loop and the waiting loop must use the same constant.
constexpr int kEvents = 200000;
constexpr int kRuns = 5;

// Every slot empty but the tick, which counts.
class CountingPBX final : public CKezServerLibPBX {
  public:
    // Shuts the layer down while this class's overrides are still in place. Left to a base
    // destructor, a slot called during shutdown would no longer reach them.
    ~CountingPBX() override { UnInitialize(); }
    // Relaxed order is enough because the number itself is all that is read; no other data is
    // published through it.
    std::atomic<int> ticks{0};
    void OnKezTeleTick(int32_t) override { ticks.fetch_add(1, std::memory_order_relaxed); }
    // clang-format off
    void OnRegisterUser(const char*, const char*, const char*, const char*, int32_t, int32_t) override {}
    void OnRegisterUserSuccess(const char*, const char*, int32_t, int32_t) override {}
    void OnRegisterUserFailed(const char*, const char*, int32_t, int32_t, bool) override {}
    void OnUnRegisterUser(const char*, bool) override {}
    void OnCallSessionConnecting(int32_t, int32_t, int32_t, const char*) override {}
    void OnCallSessionFailed(int32_t, int32_t, int32_t, const char*, const char*) override {}
    void OnCallSessionConnected(int32_t) override {}
    void OnParseHeaderSIP(int32_t, int32_t, int32_t, const char*, const char*) override {}
    void OnParseHeaderCallSIP(int32_t, int32_t, int32_t, int32_t, const char*, const char*) override {}
    void OnCallSessionCreated(int32_t, const char*, const char*) override {}
    void OnIncomingCall(int32_t, const char*, const char*, const char*, int32_t, const char*, const char*, const char*, int32_t) override {}
    void OnCallSessionAdded(int32_t, bool) override {}
    void OnCallSessionClosed(int32_t, int32_t, int32_t) override {}
    void OnCallSessionLost(int32_t, int32_t) override {}
    void OnCallSessionHangup(int32_t, int32_t) override {}
    void OnCallSessionTimeout(int32_t, int32_t) override {}
    void OnCallSessionCancelled(int32_t) override {}
    void OnRemoteHoldCall(int32_t, int32_t) override {}
    void OnRemoteUnHoldCall(int32_t, int32_t) override {}
    void OnTransferCallBlind(int32_t, int32_t, const char*, const char*, const char*) override {}
    void OnTransferCallConsult(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, const char*) override {}
    void OnTransferCallConnecting(int32_t, int32_t, bool, int32_t, const char*) override {}
    void OnTransferCallFailed(int32_t, int32_t, bool, int32_t, const char*) override {}
    void OnTransferCallTimeout(int32_t, int32_t, bool) override {}
    void OnTransferCallConnected(int32_t, int32_t) override {}
    void OnLineRegisterTrying(const char*) override {}
    void OnLineRegisterFailed(const char*, int32_t, const char*) override {}
    void OnLineRegisterSuccess(const char*) override {}
    void OnLineUnRegisterTrying(const char*) override {}
    void OnLineUnRegisterFailed(const char*, int32_t, const char*) override {}
    void OnLineUnRegisterSuccess(const char*) override {}
    void OnChatMessageText(int32_t, const char*, const char*, const char*, int32_t, const char*, const char*, int32_t) override {}
    void OnChatTypingText(int32_t, const char*, const char*, bool, int32_t, const char*, const char*, int32_t) override {}
    void OnPresenceNotify(int32_t, const char*, const char*, int32_t, const char*, const char*, int32_t) override {}
    void OnSubscribeTimeout(int32_t) override {}
    void OnSubscribeFailed(int32_t, int32_t, const char*) override {}
    void OnChatMessageSuccess(int32_t) override {}
    void OnChatMessageFailed(int32_t, int32_t, const char*) override {}
    void OnChatMessageTimeout(int32_t) override {}
    void OnDiagnosticSendSIP(const char*, const char*, int32_t) override {}
    void OnDiagnosticRecvSIP(const char*, const char*, int32_t) override {}
    void OnDetectedDigitDTMF(int32_t, int32_t, const char*, int32_t) override {}
    void OnEarlyMediaStarted(int32_t, int32_t, int32_t) override {}
    void OnEarlyMediaStopped(int32_t, int32_t, int32_t) override {}
    void OnPlayWaveDone(int32_t, int32_t, int32_t) override {}
    void OnCallSessionRecordedWaveREC(int32_t, int32_t, const CSysByteBlock&) override {}
    void OnCallSessionErrorLog(int32_t, int32_t, int32_t, const char*) override {}
    void OnKezErrorLog(const char*, int32_t, const char*) override {}
    void OnServerEventSIP(int32_t, int32_t) override {}
    void OnServerConnectingREC(int32_t, int32_t, int32_t, const char*) override {}
    void OnServerConnectedREC(int32_t, int32_t) override {}
    void OnServerFailedREC(int32_t, int32_t, int32_t, const char*) override {}
    void OnServerTimeoutREC(int32_t, int32_t) override {}
    void OnServerHungupREC(int32_t, int32_t) override {}
    void OnSendReqTransferCallTimeout(int32_t, int32_t) override {}
    void OnSendReqTransferCallAccepted(int32_t, int32_t) override {}
    void OnSendReqTransferCallFailed(int32_t, int32_t, int32_t, const char*) override {}
    void OnHoldCallSuccess(int32_t, int32_t) override {}
    void OnHoldCallTrying(int32_t, int32_t) override {}
    void OnHoldCallTimeout(int32_t, int32_t) override {}
    void OnHoldCallFailed(int32_t, int32_t, int32_t, const char*) override {}
    void OnUnHoldCallSuccess(int32_t, int32_t) override {}
    void OnUnHoldCallTrying(int32_t, int32_t) override {}
    void OnUnHoldCallTimeout(int32_t, int32_t) override {}
    void OnUnHoldCallFailed(int32_t, int32_t, int32_t, const char*) override {}
    void OnAttackDetectedScanSIP(const char*, const char*, int32_t, int32_t) override {}
    void OnAttackDetectedFloodSIP(const char*, int32_t, int32_t) override {}
    void OnAttackDetectedBruteForceSIP(const char*, int32_t, const char*, int32_t, int32_t) override {}
    void OnSendNotifySuccess(int32_t) override {}
    void OnSendNotifyFailed(int32_t, int32_t, const char*) override {}
    void OnKezError(int32_t, const char*) override {}
    // clang-format on
};

// The reference's two hops: the first thread's handler waits on the second.
class HopThread final : public CKezThreadUILib {
  public:
    // Null on the last hop, which ends the chain. It is set before either thread starts, so a
    // handler never sees it change.
    HopThread* next = nullptr;
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    // Runs on this object's own thread. With a next hop, the handler blocks until that thread has
    // handled its message, so whoever waits on the first thread waits for both crossings, nested
    // as in the layer's operation.
    void OnThreadMessage(int32_t, void*, uint64_t) override {
        if (next) next->PostMessageToThread(1, nullptr, 0, true, false);
    }
};

class CountingEvents final : public CKezRunnableEventUILib {
  public:
    // A plain int will do here: the events are handled inside DispatchPending on the same thread
    // that resets and reads the count.
    int count = 0;
    using CKezRunnableEventUILib::PostEventQueued;

  protected:
    void OnEvent(int32_t, void*, uint64_t) override { ++count; }
};

// Both values are in nanoseconds.
struct Latency {
    double p50 = 0, p99 = 0;
};

// Times each call on its own from the calling thread, so op has to return only when its work is
// done; a post that did not wait would measure just the queueing.
template <class F>
Latency Measure(F op) {
    // Sized in full beforehand, so no allocation falls between samples.
    std::vector<double> ns(kOps);
    for (int i = 0; i < kOps; ++i) {
        const auto t = Clock::now();
        op();
        ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - t).count();
    }
    // Sorting puts a percentile at a fixed index: with 20000 samples the median is element 10000
    // and the p99 element 19800.
    std::sort(ns.begin(), ns.end());
    return {ns[kOps / 2], ns[kOps * 99 / 100]};
}

// Must be called on the host thread that owns the event queue, since it does the pumping itself.
// The records are produced elsewhere at the same time, so the figure covers relaying and delivery
// together.
double LayerEventRate(CountingPBX& pbx) {
    // Reset before the poster exists. The previous run returned only after its full count had
    // arrived, so none of its ticks can leak into this one.
    pbx.ticks = 0;
    const auto start = Clock::now();
    // A separate thread makes the hook call because this one has to keep pumping while the records
    // are relayed.
    std::thread poster([&] {
        // The whole loop runs inside one hook, so entering the layer is paid once and not per
        // record.
        pbx.LayerThread()->RunLayerHook([](CSIPLayerExMain& m) {
            for (int i = 0; i < kEvents; ++i) m.Relay<kRecKezTeleTick>(i);
        });
    });
    // Slots run only from within DispatchPending, so this loop both delivers the ticks and watches
    // for the last one.
    while (pbx.ticks.load(std::memory_order_relaxed) < kEvents)
        HostEventQueue::ForCurrentThread()->DispatchPending();
    // Taken before the join, so ending the thread is not counted, though starting it is. For
    // example, 200000 events in 0.1 s give 2000000 events/s.
    const double rate = kEvents / std::chrono::duration<double>(Clock::now() - start).count();
    poster.join();
    return rate;
}

// Keeps the same shape as LayerEventRate, with thread start inside the timing and the join
// outside, so that the two rates can be divided.
double BareEventRate(CountingEvents& events) {
    events.count = 0;
    const auto start = Clock::now();
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) events.PostEventQueued(1, nullptr, 0);
    });
    while (events.count < kEvents) HostEventQueue::ForCurrentThread()->DispatchPending();
    const double rate = kEvents / std::chrono::duration<double>(Clock::now() - start).count();
    poster.join();
    return rate;
}

}  // namespace

int main() {
    // Installed before Initialize, so that the layer's server is made with the fake media engine.
    SetServerFactoryExSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make));
    auto pbx = std::make_unique<CountingPBX>();
    if (!pbx->Initialize("realm.bench")) {
        std::fprintf(stderr, "the layer did not initialise\n");
        return 1;
    }
    HopThread first, second;
    first.next = &second;
    // The second hop starts first, so it is already running when the first can forward to it.
    second.StartThread("xBenchHop2");
    first.StartThread("xBenchHop1");
    CountingEvents bare;
    // Created on the main thread, the one that later pumps in BareEventRate.
    bare.CreateEventWindow();

    std::vector<double> opP50, opP99, refP50, refP99, opRatio, evRate, evRef, evRatio;
    for (int run = 0; run < kRuns; ++run) {
        // The operation and its reference are measured back to back in each run, so a change in
        // machine load tends to fall on both.
        const Latency ours = Measure([&] { pbx->SetUserAgentName("bench"); });
        const Latency ref = Measure([&] { first.PostMessageToThread(1, nullptr, 0, true, false); });
        opP50.push_back(ours.p50);
        opP99.push_back(ours.p99);
        refP50.push_back(ref.p50);
        refP99.push_back(ref.p99);
        // Paired within the run, then reduced to a median, which can differ from the ratio of the
        // two printed medians. Here a lower value is better: 12000 ns against 10000 ns gives 1.2.
        opRatio.push_back(ours.p50 / ref.p50);
        const double e = LayerEventRate(*pbx);
        const double r = BareEventRate(bare);
        evRate.push_back(e);
        evRef.push_back(r);
        // A rate ratio, so higher is better: 0.5 means the layer delivers half as many events per
        // second as bare posts.
        evRatio.push_back(e / r);
    }
    using kezbench::SpreadOf;
    std::printf("layer_op_p50: %.0f ns\n", SpreadOf(opP50).median);
    std::printf("layer_op_p99: %.0f ns\n", SpreadOf(opP99).median);
    std::printf("layer_op_p50_two_hop_post: %.0f ns\n", SpreadOf(refP50).median);
    std::printf("layer_op_p99_two_hop_post: %.0f ns\n", SpreadOf(refP99).median);
    // The targets are only printed; missing one does not change the exit status.
    std::printf("layer_op_p50_ratio: %.2f ours/ref (target 1.2)\n", SpreadOf(opRatio).median);
    kezbench::PrintSpread("layer_op_p50_ratio", opRatio, "ours/ref");
    std::printf("layer_events: %.0f events/s\n", SpreadOf(evRate).median);
    std::printf("layer_events_bare_post: %.0f events/s\n", SpreadOf(evRef).median);
    std::printf("layer_events_ratio: %.2f ours/ref (target 0.5)\n", SpreadOf(evRatio).median);
    kezbench::PrintSpread("layer_events_ratio", evRatio, "ours/ref");

    bare.DestroyEventWindow();
    // Stopped before the second thread, because its handler posts to that thread and waits for it.
    first.StopThread();
    second.StopThread();
    // Destroyed while the host queue and the factory still exist; both are released only
    // afterwards.
    pbx.reset();
    HostEventQueue::CloseForCurrentThread();
    SetServerFactoryExSIP(nullptr);
    return 0;
}
