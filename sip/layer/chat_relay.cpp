/*
 * Keeps each chat relay in up to two id tables from its arrival or sending until the host has seen
 * its last event. The Hold functions enter a relay in the received table, and a forward adds it to
 * the sent table under a second id. The outcome handlers answer the received id, report to the
 * owner under relayId and then call EndRelay. EndRelay only marks the relay, and the deferred
 * RemoveEnded unregisters and deletes it. ClearChatRelays frees whatever is left, whatever its
 * state.
 */
#include "sip/layer/chat_relay.h"

#include <memory>
#include <vector>

#include "runtime/kez_hash.h"
#include "sip/layer/layer_thread.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "sip/layer/server_features.h"

namespace {

constexpr int32_t kRequestTimeout = 408;
constexpr const char* kRequestTimeoutReason = "Request Timeout";
constexpr int32_t kPeerLine = 1;
constexpr int32_t kPeerUser = 0;
// This bit lies just above a 32-bit id, so one number can carry both the id and the table it
// belongs to. The packing needs a uintptr_t of 64 bits.
constexpr uint64_t kReceivedTableBit = uint64_t{1} << 32;

struct Tables {
    CKezHash<int32_t, CChatRelaySIP*> received{kChatRelayBuckets};
    CKezHash<int32_t, CChatRelaySIP*> sent{kChatRelayBuckets};
};

std::unique_ptr<Tables>& TablesSlot() {
    static std::unique_ptr<Tables> tables;
    return tables;
}

// Only the paths that insert a relay come through here and create the tables. Readers use
// TablesSlot and treat a null slot as empty tables, so a lookup allocates nothing.
Tables& Table() {
    auto& slot = TablesSlot();
    if (!slot) slot = std::make_unique<Tables>();
    return *slot;
}

CChatRelaySIP* Lookup(CKezHash<int32_t, CChatRelaySIP*>& table, int32_t id) {
    CChatRelaySIP** found = table.Find(id);
    return found ? *found : nullptr;
}

CChatRelaySIP* Live(CChatRelaySIP* relay) {
    return relay && relay->state != CChatRelaySIP::State::kEnded ? relay : nullptr;
}

// Takes the relay out of every table entry that names it.
void Unregister(CChatRelaySIP* relay) {
    auto& slot = TablesSlot();
    if (!slot) return;
    // The entry goes only if it points to this very relay. Removing by id alone could drop the
    // entry of another relay that has the same number.
    if (relay->receivedId != -1 && Lookup(slot->received, relay->receivedId) == relay)
        slot->received.Remove(relay->receivedId);
    if (relay->sentId != -1 && Lookup(slot->sent, relay->sentId) == relay) slot->sent.Remove(relay->sentId);
}

// Runs on the layer thread after the host's thread delivered the relay's last event.
void RemoveEnded(uintptr_t value, void*) {
    // The tables may have been cleared while the call was under way, which is why it carries an id
    // and not a pointer. If the id is gone, or now names a relay that has not ended, nothing is
    // deleted.
    auto& slot = TablesSlot();
    if (!slot) return;
    // The narrowing cast drops bit 32 and leaves the id with its original sign.
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(value));
    CChatRelaySIP* relay = Lookup((value & kReceivedTableBit) ? slot->received : slot->sent, id);
    if (!relay || relay->state != CChatRelaySIP::State::kEnded) return;
    Unregister(relay);
    delete relay;
}

// The relay is still allocated when this returns, but the Find functions no longer give it out. A
// relay with both ids is deferred under its received id, and Unregister later clears both entries.
void EndRelay(CChatRelaySIP* relay) {
    relay->state = CChatRelaySIP::State::kEnded;
    const bool received = relay->receivedId != -1;
    const int32_t id = received ? relay->receivedId : relay->sentId;
    // Received id 5 becomes 0x100000005 and sent id 5 stays 5. The cast to uint32_t keeps a
    // negative id from spreading its sign into bit 32 and choosing the wrong table.
    const uint64_t value = static_cast<uint32_t>(id) | (received ? kReceivedTableBit : 0);
    // Without a window the layer is not initialised and nothing reaches the host: the
    // relay stays ended in its tables until they are cleared.
    CKezSIPLayerExThreadUI::DeferCall(&RemoveEnded, static_cast<uintptr_t>(value), nullptr);
}

CKezServerExLibSIP* Adapter() {
    return CKezTeleServerRoot::Adapter();
}

