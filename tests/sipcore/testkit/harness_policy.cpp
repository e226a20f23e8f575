#include "tests/sipcore/testkit/harness_policy.h"

#include <time.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "runtime/dispatcher_thread.h"
#include "runtime/thread_context.h"

namespace {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void MergeInto(rapidjson::Value& target, const rapidjson::Value& update,
               rapidjson::Document::AllocatorType& a) {
    for (auto m = update.MemberBegin(); m != update.MemberEnd(); ++m) {
        auto existing = target.FindMember(m->name);
        if (existing != target.MemberEnd() && existing->value.IsObject() && m->value.IsObject()) {
            MergeInto(existing->value, m->value, a);
        } else if (existing != target.MemberEnd()) {
            existing->value.CopyFrom(m->value, a);
        } else {
            rapidjson::Value name(m->name, a), value(m->value, a);
            target.AddMember(name, value, a);
        }
    }
}

std::string TextArg(const CallbackRecordSIP& r, std::size_t i) {
    return i < r.args.size() ? r.args[i].text : std::string();
}

int32_t IntArg(const CallbackRecordSIP& r, std::size_t i) {
    return i < r.args.size() ? static_cast<int32_t>(r.args[i].number) : -1;
}

}  // namespace

// ---- the policy ----

bool CHarnessPolicySIP::Merge(const rapidjson::Value& update) {
    if (!update.IsObject()) return false;
    MergeInto(doc_, update, doc_.GetAllocator());
    return true;
}

std::string CHarnessPolicySIP::Text() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc_.Accept(writer);
    return buffer.GetString();
}

const rapidjson::Value* CHarnessPolicySIP::Find(const char* section, const char* key,
                                                const char* user) const {
    auto s = doc_.FindMember(section);
    if (s == doc_.MemberEnd() || !s->value.IsObject()) return nullptr;
    if (user) {
        auto users = s->value.FindMember("users");
        if (users != s->value.MemberEnd() && users->value.IsObject()) {
            auto u = users->value.FindMember(user);
            if (u != users->value.MemberEnd() && u->value.IsObject()) {
                auto v = u->value.FindMember(key);
                if (v != u->value.MemberEnd()) return &v->value;
            }
        }
    }
    auto v = s->value.FindMember(key);
    return v == s->value.MemberEnd() ? nullptr : &v->value;
}

std::string CHarnessPolicySIP::Text(const char* section, const char* key, const char* fallback,
                                    const char* user) const {
    const rapidjson::Value* v = Find(section, key, user);
    return v && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : fallback;
}

int32_t CHarnessPolicySIP::Number(const char* section, const char* key, int32_t fallback,
                                  const char* user) const {
    const rapidjson::Value* v = Find(section, key, user);
    return v && v->IsInt() ? v->GetInt() : fallback;
}

// ---- the owner ----

CPolicyOwnerSIP::CPolicyOwnerSIP(MainServerFactorySIP factory, LineSink sink)
    : CRecordingOwnerSIP(std::move(factory)), sink_(std::move(sink)) {}

CPolicyOwnerSIP::~CPolicyOwnerSIP() {
    // Timers capture this object; they go before it does (the destructor runs on the
    // owner's thread, whose loop they are on).
    if (KezPlatform::ThreadLoop* loop = GetThreadLoop())
        for (auto id : timers_) loop->CancelTimer(id);
    pipes_.clear();
}

CEchoPipeSIP* CPolicyOwnerSIP::PipeOf(int32_t call) {
    auto it = pipes_.find(call);
    return it == pipes_.end() ? nullptr : it->second.get();
}

void CPolicyOwnerSIP::WriteLine(const char* kind, const char* name, int index, const CallArgsSIP& args,
                                const CallArgSIP* result, int32_t lastError) {
    if (!sink_) return;
    rapidjson::StringBuffer buffer;
    JsonWriterSIP w(buffer);
    w.StartObject();
    w.Key("seq");
    w.Uint64(++lines_);
    w.Key("mono_ns");
    w.Int64(NowNs());
    w.Key("kind");
    w.String(kind);
    w.Key(result ? "op" : "cb");
    w.String(name);
    if (index >= 0) {
        w.Key("index");
        w.Int(index);
    }
    w.Key("thread");
    w.String(GetCurrentThreadName());
    w.Key("args");
    WriteArgsJson(w, args);
    if (result) {
        w.Key("result");
        WriteArgJson(w, *result);
        w.Key("last_error");
        w.Int(lastError);
    }
    w.EndObject();
    sink_(buffer.GetString());
}

