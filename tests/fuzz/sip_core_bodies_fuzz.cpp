// What the out-of-dialog services read from outside: INFO bodies for their digit,
// MESSAGE content types and bodies for their kind, and the key that tells a
// retransmitted MESSAGE. Raw text goes to the readers directly (content type, a line
// feed, then the body), and as a whole request through the message and digit services
// twice, so that the second copy takes the retransmission path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/core/chat_msg.h"
#include "sip/core/notify_pool.h"
#include "sip/message/msg_sip.h"
#include "sip/message/text_arena.h"

namespace {

class QuietHost : public COutOfDialogHostSIP {
  public:
    bool ResolveRequestPeer(const CMsgSIP&, CRequestPeerSIP& peer) override {
        peer.type = CRequestPeerSIP::kUser;
        peer.user.AssignText("fuzz");
        return true;
    }
    void SendOutOfDialog(const CMsgSIP&) override {}
    void ReportCredentialCheck(const CMsgSIP&, bool) override {}
    void ReportMessageHeaders(int32_t, const CMsgSIP&) override {}
    void OnChatMessageResult(int32_t, int32_t, int32_t, int32_t, const char*, const char*) override {}
    void OnChatMessageReceived(int32_t, int32_t kind, const CRequestPeerSIP&, const char*, const char*,
                               const char*, const char*, const char*, const char*, int32_t) override {
        if (kind < kChatKindTypingActive || kind > kChatKindText) std::abort();
        ++received;
    }
    void OnPresenceNotify(int32_t, const CRequestPeerSIP&, const char*, const char*, const char*, const char*,
                          const char*, int32_t) override {}
    void OnSubscribeTimeout(int32_t) override {}
    void OnSubscribeFailed(int32_t, int32_t, const char*) override {}
    void OnSendNotifySuccess(int32_t) override {}
    void OnSendNotifyFailed(int32_t, int32_t, const char*) override {}
    void OnInfoDigit(int32_t, int32_t digit, bool) override {
        if (digit < 0 || digit > 16) std::abort();
        ++digits;
    }
    int received = 0;
    int digits = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever one input parsed is dropped before the next (the scope outlives the
    // messages below).
    CTextArenaScopeSIP arena;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\n');
    const std::string type = cut == std::string::npos ? text : text.substr(0, cut);
    const std::string body = cut == std::string::npos ? "" : text.substr(cut + 1);
    const int32_t kind = ClassifyChatContentSIP(type.c_str(), body.c_str());
    if (kind < kChatKindTypingActive || kind > kChatKindUnknown) std::abort();
    int code = -1;
    if (ParseInfoDigitSIP(text.c_str(), code) && (code < 0 || code > 16)) std::abort();

    CMsgSIP msg;
    if (!msg.ParseText(text.c_str(), text.size())) return 0;
    std::string key;
    if (ChatReceiveKeySIP(msg, key) && key.empty()) std::abort();
    QuietHost host;
    CChatMsgSIP chat(host);
    chat.OnRequest(msg);
    chat.OnRequest(msg);
    if (host.received > 1) std::abort();  // a retransmission is reported once
    CDetectDigitINFO digits(host);
    digits.OnInfo(msg, 1, true);
    digits.OnInfo(msg, 1, true);
    if (host.digits > 1) std::abort();
    chat.Sweep();
    chat.Sweep();
    if (chat.ReceivedCount() != 0) std::abort();
    return 0;
}