// The new message's id, or -1.
int32_t Forward(CChatRelaySIP* relay, int32_t targetType, const char* targetName) {
    // A line target is passed along with the stored to, while a user target takes the place of to.
    // An unknown target type gives -1, which callers can't tell from a refusal or a missing
    // adapter.
    CKezServerExLibSIP* a = Adapter();
    if (!a) return -1;
    const char* name = targetName ? targetName : "";
    if (relay->text) {
        if (targetType == kPeerLine)
            return a->SendChatMessageLine(name, relay->from.GetText(), relay->to.GetText(), relay->body.GetText());
        if (targetType == kPeerUser) return a->SendChatMessageUser(relay->from.GetText(), name, relay->body.GetText());
    } else {
        if (targetType == kPeerLine) return a->SendChatTypingLine(relay->typingActive, name, relay->to.GetText());
        if (targetType == kPeerUser) return a->SendChatTypingUser(relay->typingActive, relay->from.GetText(), name);
    }
    return -1;
}

// Forwards and registers the relay under the new sent id; false when refused.
bool ForwardAndRegister(CChatRelaySIP* relay, int32_t targetType, const char* targetName) {
    // Nothing in the relay changes before the send is accepted. A held message whose forward is
    // refused therefore stays held, and the host can answer it again or the sweep can reject it.
    const int32_t sent = Forward(relay, targetType, targetName);
    if (sent == -1) return false;
    Tables& t = Table();
    // A second forward replaces the first: the first one's outcome finds nothing.
    if (relay->sentId != -1 && Lookup(t.sent, relay->sentId) == relay) t.sent.Remove(relay->sentId);
    relay->sentId = sent;
    t.sent.Insert(sent, relay);
    // Leaving kHeld also takes the relay out of the sweep, so from here the outcome of the forward
    // answers the message.
    relay->state = CChatRelaySIP::State::kForwarding;
    return true;
}

// False (the relay freed) when the id is held already.
bool Hold(CChatRelaySIP* relay, int32_t id, int32_t peerType, const char* peerName, const char* from,
          const char* to) {
    // relayId is the number the owner's reports use. It keeps the received id when a forward later
    // adds a sent id.
    relay->relayId = relay->receivedId = id;
    relay->peerType = peerType;
    relay->peerName.AssignText(peerName);
    relay->from.AssignText(from);
    relay->to.AssignText(to);
    relay->state = CChatRelaySIP::State::kHeld;
    relay->heldSince = std::chrono::steady_clock::now();
    // On a duplicate id the relay is deleted here, so a caller that gets false must not touch the
    // pointer again.
    if (Table().received.Insert(id, relay)) return true;
    delete relay;
    return false;
}

}  // namespace

CChatRelaySIP* FindReceivedChatRelay(int32_t id) {
    auto& slot = TablesSlot();
    return slot ? Live(Lookup(slot->received, id)) : nullptr;
}

CChatRelaySIP* FindSentChatRelay(int32_t id) {
    auto& slot = TablesSlot();
    return slot ? Live(Lookup(slot->sent, id)) : nullptr;
}

bool HasReceivedChatRelay(int32_t id) {
    auto& slot = TablesSlot();
    return slot && Lookup(slot->received, id) != nullptr;
}

CChatRelaySIP* CreateChatRelay(CKezTeleChatSIP* owner) {
    auto* relay = new CChatRelaySIP;
    relay->owner = owner;
    return relay;
}

void HoldChatText(CChatRelaySIP* relay, int32_t id, int32_t peerType, const char* peerName, const char* from,
                  const char* to, const char* text, const char* sourceIp, int32_t sourcePort) {
    relay->text = true;
    relay->body.AssignText(text);
    // The owner is read beforehand because Hold may delete the relay.
    CKezTeleChatSIP* owner = relay->owner;
    if (Hold(relay, id, peerType, peerName, from, to) && owner)
        owner->ReportChatMessageText(id, from, to, text, peerType, peerName, sourceIp, sourcePort);
}

void HoldChatTyping(CChatRelaySIP* relay, int32_t id, int32_t peerType, const char* peerName, const char* from,
                    const char* to, bool active, const char* sourceIp, int32_t sourcePort) {
    relay->text = false;
    relay->typingActive = active;
    CKezTeleChatSIP* owner = relay->owner;
    if (Hold(relay, id, peerType, peerName, from, to) && owner)
        owner->ReportChatTypingText(id, from, to, active, peerType, peerName, sourceIp, sourcePort);
}

bool DeliverChatRelay(CChatRelaySIP* relay, int32_t targetType, const char* targetName) {
    // A forward needs both a type and a name: type 1 with an empty name is accepted locally. When
    // forwarding, the held message gets no answer yet; OnChatRelaySuccess or one of its siblings
    // gives it.
    if (targetType != -1 && !IsEmptyText(targetName)) return ForwardAndRegister(relay, targetType, targetName);
    if (relay->receivedId != -1) {
        if (CKezServerExLibSIP* a = Adapter()) a->AcceptChatMessage(relay->receivedId);
    }
    EndRelay(relay);
    return true;
}