void CPolicyOwnerSIP::Acted(const char* op, const CallArgsSIP& args, const CallArgSIP& result) {
    const bool failed = (result.kind == CallArgSIP::Kind::kBool && result.number == 0) ||
                        (result.kind == CallArgSIP::Kind::kInt && result.number == -1);
    WriteLine("action", op, -1, args, &result, failed ? GetLastErrorCode() : 0);
}

void CPolicyOwnerSIP::After(int32_t ms, std::function<void()> fn) {
    KezPlatform::ThreadLoop* loop = GetThreadLoop();
    if (ms <= 0 || !loop) {
        fn();
        return;
    }
    auto id = std::make_shared<KezPlatform::ThreadLoop::TimerId>(0);
    *id = loop->AddTimer(std::chrono::milliseconds(ms), [this, id, fn = std::move(fn)] {
        timers_.erase(*id);
        fn();
    });
    if (*id) timers_.insert(*id);
}

void CPolicyOwnerSIP::OnCallback(CallbackRecordSIP& r) {
    WriteLine("callback", r.name.c_str(), r.index, r.args, nullptr, 0);
    switch (r.index) {
        case 0:
            OnRegisterUserEvent(r);
            break;
        case 13:
            OnIncomingCallEvent(r, IntArg(r, 0), TextArg(r, 11));
            break;  // line call
        case 14:
            OnIncomingCallEvent(r, IntArg(r, 0), TextArg(r, 11));
            break;  // user call
        case 16:
        case 17:
            OnConnectedEvent(IntArg(r, 0));
            break;
        case 23:
        case 24:
            OnTransferEvent(IntArg(r, 0));
            break;
        case 52:
        case 53:
            OnChatEvent(IntArg(r, 0));
            break;
        case 56:
        case 57:
            OnSubscriptionEvent(IntArg(r, 0));
            break;
        case 70:
            pipes_.erase(IntArg(r, 0));
            break;
        default:
            break;
    }
}

void CPolicyOwnerSIP::OnRegisterUserEvent(const CallbackRecordSIP& r) {
    const std::string user = TextArg(r, 0);
    const int32_t reg = IntArg(r, 5);
    const char* u = user.c_str();
    const std::string alias = policy_.Text("registrations", "alias", "", u);
    if (!alias.empty())
        Acted("AttachRegister", ArgsOf(reg, alias.c_str()), ArgOf(AttachRegister(reg, alias.c_str())));
    const std::string action = policy_.Text("registrations", "action", "none", u);
    if (action == "accept") {
        Acted("AcceptRegister", ArgsOf(reg), ArgOf(AcceptRegister(reg)));
    } else if (action == "auth") {
        Acted("AuthRegister", ArgsOf(reg), ArgOf(AuthRegister(reg)));
    } else if (action == "reject") {
        const int32_t status = policy_.Number("registrations", "status", 403, u);
        const std::string reason = policy_.Text("registrations", "reason", "Forbidden", u);
        Acted("RejectRegister", ArgsOf(reg, status, reason.c_str()),
              ArgOf(RejectRegister(reg, status, reason.c_str())));
    }
}

void CPolicyOwnerSIP::OnIncomingCallEvent(const CallbackRecordSIP&, int32_t call,
                                          const std::string& offered) {
    const std::string action = policy_.Text("calls", "action", "none");
    const int32_t delay = policy_.Number("calls", "delay_ms", 0);
    if (action == "accept") {
        After(delay, [this, call, offered] { AnswerCall(call, offered); });
    } else if (action == "reject") {
        const int32_t status = policy_.Number("calls", "status", 486);
        const std::string reason = policy_.Text("calls", "reason", "Busy Here");
        After(delay, [this, call, status, reason] {
            bool final = false;
            const bool sent = SendStatusResponse(call, status, reason.c_str(), "", &final, "");
            Acted("SendStatusResponse", ArgsOf(call, status, reason.c_str(), "", OutArgSIP{}, ""),
                  ArgOf(sent));
            Acted("CloseCall", ArgsOf(call), ArgOf(CloseCall(call)));
        });
    } else if (action == "close") {
        After(delay, [this, call] { Acted("CloseCall", ArgsOf(call), ArgOf(CloseCall(call))); });
    }
}

