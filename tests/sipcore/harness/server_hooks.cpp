// Test hooks into the core's server object:
//
//   {"hook":"clock","hold":bool,"advance_ms":N}   holds or releases the 500 ms timer, then
//                                                 moves the core's clock (and its firings)
//   {"hook":"ticks","start":true}                 records every tick from now on
//   {"hook":"ticks"}                              what was recorded: {"codes":[...],
//                                                 "counts":{"0":n,"200":n,...}}
//   {"hook":"transport","flight_limit":N}         the transport's counts, cap and ports
//   {"hook":"detectors","flood_limit":N,"brute_force_limit":N}
//                                                 the detectors' table sizes (and caps)

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/harness/harness_hooks.h"
#include "tests/sipcore/testkit/harness_policy.h"

namespace {

using rapidjson::Value;

// A member that is present but JSON null gives a non-null pointer, so callers check the type as
// well as the pointer.
const Value* Member(const Value& request, const char* name) {
    auto m = request.FindMember(name);
    return m == request.MemberEnd() ? nullptr : &m->value;
}

// Runs `fn` on the server thread with the core's server object.
bool OnCore(HarnessContextSIP& c, const std::function<void(CMainServerSIP&)>& fn, std::string& error) {
    // fn has run exactly when the result is true. Callers capture their locals by reference and
    // read them after this returns, so fn must not store those references.
    bool found = false;
    const bool ran = c.owner.RunServerHook([&](CServerDispatcherSIP& d) {
        auto* server = dynamic_cast<CMainServerSIP*>(d.Server());
        if (!server) return;
        found = true;
        fn(*server);
    });
    if (!ran) error = "the server thread is not running";
    // Tested together with ran, because found is also false when the closure never ran, and this
    // text would then replace the real reason.
    if (ran && !found) error = "the server object is not the core's";
    return ran && found;
}

// What the tick hook recorded, shared with the observer on the server thread (the
// record is read on the owner's thread).
struct TickRecord {
    std::mutex lock;
    std::vector<int32_t> codes;
};

// Both members are optional, so a bare {"hook":"clock"} changes nothing and just reports the two
// readings.
bool Clock(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const Value* hold = Member(request, "hold");
    const Value* advance = Member(request, "advance_ms");
    uint64_t elapsed = 0, skew = 0;
    if (!OnCore(
            c,
            [&](CMainServerSIP& s) {
                // The hold is applied before the advance, so {"hold":true,"advance_ms":1500} moves
                // the clock with the timer already held.
                if (hold && hold->IsBool()) s.HoldTimer(hold->GetBool());
                // IsUint64 accepts only whole numbers from 0 up; -500 or 1.5 is ignored, and the
                // reply shows the clock unmoved by this request.
                if (advance && advance->IsUint64()) s.AdvanceClock(advance->GetUint64());
                // Taken after both changes and in the same closure, so the reply shows their
                // effect.
                elapsed = s.ElapsedMs();
                skew = s.Clock().SkewMs();
            },
            error))
        return false;
    result.StartObject();
    result.Key("elapsed_ms");
    result.Uint64(elapsed);
    result.Key("skew_ms");
    result.Uint64(skew);
    result.EndObject();
    return true;
}

bool Ticks(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    // One record for the whole process, kept between requests: a request with "start" fills it
    // from then on, and later ones without it read it. The observer shares ownership, so the
    // record outlives this static if the observer is still installed.
    static auto record = std::make_shared<TickRecord>();
    const Value* start = Member(request, "start");
    if (start && start->IsBool() && start->GetBool()) {
        {
            // Cleared before the observer is set, so no tick of the new run is lost. On a restart
            // the earlier observer writes to this same record until it is replaced, so a tick in
            // between is kept too.
            std::lock_guard<std::mutex> g(record->lock);
            record->codes.clear();
        }
        // A lambda cannot capture a static variable, so this local copy is what gives the observer
        // its own share of the record.
        auto shared = record;
        if (!OnCore(
                c,
                [&](CMainServerSIP& s) {
                    s.SetTickObserver([shared](int32_t code, uint64_t) {
                        // This runs on the server thread for each tick, so the lock covers one
                        // push and nothing slower.
                        std::lock_guard<std::mutex> g(shared->lock);
                        shared->codes.push_back(code);
                    });
                },
                error))
            return false;
    }
    // A start request comes through here as well and reports what little has been recorded since
    // the clear. The codes are copied under the lock and written out without it, so building the
    // JSON does not hold up the server thread.
    std::vector<int32_t> codes;
    {
        std::lock_guard<std::mutex> g(record->lock);
        codes = record->codes;
    }
    // Codes 0, 200, 0 give {"0":2,"200":1}. The map sorts by number, so 1000 comes after 200,
    // which sorting by text would reverse.
    std::map<int32_t, int> counts;
    for (int32_t code : codes) ++counts[code];
    result.StartObject();
    result.Key("codes");
    result.StartArray();
    for (int32_t code : codes) result.Int(code);
    result.EndArray();
    result.Key("counts");
    result.StartObject();
    for (const auto& [code, n] : counts) {
        result.Key(std::to_string(code).c_str());
        result.Int(n);
    }
    result.EndObject();
    result.EndObject();
    return true;
}

bool Transport(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const Value* limit = Member(request, "flight_limit");
    uint32_t received = 0, builds = 0, cap = 0;
    uint64_t dropped = 0, routed = 0;
    std::size_t parked = 0;
    bool threads = false, open[3] = {};
    int ports[3] = {-1, -1, -1};
    if (!OnCore(
            c,
            [&](CMainServerSIP& s) {
                // The cap is set before the readings, so flight_limit in the reply is the one now
                // in force. A negative or fractional value is ignored.
                if (limit && limit->IsUint()) s.SetFlightLimit(limit->GetUint());
                received = s.ReceivedInFlight();
                builds = s.BuildsInFlight();
                cap = s.GetFlightLimit();
                dropped = s.DroppedReceived();
                parked = s.ParkedCount();
                routed = s.RoutedCount();
                threads = s.AreThreadsRunning();
                // The same index is used for both arrays, so entry t of "open" and entry t of
                // "ports" describe one transport.
                for (int t = 0; t < 3; ++t) {
                    open[t] = s.IsTransportOpen(t);
                    ports[t] = s.ListenPort(t);
                }
            },
            error))
        return false;
    result.StartObject();
    result.Key("received_in_flight");
    result.Uint(received);
    result.Key("builds_in_flight");
    result.Uint(builds);
    result.Key("flight_limit");
    result.Uint(cap);
    result.Key("dropped");
    result.Uint64(dropped);
    result.Key("parked");
    result.Uint64(parked);
    result.Key("routed");
    result.Uint64(routed);
    result.Key("threads");
    result.Bool(threads);
    result.Key("open");
    result.StartArray();
    for (bool o : open) result.Bool(o);
    result.EndArray();
    result.Key("ports");
    result.StartArray();
    for (int p : ports) result.Int(p);
    result.EndArray();
    result.EndObject();
    return true;
}

// Each limit is optional and set on its own: {"flood_limit":100} leaves the other table's cap
// alone, and the reply still lists both.
bool Detectors(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const Value* flood = Member(request, "flood_limit");
    const Value* brute = Member(request, "brute_force_limit");
    uint32_t floodCount = 0, bruteCount = 0, floodCap = 0, bruteCap = 0;
    if (!OnCore(
            c,
            [&](CMainServerSIP& s) {
                if (flood && flood->IsUint()) s.FloodTable().SetLimit(flood->GetUint());
                if (brute && brute->IsUint()) s.BruteForceTable().SetLimit(brute->GetUint());
                // Counts and caps are read after the limits are set, so whatever a new limit does
                // to a table shows in the same reply.
                floodCount = s.FloodTable().Count();
                bruteCount = s.BruteForceTable().Count();
                floodCap = s.FloodTable().Limit();
                bruteCap = s.BruteForceTable().Limit();
            },
            error))
        return false;
    result.StartObject();
    result.Key("flood_count");
    result.Uint(floodCount);
    result.Key("flood_limit");
    result.Uint(floodCap);
    result.Key("brute_force_count");
    result.Uint(bruteCount);
    result.Key("brute_force_limit");
    result.Uint(bruteCap);
    result.EndObject();
    return true;
}

}  // namespace

// With a server object other than the core's, clock, transport and detectors answer with the error
// from OnCore. So does ticks when asked to start, but without "start" it only reads its record and
// succeeds.
void RegisterServerHooksSIP(CHarnessHooksSIP& hooks) {
    hooks.Register("clock", Clock);
    hooks.Register("ticks", Ticks);
    hooks.Register("transport", Transport);
    hooks.Register("detectors", Detectors);
}