bool RejectChatRelay(CChatRelaySIP* relay, int32_t status, const char* reason) {
    CKezServerExLibSIP* a = Adapter();
    // The relay ends even when the adapter is missing or refuses, so a false result can't be
    // retried on the same id.
    const bool ok = a && a->RejectChatMessage(relay->receivedId, status, reason);
    EndRelay(relay);
    return ok;
}

int32_t SendChatRelay(CChatRelaySIP* relay, bool text, bool typingActive, const char* from, const char* to,
                      const char* body, int32_t targetType, const char* targetName) {
    relay->text = text;
    relay->typingActive = typingActive;
    relay->from.AssignText(from);
    relay->to.AssignText(to);
    relay->body.AssignText(body);
    // A refused relay has not entered a table, so no deferred removal would reach it and it must
    // be freed here.
    if (!ForwardAndRegister(relay, targetType, targetName)) {
        delete relay;
        return -1;
    }
    relay->relayId = relay->sentId;
    return relay->relayId;
}

void OnChatRelaySuccess(CChatRelaySIP* relay) {
    if (relay->receivedId != -1) {
        if (CKezServerExLibSIP* a = Adapter()) a->AcceptChatMessage(relay->receivedId);
    }
    // The report goes out before EndRelay so that the deferred removal follows it through the
    // host's thread. The reverse order could drop the id before the host has seen this event.
    if (relay->owner) relay->owner->ReportChatSendSuccess(relay->relayId);
    EndRelay(relay);
}

void OnChatRelayFailed(CChatRelaySIP* relay, int32_t status, const char* reason) {
    if (relay->receivedId != -1) {
        if (CKezServerExLibSIP* a = Adapter()) a->RejectChatMessage(relay->receivedId, status, reason);
    }
    if (relay->owner) relay->owner->ReportChatSendFailed(relay->relayId, status, reason);
    EndRelay(relay);
}

void OnChatRelayTimeout(CChatRelaySIP* relay) {
    if (relay->receivedId != -1) {
        if (CKezServerExLibSIP* a = Adapter())
            a->RejectChatMessage(relay->receivedId, kRequestTimeout, kRequestTimeoutReason);
    }
    if (relay->owner) relay->owner->ReportChatSendTimeout(relay->relayId);
    EndRelay(relay);
}

uint32_t SweepHeldChatRelays(std::chrono::steady_clock::time_point before) {
    auto& slot = TablesSlot();
    if (!slot) return 0;
    std::vector<CChatRelaySIP*> expired;
    uint32_t held = 0;
    // Expired relays are gathered first, so neither the adapter nor EndRelay is called in the
    // middle of the table walk. A relay held since exactly `before` counts as expired, and one
    // held a tick later is counted as still held.
    slot->received.ForEach([&](int32_t, CChatRelaySIP* relay) {
        if (relay->state != CChatRelaySIP::State::kHeld) return;
        if (relay->heldSince <= before) {
            expired.push_back(relay);
        } else {
            ++held;
        }
    });
    for (CChatRelaySIP* relay : expired) {
        if (CKezServerExLibSIP* a = Adapter()) a->RejectChatMessage(relay->receivedId, kChatSweepStatus, kChatSweepReason);
        EndRelay(relay);
    }
    return held;
}

void ClearChatRelays() {
    auto& slot = TablesSlot();
    if (!slot) return;
    // Moving the tables out leaves the slot null, so a RemoveEnded still under way finds nothing,
    // and the next insert starts with fresh tables.
    std::unique_ptr<Tables> tables = std::move(slot);
    tables->received.RemoveAllWith([&](CChatRelaySIP*& relay) {
        // A forwarded held relay is in both tables. Taking it out of the sent table here keeps the
        // second pass from deleting it twice.
        if (relay->sentId != -1 && Lookup(tables->sent, relay->sentId) == relay) tables->sent.Remove(relay->sentId);
        delete relay;
    });
    tables->sent.RemoveAllWith([](CChatRelaySIP*& relay) { delete relay; });
}

uint32_t CountReceivedChatRelays() {
    auto& slot = TablesSlot();
    // Ended relays count until RemoveEnded has run, and a forwarded held message counts in both
    // tables.
    return slot ? slot->received.GetCount() : 0;
}

uint32_t CountSentChatRelays() {
    auto& slot = TablesSlot();
    return slot ? slot->sent.GetCount() : 0;
}
