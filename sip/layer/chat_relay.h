#pragma once
// Chat relays: each stands for one chat message id the host sees. Either a received
// message (text or typing indication) held until the host accepts, forwards or rejects
// it, or a message the host asked to send. A forwarded held message keeps both ids, and
// the outcome of the forward answers the held one: success accepts it, a failure rejects
// it with the far side's status, a time-out with 408 "Request Timeout".
//
// The core numbers received and sent messages in two id spaces that overlap, so the
// relays sit in two tables: the received table (text hooks, the host's accept and
// reject) and the sent table (outcome hooks). A relay that ends leaves its tables only
// after a round trip through the host's thread, so the host has seen its last event
// before the id disappears; until then it counts as gone for the host's accept and
// reject. A held message the host leaves unanswered is rejected with 480 once its hold
// time has passed, so nothing a peer sends stays forever.
//
// Process-wide, used on the SIP layer thread only.

#include <chrono>
#include <cstdint>

#include "runtime/kez_string.h"

class CKezTeleChatSIP;

struct CChatRelaySIP {
    enum class State : uint8_t { kHeld, kForwarding, kEnded };

    bool text = true;  // false: a typing indication
    int32_t relayId = -1;
    int32_t receivedId = -1;
    int32_t sentId = -1;
    CSysStringA from;
    CSysStringA to;
    CSysStringA body;
    int32_t peerType = -1;
    CSysStringA peerName;
    bool typingActive = false;
    CKezTeleChatSIP* owner = nullptr;
    State state = State::kForwarding;
    std::chrono::steady_clock::time_point heldSince{};
};

inline constexpr uint32_t kChatRelayBuckets = 2048;
inline constexpr int32_t kChatSweepStatus = 480;
inline constexpr const char* kChatSweepReason = "Temporarily Unavailable";

// A relay that has not ended, by a received id or a sent id.
CChatRelaySIP* FindReceivedChatRelay(int32_t id);
CChatRelaySIP* FindSentChatRelay(int32_t id);
// Any relay held under the received id, ended or not.
bool HasReceivedChatRelay(int32_t id);

CChatRelaySIP* CreateChatRelay(CKezTeleChatSIP* owner);
// Holds a received message under `id` and reports it through the owner.
void HoldChatText(CChatRelaySIP* relay, int32_t id, int32_t peerType, const char* peerName, const char* from,
                  const char* to, const char* text, const char* sourceIp, int32_t sourcePort);
void HoldChatTyping(CChatRelaySIP* relay, int32_t id, int32_t peerType, const char* peerName, const char* from,
                    const char* to, bool active, const char* sourceIp, int32_t sourcePort);
// The host's accept: forwards to the target when one is given (the forward's result),
// otherwise accepts the held message and ends the relay (true).
bool DeliverChatRelay(CChatRelaySIP* relay, int32_t targetType, const char* targetName);
// Answers the held message and ends the relay; the core's result.
bool RejectChatRelay(CChatRelaySIP* relay, int32_t status, const char* reason);
// Sends a new message or typing indication; the relay's id, or -1 with the relay freed.
int32_t SendChatRelay(CChatRelaySIP* relay, bool text, bool typingActive, const char* from, const char* to,
                      const char* body, int32_t targetType, const char* targetName);
void OnChatRelaySuccess(CChatRelaySIP* relay);
void OnChatRelayFailed(CChatRelaySIP* relay, int32_t status, const char* reason);
void OnChatRelayTimeout(CChatRelaySIP* relay);
// Rejects with 480 every relay held since `before` or earlier and ends it; the number of
// relays still held afterwards.
uint32_t SweepHeldChatRelays(std::chrono::steady_clock::time_point before);
// Frees every relay and the tables.
void ClearChatRelays();

// For tests and diagnostics: relays in the received and the sent table.
uint32_t CountReceivedChatRelays();
uint32_t CountSentChatRelays();
