// The automation class against the facade it wraps, measured in the same run, in turns:
//  - round trips of SetUserAgentName (a SIP-side method: one text) and ActivateStatusOpenAI (an
//    AI-side method: an id and a Boolean) through the vtable and through Invoke, beside the same
//    operation called directly on the same facade object in C++;
//  - event latency: a record posted from another thread to the host's queue, delivered by the
//    host's poll() pump, raised through the facade's OnKezErrorLog virtual and fired to an
//    IDispatch sink, beside the same post delivered to the same facade with a C++ override.
// The class is activated by class id from temporary records: first the test build of the module,
// over the recording facade in its quiet mode, which only counts calls; then the agent server's
// own module, whose methods wait for the SIP side's threads and whose events come from the hub,
// beside the agent server's facade linked into this program and called in C++:
//  - round trips of the same two methods (SetUserAgentName reaches the SIP layer and back);
//  - event latency from a refused SIP method (RegisterLine of a line never added) to the sink's
//    OnKezErrorLog, and from an INVITE this program sends to the sink's OnIncomingCall.

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/server_lib.h"
#include "bench/sip_probe.h"
#include "tests/agent/com_host.h"
#include "tests/interop/child_process.h"
#include "tests/net/loop_thread.h"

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
// `between` runs after each batch, outside the timing (a pump of the events the calls raised);
// `onDirect` runs the direct batches on the thread their object lives on.
template <class Vt, class Inv, class Direct, class Between, class OnDirect>
RoundTrip Measure(Vt&& vt, Inv&& inv, Direct&& direct, int rounds, int calls, Between&& between,
                  OnDirect&& onDirect) {
    RoundTrip r;
    for (int warm = 0; warm < 200; ++warm) {
        vt();
        inv();
    }
    onDirect([&] { return Batch(200, direct); });
    between();
    for (int round = 0; round < rounds; ++round) {
        r.vtable.push_back(Batch(calls, vt));
        between();
        r.invoke.push_back(Batch(calls, inv));
        between();
        r.direct.push_back(onDirect([&] { return Batch(calls, direct); }));
        between();
    }
    return r;
}
template <class Vt, class Inv, class Direct>
RoundTrip Measure(Vt&& vt, Inv&& inv, Direct&& direct) {
    return Measure(
        vt, inv, direct, 4000, 64, [] {}, [](auto fn) { return fn(); });
}

void Report(const char* method, const RoundTrip& r, const char* refName = "direct facade call") {
    char name[128];
    for (double q : {0.5, 0.99}) {
        const int pct = static_cast<int>(q * 100);
        std::snprintf(name, sizeof name, "%s_vtable_p%d", method, pct);
        Line(name, Percentile(r.vtable, q), refName, Percentile(r.direct, q), "ns");
        std::snprintf(name, sizeof name, "%s_invoke_p%d", method, pct);
        Line(name, Percentile(r.invoke, q), refName, Percentile(r.direct, q), "ns");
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

// Invoke's arguments for the two methods measured: SetUserAgentName's text, and
// ActivateStatusOpenAI's session 7 and true (last argument first).
struct MethodArgs {
    Bstr agent{u"KezDeridAdedED/v2.6.2.0"};
    VARIANT agentArg, statusArgs[2], result;
    DISPPARAMS agentParams{&agentArg, nullptr, 1, 0}, statusParams{statusArgs, nullptr, 2, 0};
    MethodArgs() {
        for (VARIANT* v : {&agentArg, &statusArgs[0], &statusArgs[1], &result}) VariantInit(v);
        agentArg.vt = VT_BSTR;
        agentArg.bstrVal = agent.get();
        statusArgs[0].vt = VT_BOOL;
        statusArgs[0].boolVal = VARIANT_TRUE;
        statusArgs[1].vt = VT_UI8;
        statusArgs[1].ullVal = 7;
    }
    MethodArgs(const MethodArgs&) = delete;
    MethodArgs& operator=(const MethodArgs&) = delete;
};

// ---- the agent server's own module ----

// The agent server's facade, linked here, with the two event virtuals the figures wait for
// overridden in C++: the reference for the module's delivery to a sink. It runs on a host thread
// of its own that pumps its queue (the platform's apartment state is shared with the module).
class DirectServer final : public KezServerCOM::CKezServerLib {
  public:
    void OnKezErrorLog(const char*, std::int32_t, const char*) override { errorAt.store(NowNs()); }
    void OnIncomingCall(std::uint64_t SessionId, const char*, const char*, const char*, std::int32_t,
                        const char*, const char*, const char*, std::int32_t) override {
        incomingId = SessionId;
        incomingAt.store(NowNs());
    }
    std::atomic<std::int64_t> errorAt{0}, incomingAt{0};
    std::uint64_t incomingId = 0;
};

constexpr int kServerRounds = 300, kServerCalls = 16;

// Spins until `done` holds (for what another thread delivers), up to five seconds.
template <class Done>
void WaitFor(Done&& done) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!done() && Clock::now() < end) std::this_thread::yield();
}

