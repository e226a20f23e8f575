#pragma once
// The scripted policy by which the harness answers the core's events in place of the SIP
// layer, and the owner that follows it. The policy is one JSON object, changed at run
// time by merging objects into it:
//
//   "registrations": {"action": "accept" | "auth" | "reject" | "none", "alias": name,
//                     "status": 403, "reason": "Forbidden", "users": {name: {same keys}}}
//   "calls":         {"action": "accept" | "reject" | "close" | "none", "delay_ms": 0,
//                     "codecs": digits (empty: the offer's), "timing": packed value,
//                     "media": "none" | "echo" | "wave", "wave": file,
//                     "status": 486, "reason": "Busy Here"}
//   "hangups":       {"after_ms": N}   (close connected calls N ms after they connect)
//   "chats":         {"action": "accept" | "reject" | "none", "status": 403, "reason": ...}
//   "subscriptions": {"action": "respond" | "relay" | "none", "status": 200, "reason": "OK",
//                     "user": name, "from": text}   (relay: SubscribePresenceUserById)
//   "transfers":     {"action": "accept" | "reject" | "none"}
//
// Everything absent means "none": the owner only logs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <rapidjson/document.h>

#include "net/named_pipe.h"
#include "platform/thread_loop.h"
#include "tests/sipcore/testkit/recording_owner.h"

class CHarnessPolicySIP {
  public:
    CHarnessPolicySIP() { doc_.SetObject(); }
    // Merges `update` into the policy, objects member by member; false (nothing
    // changed) when it is not an object.
    bool Merge(const rapidjson::Value& update);
    std::string Text() const;

    // The member `key` of `section`, for user `user` first when the section has a
    // "users" object naming it.
    std::string Text(const char* section, const char* key, const char* fallback,
                     const char* user = nullptr) const;
    int32_t Number(const char* section, const char* key, int32_t fallback, const char* user = nullptr) const;

  private:
    const rapidjson::Value* Find(const char* section, const char* key, const char* user) const;
    rapidjson::Document doc_;
};

// An in-process pipe server that writes back every message it gets: the AI side of a
// call for the harness.
class CEchoPipeSIP final : public KezPipeWebRTC::CKezServerPipeLib {
  public:
    ~CEchoPipeSIP() override { ClosePipe(); }
    void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) override {
        ++echoed_;
        WritePipe(data, length);
    }
    uint64_t Echoed() const { return echoed_; }

  private:
    uint64_t echoed_ = 0;
};

// The owner that follows the policy. Every callback and every action taken goes to the
// line sink as one JSON line; actions run on the owner's thread, at once from the
// callback or later from a timer of the owner's loop.
class CPolicyOwnerSIP : public CRecordingOwnerSIP {
  public:
    using LineSink = std::function<void(const std::string& line)>;

    CPolicyOwnerSIP(MainServerFactorySIP factory, LineSink sink);
    ~CPolicyOwnerSIP() override;

    CHarnessPolicySIP& Policy() { return policy_; }
    // The pipe server of a call accepted with an echo pipe, or null.
    CEchoPipeSIP* PipeOf(int32_t call);

  protected:
    void OnCallback(CallbackRecordSIP& record) override;

  private:
    void OnRegisterUserEvent(const CallbackRecordSIP& r);
    void OnIncomingCallEvent(const CallbackRecordSIP& r, int32_t call, const std::string& offered);
    void AnswerCall(int32_t call, const std::string& offered);
    void OnConnectedEvent(int32_t call);
    void OnChatEvent(int32_t chat);
    void OnSubscriptionEvent(int32_t subscription);
    void OnTransferEvent(int32_t call);
    // Runs `fn` after `ms` milliseconds on the owner's loop (at once for 0).
    void After(int32_t ms, std::function<void()> fn);
    // Writes an action line for an operation the policy called.
    void Acted(const char* op, const CallArgsSIP& args, const CallArgSIP& result);
    void WriteLine(const char* kind, const char* name, int index, const CallArgsSIP& args,
                   const CallArgSIP* result, int32_t lastError);

    LineSink sink_;
    CHarnessPolicySIP policy_;
    std::map<int32_t, std::unique_ptr<CEchoPipeSIP>> pipes_;
    std::set<KezPlatform::ThreadLoop::TimerId> timers_;
    std::map<std::string, int32_t> waves_;
    uint64_t lines_ = 0;
    uint64_t pipeCount_ = 0;
};
