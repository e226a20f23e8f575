// The automation class against the facade it wraps, measured in the same run, in turns:
//  - round trips of SetUserAgentName (a SIP-side method: one text) and ActivateStatusOpenAI (an
//    AI-side method: an id and a Boolean) through the vtable and through Invoke, beside the same
//    operation called directly on the same facade object in C++;
//  - event latency: a record posted from another thread to the host's queue, delivered by the
//    host's poll() pump, raised through the facade's OnKezErrorLog virtual and fired to an
//    IDispatch sink, beside the same post delivered to the same facade with a C++ override.
// The class is activated by class id from temporary records (the test build of the module, over
// the recording facade in its quiet mode, which only counts calls). The agent server's own facade
// waits for its worker threads in every method; its figures come when it is assembled.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/agent/com_host.h"

namespace {

using namespace KezTest;
using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void Line(const char* name, double ours, const char* refName, double ref, const char* unit) {
    std::printf("%s: %.1f %s  (%s: %.1f %s, ratio %.2f)\n", name, ours, unit, refName, ref, unit,
                ref > 0 ? ours / ref : 0.0);
}

// Nanoseconds per call, one sample per batch of calls.
template <class Fn>
double Batch(int calls, Fn&& fn) {
    const auto start = Clock::now();
    for (int k = 0; k < calls; ++k) fn();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

struct RoundTrip {
    std::vector<double> vtable, invoke, direct;
};

// Samples of the three ways, taken in turns so that load falls on all of them alike.
template <class Vt, class Inv, class Direct>
RoundTrip Measure(Vt&& vt, Inv&& inv, Direct&& direct) {
    constexpr int kCalls = 64;
    RoundTrip r;
    for (int warm = 0; warm < 200; ++warm) {
        vt();
        inv();
        direct();
    }
    for (int round = 0; round < 4000; ++round) {
        r.vtable.push_back(Batch(kCalls, vt));
        r.invoke.push_back(Batch(kCalls, inv));
        r.direct.push_back(Batch(kCalls, direct));
    }
    return r;
}

void Report(const char* method, const RoundTrip& r) {
    char name[128];
    for (double q : {0.5, 0.99}) {
        const int pct = static_cast<int>(q * 100);
        std::snprintf(name, sizeof name, "%s_vtable_p%d", method, pct);
        Line(name, Percentile(r.vtable, q), "direct facade call", Percentile(r.direct, q), "ns");
        std::snprintf(name, sizeof name, "%s_invoke_p%d", method, pct);
        Line(name, Percentile(r.invoke, q), "direct facade call", Percentile(r.direct, q), "ns");
    }
}

// The same facade class with its event virtual overridden in C++: the reference delivery.
class DirectFacade final : public RecordingFacade {
  public:
    void OnKezErrorLog(const char* FuncName, std::int32_t, const char*) override {
        if (FuncName && FuncName[0]) arrived.store(NowNs(), std::memory_order_release);
    }
    std::atomic<std::int64_t> arrived{0};
};

}  // namespace

int main() {
    Apartment apartment;
    TempRegistry registry;
    if (FAILED(registry.RegisterTestModule())) {
        std::fprintf(stderr, "cannot write the registration record: %s\n",
                     KezPlatform::LastComErrorText().c_str());
        return 1;
    }
    HRESULT hr;
    IDeridAdedED* server = CreateServer(&hr);
    if (!server) {
        std::fprintf(stderr, "activation failed: 0x%08X %s\n", static_cast<unsigned>(hr),
                     KezPlatform::LastComErrorText().c_str());
        return 1;
    }
    RecordingFacade* facade = FacadeLog::Get().Latest();
    FacadeLog::Get().quiet = true;

    // ---- round trips ----
    Bstr agent(u"KezDeridAdedED/v2.6.2.0");
    const char* agentText = "KezDeridAdedED/v2.6.2.0";
    VARIANT agentArg;
    VariantInit(&agentArg);
    agentArg.vt = VT_BSTR;
    agentArg.bstrVal = agent.get();
    DISPPARAMS agentParams{&agentArg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    VARIANT_BOOL ok = 0;
    const RoundTrip sip =
        Measure([&] { server->SetUserAgentName(agent.get(), &ok); },
                [&] {
                    server->Invoke(42, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &agentParams, &result,
                                   nullptr, nullptr);
                },
                [&] { ok = facade->SetUserAgentName(agentText) ? VARIANT_TRUE : VARIANT_FALSE; });
    VARIANT statusArgs[2];
    VariantInit(&statusArgs[0]);
    VariantInit(&statusArgs[1]);
    statusArgs[0].vt = VT_BOOL;  // last argument first
    statusArgs[0].boolVal = VARIANT_TRUE;
    statusArgs[1].vt = VT_UI8;
    statusArgs[1].ullVal = 7;
    DISPPARAMS statusParams{statusArgs, nullptr, 2, 0};
    const RoundTrip ai =
        Measure([&] { server->ActivateStatusOpenAI(7, VARIANT_TRUE, &ok); },
                [&] {
                    server->Invoke(78, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &statusParams, &result,
                                   nullptr, nullptr);
                },
                [&] { ok = facade->ActivateStatusOpenAI(7, true) ? VARIANT_TRUE : VARIANT_FALSE; });
    Report("SetUserAgentName", sip);
    Report("ActivateStatusOpenAI", ai);

    // ---- event latency ----
    RecordingSink* sink = new RecordingSink();
    std::atomic<std::int64_t> sinkArrived{0};
    sink->onEvent = [&](RecordingSink& s, DISPID) {
        sinkArrived.store(NowNs(), std::memory_order_release);
        s.events.clear();
    };
    const std::uint32_t cookie = Advise(server, sink);
    DirectFacade direct;
    std::vector<double> oursUs, refUs;
    // One poster thread for the whole run: it stands in for the server's worker thread.
    std::mutex lock;
    std::condition_variable wake;
    RecordingFacade* target = nullptr;
    bool quit = false;
    std::atomic<std::int64_t> posted{0};
    std::thread poster([&] {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [&] { return quit || target; });
            if (quit) return;
            RecordingFacade* to = target;
            target = nullptr;
            posted.store(NowNs(), std::memory_order_release);
            to->RaiseLater([](RecordingFacade& f) {
                f.OnKezErrorLog("SetUserAgentName", 233, "User is not registered");
            });
        }
    });
    auto one = [&](RecordingFacade& to, std::atomic<std::int64_t>& arrived, std::vector<double>& out) {
        arrived.store(0);
        {
            std::lock_guard<std::mutex> g(lock);
            target = &to;
        }
        wake.notify_one();
        apartment.PumpUntil([&] { return arrived.load(std::memory_order_acquire) != 0; }, 5000);
        out.push_back(static_cast<double>(arrived.load() - posted.load(std::memory_order_acquire)) / 1000.0);
    };
    for (int round = 0; round < 3000; ++round) {
        one(*facade, sinkArrived, oursUs);
        one(direct, direct.arrived, refUs);
    }
    {
        std::lock_guard<std::mutex> g(lock);
        quit = true;
    }
    wake.notify_one();
    poster.join();
    for (double q : {0.5, 0.99}) {
        char name[64];
        std::snprintf(name, sizeof name, "event_OnKezErrorLog_latency_p%d", static_cast<int>(q * 100));
        Line(name, Percentile(oursUs, q), "C++ override of the facade", Percentile(refUs, q), "us");
    }
    std::printf("facade_calls_counted: %llu calls\n",
                static_cast<unsigned long long>(FacadeLog::Get().quietCalls.load()));
    std::printf(
        "note: the agent server's own facade is not assembled yet; these figures put the class over a "
        "facade that only counts its calls\n");

    Unadvise(server, cookie);
    sink->Release();
    server->Release();
    FacadeLog::Get().quiet = false;
    return 0;
}