void CPolicyOwnerSIP::AnswerCall(int32_t call, const std::string& offered) {
    std::string codecs = policy_.Text("calls", "codecs", "");
    if (codecs.empty()) codecs = offered;
    const int32_t timing = policy_.Number("calls", "timing", 0);
    const std::string media = policy_.Text("calls", "media", "none");
    std::string pipe;
    if (media == "echo") {
        // Pipe names exist only inside this process; the harness serves its own.
        pipe = "harness-" + std::to_string(::getpid()) + "-" + std::to_string(call) + "-" +
               std::to_string(++pipeCount_);
        auto server = std::make_unique<CEchoPipeSIP>();
        if (server->CreatePipe(pipe)) {
            pipes_[call] = std::move(server);
        } else {
            pipe.clear();
        }
    }
    const bool accepted = AcceptCall(call, codecs.c_str(), timing, pipe.c_str());
    Acted("AcceptCall", ArgsOf(call, codecs.c_str(), timing, pipe.c_str()), ArgOf(accepted));
    if (!accepted || media != "wave") return;
    const std::string file = policy_.Text("calls", "wave", "");
    auto known = waves_.find(file);
    int32_t wave = known != waves_.end() ? known->second : -1;
    if (wave == -1) {
        wave = LoadWave(file.c_str(), nullptr);
        Acted("LoadWave", ArgsOf(file.c_str(), static_cast<const CSysByteBlock*>(nullptr)), ArgOf(wave));
        if (wave == -1) return;
        waves_[file] = wave;
    }
    Acted("PlayWaveEx", ArgsOf(wave, call, false, 0), ArgOf(PlayWaveEx(wave, call, false, 0)));
}

void CPolicyOwnerSIP::OnConnectedEvent(int32_t call) {
    const int32_t after = policy_.Number("hangups", "after_ms", -1);
    if (after < 0) return;
    After(after, [this, call] { Acted("CloseCall", ArgsOf(call), ArgOf(CloseCall(call))); });
}

void CPolicyOwnerSIP::OnChatEvent(int32_t chat) {
    const std::string action = policy_.Text("chats", "action", "none");
    if (action == "accept") {
        Acted("AcceptChatMessage", ArgsOf(chat), ArgOf(AcceptChatMessage(chat)));
    } else if (action == "reject") {
        const int32_t status = policy_.Number("chats", "status", 403);
        const std::string reason = policy_.Text("chats", "reason", "Forbidden");
        Acted("RejectChatMessage", ArgsOf(chat, status, reason.c_str()),
              ArgOf(RejectChatMessage(chat, status, reason.c_str())));
    }
}

void CPolicyOwnerSIP::OnSubscriptionEvent(int32_t subscription) {
    const std::string action = policy_.Text("subscriptions", "action", "none");
    if (action == "relay") {
        const std::string from = policy_.Text("subscriptions", "from", "");
        const std::string user = policy_.Text("subscriptions", "user", "");
        Acted("SubscribePresenceUserById", ArgsOf(subscription, from.c_str(), user.c_str()),
              ArgOf(SubscribePresenceUserById(subscription, from.c_str(), user.c_str())));
        return;
    }
    if (action != "respond") return;
    const int32_t status = policy_.Number("subscriptions", "status", 200);
    const std::string reason = policy_.Text("subscriptions", "reason", "OK");
    Acted("RespondSubscribe", ArgsOf(subscription, status, reason.c_str()),
          ArgOf(RespondSubscribe(subscription, status, reason.c_str())));
}

void CPolicyOwnerSIP::OnTransferEvent(int32_t call) {
    const std::string action = policy_.Text("transfers", "action", "none");
    if (action == "accept") {
        Acted("AcceptTransferCall", ArgsOf(call), ArgOf(AcceptTransferCall(call)));
    } else if (action == "reject") {
        Acted("RejectTransferCall", ArgsOf(call), ArgOf(RejectTransferCall(call)));
    }
}
