#pragma once
// Instant messages and typing indications outside any dialog: MESSAGE requests received
// from local users and lines, reported to the host and answered as it decides (the same
// answer again for every retransmission), and MESSAGE requests sent to users and
// through lines, retransmitted every 2 s until an answer or the time-out, with one
// credentialed retry for a challenge. Received and sent messages live 60 to 120 s.
//
// Server thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/kez_string.h"
#include "sip/core/digest_auth.h"
#include "sip/core/out_of_dialog_host.h"
#include "sip/message/msg_sip.h"

// Content kinds, both ways.
inline constexpr int32_t kChatKindTypingActive = 100;
inline constexpr int32_t kChatKindTypingIdle = 101;
inline constexpr int32_t kChatKindText = 102;
inline constexpr int32_t kChatKindUnknown = 103;

// The kind of a received MESSAGE by its Content-Type and body.
int32_t ClassifyChatContentSIP(const char* contentType, const char* body);
// The isComposing document sent for a typing state (kind 100 or 101).
const char* ChatComposingDocumentSIP(int32_t kind);
// The key under which a received MESSAGE is recognised when it comes again: CSeq
// number, lower-cased From user and Call-ID; false when the From user or the CSeq is
// missing.
bool ChatReceiveKeySIP(const CMsgSIP& request, std::string& key);

class CChatMsgSIP {
  public:
    static constexpr int32_t kErrorResponse = 229;
    static constexpr int32_t kErrorUnknownChat = 248;
    // A sent message is given up after this many 2 s passes without an answer (12
    // sends in all).
    static constexpr int32_t kGiveUpCounter = 20;

    explicit CChatMsgSIP(COutOfDialogHostSIP& host);
    ~CChatMsgSIP();
    CChatMsgSIP(const CChatMsgSIP&) = delete;
    CChatMsgSIP& operator=(const CChatMsgSIP&) = delete;

    // A received MESSAGE.
    void OnRequest(const CMsgSIP& request);
    // A response whose CSeq method is MESSAGE.
    void OnResponse(const CMsgSIP& response);

    // The host's answer to a received message.
    bool Accept(int32_t chat);
    bool Reject(int32_t chat, int32_t status, const char* reason);

    // Sends a message (kind 102) or typing indication (100, 101) with the addresses and
    // credentials a filler produced; `work` carries the destination. The send id, or -1
    // with the last error set.
    int32_t Send(int32_t kind, const char* requestUri, const char* from, const char* to, const char* login,
                 const char* password, const char* text, const CMsgSIP& work);

    void OnTick();  // every 2 s
    void Sweep();   // every 60 s

    int32_t GetLastError() const { return lastError_; }
    std::size_t ReceivedCount() const { return received_.size(); }
    std::size_t SentCount() const { return sent_.size(); }

  private:
    struct Received;
    struct Sent;

    // The received message of that id while the host may still answer it; null with the
    // last error set.
    Received* FindPending(int32_t chat);
    void Handle(Received& r, const CMsgSIP& request);
    void RaiseEvent(Received& r);
    void Answer(Received& r, int32_t status, const char* reason);
    bool SendBody(Sent& s, const char* authorization, const char* proxyAuthorization, uint32_t cseq);
    void AddSentKey(Sent& s, uint32_t cseq);
    void Finish(Sent& s, int32_t result, int32_t status, const char* reason);
    Sent* FindSent(const CMsgSIP& response);

    COutOfDialogHostSIP& host_;
    int32_t lastError_ = 0;
    std::unordered_map<int32_t, std::unique_ptr<Received>> received_;
    std::unordered_map<std::string, Received*> receivedKeys_;
    std::unordered_map<int32_t, std::unique_ptr<Sent>> sent_;
    std::unordered_map<std::string, Sent*> sentKeys_;
};
