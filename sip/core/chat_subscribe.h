#pragma once
// Presence subscriptions, relayed between a subscriber and a presentity. A SUBSCRIBE
// with Event "presence" from a local user or a line is reported to the host, which
// answers it itself or has the server subscribe in turn, under the same id, to a local
// user or through a line: the answers to that SUBSCRIBE go back to the subscriber, each
// NOTIFY that comes on it is passed on in the subscriber's dialog, and the subscriber's
// answer goes back to the NOTIFY's sender. The host may also start a subscription of its
// own and learn whether it was accepted.
//
// Server thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/kez_string.h"
#include "sip/core/out_of_dialog_host.h"
#include "sip/message/msg_sip.h"

class CChatSubScrbSIP {
  public:
    static constexpr int32_t kErrorResponse = 229;
    static constexpr int32_t kErrorUnknownSubscription = 249;
    // A subscriber's Expires counts up to this many seconds.
    static constexpr int32_t kMaxExpires = 3600;
    static constexpr int32_t kMaxNonces = 31;

    explicit CChatSubScrbSIP(COutOfDialogHostSIP& host);
    ~CChatSubScrbSIP();
    CChatSubScrbSIP(const CChatSubScrbSIP&) = delete;
    CChatSubScrbSIP& operator=(const CChatSubScrbSIP&) = delete;

    // Requests with Event "presence".
    void OnSubscribe(const CMsgSIP& request);
    void OnNotify(const CMsgSIP& request);
    // Responses; false when no subscription has their Call-ID.
    bool OnSubscribeResponse(const CMsgSIP& response);
    bool OnNotifyResponse(const CMsgSIP& response);

    bool Exists(int32_t subscription) const { return byId_.count(subscription) != 0; }
    // The outgoing side, with the addresses a filler produced (taken once, until a
    // failure or an Expires 0 answer); `work` carries the destination. Id -1 starts a
    // subscription of the host's own. The id, or -1 with the last error set.
    int32_t StartSubscribe(int32_t subscription, const char* requestUri, const char* from, const char* to,
                           const CMsgSIP& work);
    // The host's answer to a received SUBSCRIBE.
    bool Respond(int32_t subscription, int32_t status, const char* reason);

    void OnTick();  // every 2 s
    void Sweep();   // every 30 s

    int32_t GetLastError() const { return lastError_; }
    std::size_t Count() const { return byId_.size(); }

  private:
    struct Subscription;

    void Handle(Subscription& s, const CMsgSIP& request);
    void CheckCredentials(Subscription& s, const CMsgSIP& request);
    bool AnswerSubscriber(Subscription& s, int32_t status, const char* reason, const char* challenge);
    void SendSubscribe(Subscription& s, bool retransmit);
    void OnOutgoingResponse(Subscription& s, int32_t status, const char* reason, int32_t expires,
                            const CMsgSIP* response);
    void Remove(Subscription& s);

    COutOfDialogHostSIP& host_;
    int32_t lastError_ = 0;
    std::unordered_map<int32_t, std::unique_ptr<Subscription>> byId_;
    std::unordered_map<std::string, Subscription*> byIncoming_;
    std::unordered_map<std::string, Subscription*> byOutgoing_;
};
