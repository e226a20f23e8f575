// SIP server core figures beside bare runtime references measured in the same run:
//  - the API's round trip (GetLastErrorCode, a waited post of a call frame from the
//    owner's dispatcher thread to the server thread) beside a bare waited
//    PostMessageToThread to an idle dispatcher thread;
//  - events per second and post-to-callback latency (a relay, the envelope, the owner's
//    callback) beside a bare PostRunnable of an empty node to a runnable on the same
//    owner thread, from a dispatcher thread standing in for the server thread.
// Ours and the reference alternate round by round, so that load on a shared machine
// falls on both alike. The transport, registrar and call figures follow
// (sip_core_transport.cpp, sip_core_register.cpp, sip_core_calls.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/sip_core_calls.h"
#include "bench/sip_core_register.h"
#include "bench/sip_core_transport.h"
#include "runtime/dispatcher_thread.h"
#include "runtime/runnable.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/testkit/recording_owner.h"
#include "tests/sipcore/testkit/recording_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<int64_t> ns, double q) {
    if (ns.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    return static_cast<double>(ns[k]) / 1000.0;
}

void PrintBeside(const char* name, double ours, const char* refName, double reference, const char* unit) {
    std::printf("%s: %.2f %s  (%s: %.2f %s, ratio %.2f)\n", name, ours, unit, refName, reference, unit,
                reference > 0 ? ours / reference : 0.0);
}

// A dispatcher thread whose items are functions.
class FnThread final : public CKezThreadUILib {
  public:
    ~FnThread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void* pointer, uint64_t) override {
        if (pointer) (*static_cast<std::function<void()>*>(pointer))();
    }
    void Call(std::function<void()> fn) { PostMessageToThread(1, &fn, 0, true); }
};

// Where delivered events land: the time of each, by its number.
struct Arrivals {
    explicit Arrivals(std::size_t n) : at(n, 0) {}
    std::vector<int64_t> at;
    std::atomic<std::size_t> count{0};
    void Arrive(std::size_t i) {
        if (i < at.size()) at[i] = NowNs();
        count.fetch_add(1, std::memory_order_release);
    }
    void Reset() {
        std::fill(at.begin(), at.end(), 0);
        count.store(0);
    }
    void WaitAll() const {
        while (count.load(std::memory_order_acquire) < at.size()) std::this_thread::yield();
    }
};

// The owner as the SIP layer would be: only two callbacks do anything.
class BenchOwner final : public CRecordingOwnerSIP {
  public:
    BenchOwner(MainServerFactorySIP factory, Arrivals*& arrivals)
        : CRecordingOwnerSIP(std::move(factory)), arrivals_(arrivals) {}
    void OnKezTeleTick(int32_t tick) override { arrivals_->Arrive(static_cast<std::size_t>(tick)); }
    void OnDiagnosticRecvSIP(const char*, const char*, int32_t port) override {
        arrivals_->Arrive(static_cast<std::size_t>(port));
    }

  protected:
    void OnCallback(CallbackRecordSIP&) override {}

  private:
    Arrivals*& arrivals_;
};

// The reference's receiver: a bare runnable on the owner thread.
class BareRunnable final : public CKezRunnableUILib {
  public:
    explicit BareRunnable(Arrivals*& arrivals) : arrivals_(arrivals) {}
    ~BareRunnable() override { DetachThread(); }
    void OnRunnable(int32_t, void*, uint64_t value, CKezRunnableNodeUI*) override {
        arrivals_->Arrive(static_cast<std::size_t>(value));
    }

  private:
    Arrivals*& arrivals_;
};

class EmptyNode final : public CKezRunnableNodeUI {};

// The same text copy an event object makes, in a bare node.
class TextNode final : public CKezRunnableNodeUI {
  public:
    explicit TextNode(const char* text) : copy(text) {}
    CSysStringA copy;
};

// Posts `n` items, one at a time with `gapNs` of busy waiting between them (0: a burst);
// the post times go to `posted`.
template <class Post>
void Paced(std::size_t n, int64_t gapNs, std::vector<int64_t>& posted, Post post) {
    for (std::size_t i = 0; i < n; ++i) {
        posted[i] = NowNs();
        post(i);
        if (gapNs)
            while (NowNs() - posted[i] < gapNs) {
            }
    }
}

struct EventFigures {
    double perSecond = 0, p50 = 0, p99 = 0;
};

EventFigures Figures(const std::vector<int64_t>& posted, const Arrivals& arrivals) {
    std::vector<int64_t> latency(posted.size());
    int64_t last = 0;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        latency[i] = arrivals.at[i] - posted[i];
        last = std::max(last, arrivals.at[i]);
    }
    EventFigures f;
    f.perSecond = static_cast<double>(posted.size()) * 1e9 / static_cast<double>(last - posted.front());
    f.p50 = Percentile(latency, 0.50);
    f.p99 = Percentile(latency, 0.99);
    return f;
}

void RunEventFigures();

}  // namespace

// The parts run in order; naming some on the command line ("events", "transport",
// "register", "calls", "held") runs only those. KEZ_BENCH_KEEP=1 keeps the
// outside programs' files (sipp's statistics, captures) in the temporary folder.
int main(int argc, char** argv) {
    // Each line as it comes: the parts with outside programs run for minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto wanted = [&](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0) return true;
        return false;
    };
    if (wanted("events")) RunEventFigures();
    if (wanted("transport")) kezbench::RunSipCoreTransportFigures();
    if (wanted("register")) kezbench::RunSipCoreRegisterFigures();
    if (wanted("calls")) kezbench::RunSipCoreCallFigures();
    if (wanted("held")) kezbench::RunSipCoreHeldCallFigures();
    return 0;
}