// UDP on a free loopback port and the catch-all line; the port, or -1.
template <class Open>
int OpenOnFreePort(Open&& open) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = interop::FreeLoopbackPort(SOCK_DGRAM);
        if (open(port)) return port;
    }
    return -1;
}

// The samples of one server: method round trips (ns per call, per batch) and event latencies (us).
struct ServerSamples {
    std::vector<double> sip, ai, error, invite;
};

// The module's side: the class by its virtual table and by Invoke, events to a sink.
[[maybe_unused]] bool MeasureModule(Apartment& apartment, IDeridAdedED* server, ServerSamples& vtable,
                                    ServerSamples& invoke) {
    VARIANT_BOOL ok = 0;
    Bstr empty(u""), ip(u"127.0.0.1"), line(u"AnonymousUDP"), all(u"255.255.255.255"), codecs(u"32");
    if (FAILED(server->Initialize(empty.get(), &ok)) || !ok) return false;
    const int port =
        OpenOnFreePort([&](int p) { return SUCCEEDED(server->OpenNetworkUDP(ip.get(), p, &ok)) && ok; });
    server->AddLine(line.get(), 0, empty.get(), empty.get(), empty.get(), empty.get(), empty.get(), all.get(),
                    -1, codecs.get(), &ok);
    if (port < 0) return false;
    auto pump = [&] {
        while (apartment.Pump(0)) {
        }
    };
    MethodArgs args;
    for (int round = 0; round < kServerRounds; ++round) {
        vtable.sip.push_back(Batch(kServerCalls, [&] { server->SetUserAgentName(args.agent.get(), &ok); }));
        invoke.sip.push_back(Batch(kServerCalls, [&] {
            server->Invoke(42, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &args.agentParams,
                           &args.result, nullptr, nullptr);
        }));
        // Session 7 was never issued: each call is refused and reported, as a host's call on a
        // session that just ended would be.
        vtable.ai.push_back(Batch(kServerCalls, [&] { server->ActivateStatusOpenAI(7, VARIANT_TRUE, &ok); }));
        invoke.ai.push_back(Batch(kServerCalls, [&] {
            server->Invoke(78, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &args.statusParams,
                           &args.result, nullptr, nullptr);
        }));
        pump();
    }
    RecordingSink* sink = new RecordingSink();
    std::int64_t errorAt = 0, incomingAt = 0;
    std::uint64_t incomingId = 0;
    sink->onEvent = [&](RecordingSink& s, DISPID d) {
        if (d == 47) errorAt = NowNs();  // OnKezErrorLog
        if (d == 10) {                   // OnIncomingCall
            incomingAt = NowNs();
            incomingId = s.events.back().args[0].u;
        }
        s.events.clear();
    };
    const std::uint32_t cookie = Advise(server, sink);
    Bstr nobody(u"nobody"), busy(u"Busy Here");
    kezbench::SipProbe phone;
    for (int round = 0; round < kServerRounds; ++round) {
        errorAt = 0;
        std::int64_t start = NowNs();
        server->RegisterLine(nobody.get(), 60, &ok);
        apartment.PumpUntil([&] { return errorAt != 0; }, 5000);
        vtable.error.push_back(static_cast<double>(errorAt - start) / 1000.0);
        incomingAt = 0;
        start = NowNs();
        phone.Send(port);
        apartment.PumpUntil([&] { return incomingAt != 0; }, 5000);
        vtable.invite.push_back(static_cast<double>(incomingAt - start) / 1000.0);
        if (incomingAt) server->RejectCallSession(incomingId, 486, busy.get(), &ok);
        apartment.PumpUntil([] { return false; }, 1);
        phone.Drain();
    }
    Unadvise(server, cookie);
    sink->Release();
    server->UnInitialize();
    pump();
    return true;
}

