/*
 * Implements test hooks that drive and inspect the harness's server object. A hook takes its input
 * from the JSON request and writes one result value, or sets an error and returns false. Work on
 * the dispatcher goes through RunServerHook, whose closures fill captured locals that are read
 * once it has returned; the script and ops hooks use the context's shared script object instead.
 * RegisterCoreHooksSIP ties the functions to the names that requests use.
 */
#include "tests/sipcore/harness/harness_hooks.h"

#include "runtime/thread_context.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/harness_policy.h"
#include "tests/sipcore/testkit/invoke_table.h"
#include "tests/sipcore/testkit/recording_server.h"

namespace {

using rapidjson::Value;

// FindMember needs an object, which the control server has checked before it calls a hook. The
// pointer leads into the request and is valid only as long as that is.
const Value* Member(const Value& request, const char* name) {
    auto m = request.FindMember(name);
    return m == request.MemberEnd() ? nullptr : &m->value;
}

// A missing member and one that is no string both give "", so callers test for empty instead of
// checking the type.
std::string TextMember(const Value& request, const char* name) {
    const Value* v = Member(request, name);
    return v && v->IsString() ? v->GetString() : "";
}

bool Raise(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const std::string event = TextMember(request, "event");
    const auto* invoker = FindInvokerSIP(DispatcherRelaysSIP(), event.c_str());
    const Value* args = Member(request, "args");
    if (!invoker || !args) {
        error = "raise wants a relay name in \"event\" and \"args\"";
        return false;
    }
    InvokeReplySIP reply;
    bool called = false;
    // Two failures are kept apart: a false return means the closure did not run, while called
    // stays false when the invoker refused the event and left its reason in reply.error.
    if (!c.owner.RunServerHook([&](CServerDispatcherSIP& d) { called = invoker->call(d, *args, reply); })) {
        error = "the server thread is not running";
        return false;
    }
    if (!called) {
        error = event + ": " + reply.error;
        return false;
    }
    result.Null();
    return true;
}

bool Script(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const std::string op = TextMember(request, "op");
    if (op.empty() || !c.script) {
        error = "script wants an operation in \"op\"";
        return false;
    }
    const Value* r = Member(request, "result");
    const Value* e = Member(request, "error");
    const Value* d = Member(request, "default");
    // Both parts of the answer are optional: {"op":"AddLine","error":5} gives an empty value with
    // code 5, and without "error" the code is 0.
    const CallArgSIP value = r ? ArgFromJson(*r) : CallArgSIP{};
    const int32_t code = e && e->IsInt() ? e->GetInt() : 0;
    // Only a JSON true selects the default; a missing member, false or 1 goes to Push.
    if (d && d->IsBool() && d->GetBool()) {
        c.script->SetDefault(op, value, code);
    } else {
        c.script->Push(op, value, code);
    }
    result.Null();
    return true;
}

bool Ops(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    if (!c.script) {
        error = "no recording double";
        return false;
    }
    const Value* since = Member(request, "since");
    // An index into the record, so a client can go on from what it has already read: with 5
    // entries, 3 returns the last two and 9 returns an empty array.
    const std::size_t first = since && since->IsUint() ? since->GetUint() : 0;
    const auto ops = c.script->Ops();
    result.StartArray();
    for (std::size_t i = first; i < ops.size(); ++i) {
        result.StartObject();
        result.Key("op");
        result.String(ops[i].name.c_str());
        result.Key("args");
        WriteArgsJson(result, ops[i].args);
        result.Key("thread");
        result.String(ops[i].thread.c_str());
        result.EndObject();
    }
    result.EndArray();
    return true;
}

// The media stand-in of whichever server object runs, null when it runs another engine.
CFakeMediaLayerLib* FakeMediaOf(CServerDispatcherSIP& d) {
    if (auto* server = dynamic_cast<CRecordingServerSIP*>(d.Server())) return &server->Media();
    if (auto* server = dynamic_cast<CMainServerSIP*>(d.Server()))
        return dynamic_cast<CFakeMediaEngineSIP*>(server->Media().Engine());
    return nullptr;
}

// {"hook":"media","create":call} makes the call's session; {"raise":callback,"call":N,
// "args":[...]} raises one of the stand-in's six callbacks on it; {"operations":true}
// lists what the stand-in was asked.
bool Media(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const Value* create = Member(request, "create");
    const std::string raise = TextMember(request, "raise");
    const Value* call = Member(request, "call");
    const Value* args = Member(request, "args");
    std::vector<CFakeMediaLayerLib::Operation> operations;
    bool ok = true, found = false;
    const bool ran = c.owner.RunServerHook([&](CServerDispatcherSIP& d) {
        CFakeMediaLayerLib* media = FakeMediaOf(d);
        if (!media) return;
        found = true;
        auto* core = dynamic_cast<CMainServerSIP*>(d.Server());
        // Creating comes before raising, so one request can do both:
        // {"create":7,"raise":"OnTimeoutRTP","call":7} raises the callback on the session it has
        // just made.
        if (create && create->IsInt()) {
            // The core's sessions are made through its media layer, which maps them.
            ok = core ? core->Media().CreateSession(create->GetInt(), false)
                      : media->CreateCall(create->GetInt(), false) != nullptr;
        }
        if (!raise.empty()) {
            CFakeMediaCallSIP* session = call && call->IsInt() ? media->FindCall(call->GetInt()) : nullptr;
            // Absent or non-integer arguments count as 0: "args":[5] gives arg(0) = 5 and arg(1) =
            // 0.
            auto arg = [&](rapidjson::SizeType i) {
                return args && args->IsArray() && i < args->Size() && (*args)[i].IsInt() ? (*args)[i].GetInt()
                                                                                         : 0;
            };
            if (raise == "OnDetectedDTMF") {
                media->OnDetectedDTMF(session, arg(0), arg(1));
            } else if (raise == "OnTimeoutRTP") {
                media->OnTimeoutRTP(session);
            } else if (raise == "OnMediaEvent") {
                media->OnMediaEvent(session, arg(0), "media event");
            } else if (raise == "OnRecordedWave") {
                CSysByteBuffer image;
                image.ConstructData("RIFF", 4);
                media->OnRecordedWave(session, image);
            } else if (raise == "OnPlayWaveDone" || raise == "OnWaveReleased") {
                // The wave lives on this stack frame, so its pointer is valid only during the
                // callback, and a receiver must not keep it.
                CFakeWaveSIP wave;
                wave.id = arg(0);
                if (raise == "OnPlayWaveDone") {
                    media->OnPlayWaveDone(&wave, session);
                } else {
                    media->OnWaveReleased(&wave);
                }
            } else {
                // An unknown callback name is reported after the closure, with the same error as a
                // failed create.
                ok = false;
            }
        }
        operations = media->Operations();
    });
    if (!ran) {
        error = "the server thread is not running";
        return false;
    }
    if (!found) {
        error = "the server object runs no media stand-in";
        return false;
    }
    if (!ok) {
        error = "the media stand-in could not do that";
        return false;
    }
    result.StartArray();
    for (const auto& op : operations) {
        result.StartObject();
        result.Key("op");
        result.String(op.name.c_str());
        result.Key("args");
        WriteArgsJson(result, op.args);
        result.EndObject();
    }
    result.EndArray();
    return true;
}

bool Known(HarnessContextSIP& c, const Value& request, JsonWriterSIP& result, std::string& error) {
    const Value* call = Member(request, "call");
    if (!call || !call->IsInt()) {
        error = "known wants a call id in \"call\"";
        return false;
    }
    bool known = false;
    if (!c.owner.RunServerHook([&](CServerDispatcherSIP& d) { known = d.IsKnownCall(call->GetInt()); })) {
        error = "the server thread is not running";
        return false;
    }
    // A call that is not in the map is a normal answer of false, not an error.
    result.Bool(known);
    return true;
}

bool Info(HarnessContextSIP& c, const Value&, JsonWriterSIP& result, std::string&) {
    bool core = false;
    // The cast pointer turns into a bool: true for the core's server class or one derived from it.
    c.owner.RunServerHook([&](CServerDispatcherSIP& d) { core = dynamic_cast<CMainServerSIP*>(d.Server()); });
    result.StartObject();
    result.Key("server");
    result.String(core ? "core" : "double");
    result.Key("media");
    result.String(CFakeMediaLayerLib::kKind);
    result.Key("owner_thread");
    // Read outside the closure, so this names the thread that serves the request, not the server
    // thread.
    result.String(GetCurrentThreadName());
    result.EndObject();
    return true;
}

bool Quit(HarnessContextSIP& c, const Value&, JsonWriterSIP& result, std::string&) {
    result.Null();
    // The control server sends the reply only after this returns, so quit should ask for the end
    // and let the current request finish; destroying the control server here would pull it away
    // under its own call.
    if (c.quit) c.quit();
    return true;
}

}  // namespace

// A name registered twice keeps only the later hook, so these names must differ from those in
// RegisterServerHooksSIP when both fill the same table.
void RegisterCoreHooksSIP(CHarnessHooksSIP& hooks) {
    hooks.Register("raise", Raise);
    hooks.Register("script", Script);
    hooks.Register("ops", Ops);
    hooks.Register("media", Media);
    hooks.Register("known", Known);
    hooks.Register("info", Info);
    hooks.Register("quit", Quit);
}