namespace {

void RunEventFigures() {
    constexpr int kRounds = 5;
    constexpr std::size_t kCalls = 20000;
    constexpr std::size_t kBurst = 100000;
    constexpr std::size_t kPaced = 2000;
    constexpr int64_t kGapNs = 100000;

    FnThread owner, idle, raiser;
    owner.StartThread("xKezSIPLayerExThreadUI", 4000000, true);
    idle.StartThread("xBenchIdle", 0, true);
    raiser.StartThread("xBenchRaiser", 0, true);

    Arrivals* arrivals = nullptr;
    auto script = std::make_shared<CServerScriptSIP>();
    std::unique_ptr<BenchOwner> core;
    std::unique_ptr<BareRunnable> bare;
    owner.Call([&] {
        core = std::make_unique<BenchOwner>(CRecordingServerSIP::Factory(script), arrivals);
        core->Initialize();
        bare = std::make_unique<BareRunnable>(arrivals);
        bare->AttachToCurrentThread();
    });

    // ---- the API round trip ----
    std::vector<int64_t> ours, reference;
    for (int round = 0; round < kRounds; ++round) {
        owner.Call([&] {
            for (std::size_t i = 0; i < kCalls / kRounds; ++i) {
                const int64_t t0 = NowNs();
                core->GetLastErrorCode();
                ours.push_back(NowNs() - t0);
            }
            std::function<void()> nothing = [] {};
            for (std::size_t i = 0; i < kCalls / kRounds; ++i) {
                const int64_t t0 = NowNs();
                idle.PostMessageToThread(1, &nothing, 0, true);
                reference.push_back(NowNs() - t0);
            }
        });
    }
    auto perSecond = [](const std::vector<int64_t>& ns) {
        int64_t total = 0;
        for (int64_t v : ns) total += v;
        return static_cast<double>(ns.size()) * 1e9 / static_cast<double>(total);
    };
    PrintBeside("api_round_trip_p50", Percentile(ours, 0.5), "bare_waited_post_p50",
                Percentile(reference, 0.5), "us");
    PrintBeside("api_round_trip_p99", Percentile(ours, 0.99), "bare_waited_post_p99",
                Percentile(reference, 0.99), "us");
    PrintBeside("api_round_trip_rate", perSecond(ours), "bare_waited_post_rate", perSecond(reference),
                "calls/s");

    // ---- events ----
    auto runEvents = [&](std::size_t n, int64_t gap, bool text, bool bareRef) {
        // The reference of a text event copies the text too.
        Arrivals a(n);
        arrivals = &a;
        std::vector<int64_t> posted(n);
        static const std::string sip(400, 'x');
        if (bareRef) {
            raiser.Call([&] {
                Paced(n, gap, posted, [&](std::size_t i) {
                    CKezRunnableNodeUI* node =
                        text ? static_cast<CKezRunnableNodeUI*>(new TextNode(sip.c_str())) : new EmptyNode;
                    bare->PostRunnable(1, nullptr, i, node);
                });
            });
        } else {
            core->RunServerHook([&](CServerDispatcherSIP& d) {
                Paced(n, gap, posted, [&](std::size_t i) {
                    if (text) {
                        d.OnDiagnosticRecvSIP(sip.c_str(), "10.0.0.1", static_cast<int32_t>(i));
                    } else {
                        d.OnKezTeleTick(static_cast<int32_t>(i));
                    }
                });
            });
        }
        a.WaitAll();
        arrivals = nullptr;
        return Figures(posted, a);
    };
    struct Kind {
        const char* name;
        bool text;
    };
    for (const Kind& kind : {Kind{"event_value", false}, Kind{"event_text400", true}}) {
        std::vector<double> rate, rateRef, rateCopy, p99, p99Ref, p50, p50Ref;
        for (int round = 0; round < kRounds; ++round) {
            const EventFigures burst = runEvents(kBurst, 0, kind.text, false);
            const EventFigures burstRef = runEvents(kBurst, 0, false, true);
            if (kind.text) rateCopy.push_back(runEvents(kBurst, 0, true, true).perSecond);
            const EventFigures paced = runEvents(kPaced, kGapNs, kind.text, false);
            const EventFigures pacedRef = runEvents(kPaced, kGapNs, false, true);
            rate.push_back(burst.perSecond);
            rateRef.push_back(burstRef.perSecond);
            p50.push_back(paced.p50);
            p50Ref.push_back(pacedRef.p50);
            p99.push_back(paced.p99);
            p99Ref.push_back(pacedRef.p99);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        char name[64];
        std::snprintf(name, sizeof name, "%s_rate", kind.name);
        PrintBeside(name, median(rate), "bare_post_runnable_rate", median(rateRef), "events/s");
        if (kind.text)
            PrintBeside(name, median(rate), "bare_post_runnable_text_copy_rate", median(rateCopy),
                        "events/s");
        std::snprintf(name, sizeof name, "%s_post_to_callback_p50", kind.name);
        PrintBeside(name, median(p50), "bare_post_runnable_p50", median(p50Ref), "us");
        std::snprintf(name, sizeof name, "%s_post_to_callback_p99", kind.name);
        PrintBeside(name, median(p99), "bare_post_runnable_p99", median(p99Ref), "us");
    }
    std::printf(
        "(events paced one per %lld us for the latency figures, bursts of %zu for the rates; the text "
        "event's copy reference posts a node with the same 400-byte copy)\n",
        static_cast<long long>(kGapNs / 1000), kBurst);

    owner.Call([&] {
        bare.reset();
        core.reset();
    });
}

}  // namespace