// The agent server's facade linked here, on a host thread of its own that pumps its queue.
[[maybe_unused]] bool MeasureLinked(ServerSamples& direct) {
    KezTest::LoopThread thread;
    std::unique_ptr<DirectServer> owned;
    auto on = [&](auto fn) { return thread.Call(fn); };
    on([&] {
        owned = std::make_unique<DirectServer>();
        return 0;
    });
    DirectServer& d = *owned;
    const bool up = on([&] { return d.Initialize(""); });
    const int port =
        up ? OpenOnFreePort([&](int p) { return on([&] { return d.OpenNetworkUDP("127.0.0.1", p); }); }) : -1;
    on([&] { return d.AddLine("AnonymousUDP", 0, "", "", "", "", "", "255.255.255.255", -1, "32"); });
    if (port >= 0) {
        for (int round = 0; round < kServerRounds; ++round) {
            direct.sip.push_back(on(
                [&] { return Batch(kServerCalls, [&] { d.SetUserAgentName("KezDeridAdedED/v2.6.2.0"); }); }));
            direct.ai.push_back(
                on([&] { return Batch(kServerCalls, [&] { d.ActivateStatusOpenAI(7, true); }); }));
        }
        kezbench::SipProbe phone;
        for (int round = 0; round < kServerRounds; ++round) {
            d.errorAt = 0;
            std::atomic<std::int64_t> start{0};
            thread.Post([&] {
                start = NowNs();
                d.RegisterLine("nobody", 60);
            });
            WaitFor([&] { return d.errorAt.load() != 0; });
            direct.error.push_back(static_cast<double>(d.errorAt.load() - start.load()) / 1000.0);
            d.incomingAt = 0;
            const std::int64_t sent = NowNs();
            phone.Send(port);
            WaitFor([&] { return d.incomingAt.load() != 0; });
            direct.invite.push_back(static_cast<double>(d.incomingAt.load() - sent) / 1000.0);
            if (d.incomingAt.load()) on([&] { return d.RejectCallSession(d.incomingId, 486, "Busy Here"); });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            phone.Drain();
        }
    }
    on([&] {
        d.UnInitialize();
        owned.reset();
        return 0;
    });
    return port >= 0;
}

// The module and the linked facade each hold the process's one AI engine while initialised, so
// they are measured one after the other in the same run rather than interleaved.
void RunServerModule(Apartment& apartment, TempRegistry& registry) {
#ifndef KEZ_SERVER_MODULE
    (void)apartment;
    (void)registry;
    std::printf("server_module: skipped (built with -DKEZ_SERVER_MODULE=OFF)\n");
}
#else
    if (FAILED(registry.Register(KezPlatform::RegistrationScope::kUser, PrivateCopy(KEZ_SERVER_MODULE)))) {
        std::printf("server_module: skipped (cannot write its record: %s)\n",
                    KezPlatform::LastComErrorText().c_str());
        return;
    }
    HRESULT hr;
    IDeridAdedED* server = CreateServer(&hr);
    if (!server) {
        std::printf("server_module: skipped (activation failed: 0x%08X %s)\n", static_cast<unsigned>(hr),
                    KezPlatform::LastComErrorText().c_str());
        return;
    }
    ServerSamples vtable, invoke, direct;
    const bool module = MeasureModule(apartment, server, vtable, invoke);
    server->Release();
    apartment.Pump(0);
    const bool linked = module && MeasureLinked(direct);
    if (!module || !linked) {
        std::printf("server_module: skipped (the %s did not start)\n", module ? "linked facade" : "module");
        return;
    }
    const char* ref = "agent server facade in C++";
    for (double q : {0.5, 0.99}) {
        char name[96];
        const int pct = static_cast<int>(q * 100);
        std::snprintf(name, sizeof name, "server_SetUserAgentName_vtable_p%d", pct);
        Line(name, Percentile(vtable.sip, q), ref, Percentile(direct.sip, q), "ns");
        std::snprintf(name, sizeof name, "server_SetUserAgentName_invoke_p%d", pct);
        Line(name, Percentile(invoke.sip, q), ref, Percentile(direct.sip, q), "ns");
        std::snprintf(name, sizeof name, "server_ActivateStatusOpenAI_vtable_p%d", pct);
        Line(name, Percentile(vtable.ai, q), ref, Percentile(direct.ai, q), "ns");
        std::snprintf(name, sizeof name, "server_ActivateStatusOpenAI_invoke_p%d", pct);
        Line(name, Percentile(invoke.ai, q), ref, Percentile(direct.ai, q), "ns");
        std::snprintf(name, sizeof name, "server_refused_method_to_OnKezErrorLog_p%d", pct);
        Line(name, Percentile(vtable.error, q), ref, Percentile(direct.error, q), "us");
        std::snprintf(name, sizeof name, "server_invite_to_OnIncomingCall_p%d", pct);
        Line(name, Percentile(vtable.invite, q), ref, Percentile(direct.invite, q), "us");
    }
}
#endif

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
    MethodArgs args;
    const char* agentText = "KezDeridAdedED/v2.6.2.0";
    VARIANT_BOOL ok = 0;
    const RoundTrip sip =
        Measure([&] { server->SetUserAgentName(args.agent.get(), &ok); },
                [&] {
                    server->Invoke(42, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &args.agentParams,
                                   &args.result, nullptr, nullptr);
                },
                [&] { ok = facade->SetUserAgentName(agentText) ? VARIANT_TRUE : VARIANT_FALSE; });
    const RoundTrip ai =
        Measure([&] { server->ActivateStatusOpenAI(7, VARIANT_TRUE, &ok); },
                [&] {
                    server->Invoke(78, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &args.statusParams,
                                   &args.result, nullptr, nullptr);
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

    Unadvise(server, cookie);
    sink->Release();
    server->Release();
    FacadeLog::Get().quiet = false;

    RunServerModule(apartment, registry);
    return 0;
}
