// The out-of-dialog services against a recording host: received messages with their
// retransmissions and the host's answers, sent messages with their retransmission,
// time-out, challenges and outcomes, NOTIFYs to users and lines, digits by SIP INFO, and
// presence subscriptions received, relayed and started by the host; each with its sweep.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/core/chat_msg.h"
#include "sip/core/chat_subscribe.h"
#include "sip/core/core_kinds.h"
#include "sip/core/digest_auth.h"
#include "sip/core/notify_pool.h"
#include "sip/message/msg_sip.h"
#include "sip/message/text_arena.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// Messages are parsed on the test's own thread.
const CTextArenaScopeSIP gArena;

// Takes the place of the server around the services. Each outgoing message is kept as a copy and
// each report becomes one line of text, so a test checks order, number and content by comparing
// vectors, with no socket and no clock involved.
class RecordingHost : public COutOfDialogHostSIP {
  public:
    // Digest support is in place before a service built on this host has to compute or check
    // credentials.
    RecordingHost() { InstallDigestSIP(); }

    bool ResolveRequestPeer(const CMsgSIP&, CRequestPeerSIP& peer) override {
        if (peerType < 0) return false;
        peer.type = peerType;
        peer.line = peerType == CRequestPeerSIP::kLine ? 7 : -1;
        peer.user.AssignText(peerType == CRequestPeerSIP::kUser ? "alice" : "");
        return true;
    }
    // Stored by value, so what a service does to its message later does not change what a test
    // sees.
    void SendOutOfDialog(const CMsgSIP& msg) override { sent.push_back(msg); }
    void ReportCredentialCheck(const CMsgSIP&, bool passed) override {
        events.push_back(passed ? "auth passed" : "auth failed");
    }
    void ReportMessageHeaders(int32_t chat, const CMsgSIP&) override {
        // For a received message this line comes first and the "received" line second. Tests read
        // the id from position 8, the length of "headers " with its blank.
        events.push_back("headers " + std::to_string(chat));
    }
    void OnChatMessageResult(int32_t chat, int32_t result, int32_t kind, int32_t status, const char* reason,
                             const char* text) override {
        // The order is chat, result, kind, status, reason and text. A failed text message thus
        // holds " 101 102 401 Unauthorized", which tests search for without knowing the id.
        events.push_back("result " + std::to_string(chat) + " " + std::to_string(result) + " " +
                         std::to_string(kind) + " " + std::to_string(status) + " " + reason + " [" + text +
                         "]");
    }
    void OnChatMessageReceived(int32_t chat, int32_t kind, const CRequestPeerSIP& peer, const char* fromUser,
                               const char* toUser, const char*, const char*, const char* text, const char*,
                               int32_t) override {
        // The peer's user and the From user are both written because they can differ: here the
        // resolved peer is alice while the From header says Bob.
        events.push_back("received " + std::to_string(chat) + " " + std::to_string(kind) + " " +
                         std::to_string(peer.type) + " " + peer.user.GetText() + " " + fromUser + " " +
                         toUser + " [" + text + "]");
    }
    void OnPresenceNotify(int32_t subscription, const CRequestPeerSIP& peer, const char* fromUser,
                          const char* toUser, const char*, const char*, const char*, int32_t) override {
        events.push_back("presence " + std::to_string(subscription) + " " + std::to_string(peer.type) + " " +
                         fromUser + " " + toUser);
    }
    void OnSubscribeTimeout(int32_t subscription) override {
        // Despite the method's name this is the good outcome: the tests expect it once after a 200
        // and not after silence.
        events.push_back("subscribe accepted " + std::to_string(subscription));
    }
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) override {
        events.push_back("subscribe failed " + std::to_string(subscription) + " " + std::to_string(status) +
                         " " + reason);
    }
    void OnSendNotifySuccess(int32_t notify) override {
        events.push_back("notify success " + std::to_string(notify));
    }
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) override {
        events.push_back("notify failed " + std::to_string(notify) + " " + std::to_string(status) + " " +
                         reason);
    }
    void OnInfoDigit(int32_t call, int32_t digit, bool enabled) override {
        events.push_back("digit " + std::to_string(call) + " " + std::to_string(digit) +
                         (enabled ? " on" : " off"));
    }

    // Tests that need another sender set this before they hand in a request.
    int32_t peerType = CRequestPeerSIP::kUser;
    std::vector<CMsgSIP> sent;
    std::vector<std::string> events;
};

// One helper for the text getters of a message. The getter's own result is not looked at, so a
// test judges by the text alone.
std::string Get(const CMsgSIP& m, bool (CMsgSIP::*getter)(CSysStringA&) const) {
    CSysStringA text;
    (m.*getter)(text);
    return text.GetText();
}

CMsgSIP Parse(const std::string& text) {
    CMsgSIP msg;
    // EXPECT and not ASSERT, since ASSERT can be used only in a function that returns void.
    EXPECT_TRUE(msg.ParseText(text.c_str())) << text;
    return msg;
}

// A request from a phone.
CMsgSIP Request(const std::string& method, const std::string& callId, int cseq, const std::string& extra = "",
                const std::string& body = "", const std::string& to = "<sip:agent@127.0.0.1>") {
    // Branch and From tag come from the Call-ID and CSeq given, so a second call with equal
    // arguments is a retransmission. The capital B in Bob is there for the tests of keys and
    // reports: keys use "bob", reports keep "Bob".
    return Parse(method + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK" +
                 callId + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:Bob@127.0.0.1>;tag=ph" +
                 callId + "\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
                 " " + method + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
}

// The peer's answer to a request the server sent.
CMsgSIP ResponseTo(const CMsgSIP& request, int status, const std::string& reason,
                   const std::string& extra = "", const std::string& body = "") {
    // From, To, Call-ID and CSeq are taken from the request, and a tag is added to To only where
    // none is present. The Via is the same fixed text for every request, so a service has to find
    // its request by the other headers and not by the branch.
    return Parse("SIP/2.0 " + std::to_string(status) + " " + reason +
                 "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKserver\r\nFrom: " +
                 Get(request, &CMsgSIP::GetFrom) + "\r\nTo: " + Get(request, &CMsgSIP::GetTo) +
                 (request.HasToTag() ? "" : ";tag=peer") + "\r\nCall-ID: " +
                 Get(request, &CMsgSIP::GetCallId) + "\r\nCSeq: " + Get(request, &CMsgSIP::GetCSeq) + "\r\n" +
                 extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The tests number the nonces, so that each challenge differs from the one before. The stale mark
// says that the nonce was too old, not that the credentials were wrong, and allows one more try.
CMsgSIP ChallengeTo(const CMsgSIP& request, const std::string& nonce, bool stale = false) {
    return ResponseTo(request, 401, "Unauthorized",
                      "WWW-Authenticate: Digest realm=\"example.org\", nonce=\"" + nonce + "\"" +
                          (stale ? ", stale=true" : "") + "\r\n");
}

// What the peer reads of a message the server sent.
CMsgSIP Wire(const CMsgSIP& sent) {
    // Text is built from a copy so that the recorded message stays as the service sent it. Parsing
    // it again checks the written form and not just the fields in memory.
    CMsgSIP copy = sent;
    std::string text;
    EXPECT_TRUE(copy.BuildText(text));
    return Parse(text);
}

const std::string kText = "Content-Type: text/plain\r\n";

// ---- received messages ----

TEST(ChatReceive, OneEventPerMessageAndTheHostsAnswerForEveryArrival) {
    struct Row {
        bool accept;
        int status;
        const char* reason;
    };
    // Both decisions run with a new host and service, so counts start from zero. Accept takes no
    // status and has to produce 202 Accepted by itself; Reject passes on what it is given.
    for (const Row row : {Row{true, 202, "Accepted"}, Row{false, 486, "Busy Here"}}) {
        RecordingHost host;
        CChatMsgSIP chat(host);
        const CMsgSIP message = Request("MESSAGE", "m1", 5, kText, "hello");
        chat.OnRequest(message);
        chat.OnRequest(message);
        // Two arrivals but one pair of lines, headers and received: the second copy adds nothing.
        ASSERT_EQ(host.events.size(), 2u);
        EXPECT_EQ(host.events[0].rfind("headers ", 0), 0u);
        // The id is picked out of the recorded line, as the test has no other way to learn it.
        const int32_t id = std::stoi(host.events[0].substr(8));
        EXPECT_EQ(host.events[1], "received " + std::to_string(id) + " 102 1 alice Bob agent [hello]");
        EXPECT_TRUE(host.sent.empty()) << "the host has not decided yet";

        ASSERT_TRUE(row.accept ? chat.Accept(id) : chat.Reject(id, row.status, row.reason));
        chat.OnRequest(message);
        // The decision sends one answer even though two copies had come, and the copy after it
        // draws the second.
        ASSERT_EQ(host.sent.size(), 2u);
        for (const CMsgSIP& sent : host.sent) {
            const CMsgSIP answer = Wire(sent);
            EXPECT_EQ(answer.GetStatusCode(), row.status);
            EXPECT_EQ(Get(answer, &CMsgSIP::GetReasonPhrase), row.reason);
            EXPECT_EQ(Get(answer, &CMsgSIP::GetCSeq), "5 MESSAGE");
            EXPECT_EQ(Get(answer, &CMsgSIP::GetCallId), "m1");
            EXPECT_TRUE(answer.HasToTag());
        }
        EXPECT_EQ(host.events.size(), 2u) << "a retransmission is reported once";
        // Decided once: a second answer fails.
        EXPECT_FALSE(chat.Accept(id + 1000));
        EXPECT_EQ(chat.GetLastError(), CChatMsgSIP::kErrorUnknownChat);
    }
}

TEST(ChatReceive, ContentKinds) {
    const char* active = "<isComposing><state>active</state></isComposing>";
    const char* idle = "<isComposing><state>idle</state></isComposing>";
    struct Row {
        const char* type;
        const char* body;
        int32_t kind;
    } rows[] = {
        {"text/plain", "hi", kChatKindText},
        {"TEXT/HTML; charset=utf-8", "<b>hi</b>", kChatKindText},
        {"application/im-iscomposing+xml", active, kChatKindTypingActive},
        {"Application/IM-ISCOMPOSING+XML", idle, kChatKindTypingIdle},
        {"application/im-iscomposing+xml", "<isComposing/>", kChatKindUnknown},
        {"application/im-iscomposing+xml", "hello text/", kChatKindUnknown},
        {"application/json", "{\"text\":\"hi\"}", kChatKindUnknown},
        {"", "hi", kChatKindUnknown},
    };
    // Type names match without regard to case, and parameters such as a charset are ignored. A
    // typing document needs a state in its body: one without a state is unknown, and so is one
    // with "text/" in its body, because the kind is not guessed from there. An empty type is
    // unknown too, even with readable text.
    for (const Row& r : rows) EXPECT_EQ(ClassifyChatContentSIP(r.type, r.body), r.kind) << r.type;
    // A document exists for the two typing kinds alone; for text the caller gets null.
    EXPECT_STREQ(ChatComposingDocumentSIP(kChatKindText), nullptr);
}

TEST(ChatReceive, TypingRaisesItsStateAndNoBodyUnknownContentNothing) {
    RecordingHost host;
    CChatMsgSIP chat(host);
    chat.OnRequest(Request("MESSAGE", "t1", 1, "Content-Type: application/im-iscomposing+xml\r\n",
                           "<state>active</state>"));
    chat.OnRequest(Request("MESSAGE", "t2", 1, "Content-Type: application/json\r\n", "{}"));
    // Both lines belong to t1. The JSON message raises nothing, not even its headers line.
    ASSERT_EQ(host.events.size(), 2u);
    // Kind 100 is the active state. The text is empty, so the XML body does not reach the host as
    // if it were a chat text.
    EXPECT_NE(host.events[1].find(" 100 1 alice Bob agent []"), std::string::npos) << host.events[1];
    EXPECT_EQ(chat.ReceivedCount(), 2u) << "unknown content waits unanswered for its sweep";
    EXPECT_TRUE(host.sent.empty());
}

TEST(ChatReceive, DroppedWithoutAnswer) {
    // Three reasons to ignore a message: its sender is not resolved, it carries credentials, or
    // its From has no user to name in a report.
    struct Row {
        const char* what;
        int32_t peer;
        CMsgSIP msg;
    } rows[] = {
        {"no peer", -1, Request("MESSAGE", "d1", 1, kText, "x")},
        {"credentials", CRequestPeerSIP::kUser,
         Request("MESSAGE", "d2", 1,
                 kText + "Authorization: Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sip:a\", "
                         "response=\"0123456789abcdef0123456789abcdef\"\r\n",
                 "x")},
        {"no From user", CRequestPeerSIP::kUser,
         Parse(
             "MESSAGE sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKd3\r\n"
             "From: <sip:127.0.0.1>;tag=1\r\nTo: <sip:agent@127.0.0.1>\r\nCall-ID: d3\r\nCSeq: 1 MESSAGE\r\n"
             "Content-Type: text/plain\r\nContent-Length: 1\r\n\r\nx")},
    };
    for (Row& r : rows) {
        RecordingHost host;
        // Set before the request arrives, since the peer is resolved while it is handled.
        host.peerType = r.peer;
        CChatMsgSIP chat(host);
        chat.OnRequest(r.msg);
        EXPECT_TRUE(host.events.empty()) << r.what;
        EXPECT_TRUE(host.sent.empty()) << r.what;
        // Nothing is stored either, so there is no id that the host could accept or reject later.
        EXPECT_EQ(chat.ReceivedCount(), 0u) << r.what;
    }
}

TEST(ChatReceive, KeysTellRetransmissionsFromNewMessages) {
    const CMsgSIP base = Request("MESSAGE", "k1", 9, kText, "x");
    std::string key;
    ASSERT_TRUE(ChatReceiveKeySIP(base, key));
    // CSeq number, From user in lower case and Call-ID, joined by hyphens. A copy gives the same
    // key even if the user is written in another case.
    EXPECT_EQ(key, "9-bob-k1");
    // One step up in CSeq gives 10-bob-k1, so a second message in the same call is not swallowed
    // as a copy.
    const CMsgSIP next = Request("MESSAGE", "k1", 10, kText, "x");
    std::string other;
    ASSERT_TRUE(ChatReceiveKeySIP(next, other));
    EXPECT_NE(key, other);
}

TEST(ChatReceive, SweptBetweenOneAndTwoSweeps) {
    RecordingHost host;
    CChatMsgSIP chat(host);
    chat.OnRequest(Request("MESSAGE", "s1", 1, kText, "x"));
    const int32_t id = std::stoi(host.events[0].substr(8));
    // The first sweep only ages the entry and the second removes it. A message that arrives just
    // before a sweep therefore still lives for a full interval, in which copies are recognised and
    // the host can decide.
    chat.Sweep();
    EXPECT_EQ(chat.ReceivedCount(), 1u);
    chat.Sweep();
    EXPECT_EQ(chat.ReceivedCount(), 0u);
    // With the entry the request is gone, so there is nothing left to answer and the id counts as
    // unknown.
    EXPECT_FALSE(chat.Reject(id, 486, "Busy Here"));
    EXPECT_EQ(chat.GetLastError(), CChatMsgSIP::kErrorUnknownChat);
    // A late copy is a new message again.
    chat.OnRequest(Request("MESSAGE", "s1", 1, kText, "x"));
    EXPECT_EQ(chat.ReceivedCount(), 1u);
}

// ---- sent messages ----

struct Sender {
    // Declared before the service because members are built in this order and the service takes
    // the host in its constructor.
    RecordingHost host;
    CChatMsgSIP chat{host};
    int32_t Send(int32_t kind = kChatKindText, const char* text = "hello") {
        // "agent" and "secret" are the login for a later challenge; the Authorization test looks
        // for that name. The last argument is an empty message, so no extra headers are added.
        return chat.Send(kind, "sip:bob@127.0.0.1:5070", "<sip:agent@127.0.0.1>", "<sip:bob@127.0.0.1>",
                         "agent", "secret", text, CMsgSIP());
    }
    // Counts first sends, resends and credentialed retries alike.
    int Sends() const { return static_cast<int>(host.sent.size()); }
};

TEST(ChatSend, RequestsAndBodies) {
    Sender s;
    const int32_t first = s.Send(kChatKindText, "<b>hi</b>");
    const int32_t second = s.Send(kChatKindTypingActive, "");
    const int32_t third = s.Send(kChatKindTypingIdle, "");
    // Text and typing messages share one row of ids, starting at 80 or above.
    EXPECT_GE(first, 80);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);
    ASSERT_EQ(s.Sends(), 3);
    const CMsgSIP m = Wire(s.host.sent[0]);
    EXPECT_EQ(Get(m, &CMsgSIP::GetMethod), "MESSAGE");
    // Text goes out as HTML even though the caller names no content type.
    EXPECT_EQ(Get(m, &CMsgSIP::GetContentType), "text/html");
    EXPECT_EQ(Get(m, &CMsgSIP::GetBody), "<b>hi</b>");
    EXPECT_FALSE(Get(m, &CMsgSIP::GetFromTag).empty());
    // The CSeq starts at 20 or above and grows by one per message across different chats, as the
    // next check shows.
    EXPECT_GE(std::stoi(Get(m, &CMsgSIP::GetCSeq)), 20);
    EXPECT_EQ(std::stoi(Get(s.host.sent[1], &CMsgSIP::GetCSeq)), std::stoi(Get(m, &CMsgSIP::GetCSeq)) + 1);
    EXPECT_EQ(Get(s.host.sent[1], &CMsgSIP::GetContentType), "application/im-iscomposing+xml");
    // Compared byte for byte, including the lone carriage return after the refresh line. A change
    // in quotes, blanks or line ends fails here.
    EXPECT_EQ(Get(s.host.sent[1], &CMsgSIP::GetBody),
              "<?xml version='1.0' encoding='UTF-8'?>\n"
              "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
              "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
              "    <state>active</state>\n"
              "    <contenttype>text/html</contenttype>\n"
              "    <refresh>10</refresh>\r"
              "</isComposing>");
    // The idle document has no refresh element, as there is no state to keep alive.
    EXPECT_EQ(Get(s.host.sent[2], &CMsgSIP::GetBody),
              "<?xml version='1.0' encoding='UTF-8'?>\n"
              "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
              "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
              "    <state>idle</state>\n"
              "    <contenttype>text/html</contenttype>\n"
              "</isComposing>");
    // A kind that is neither fails and sends nothing.
    EXPECT_EQ(s.Send(kChatKindUnknown, "x"), -1);
    EXPECT_EQ(s.chat.GetLastError(), CChatMsgSIP::kErrorResponse);
    EXPECT_EQ(s.Sends(), 3);
}

TEST(ChatSend, OutcomesEndEachMessageOnce) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, const char*>> answers;
        std::vector<int32_t> results;  // outcome results in order
    } rows[] = {
        {"200", {{200, "OK"}}, {kChatResultSuccess}},
        {"100 then 202", {{100, "Trying"}, {202, "Accepted"}}, {kChatResultTrying, kChatResultSuccess}},
        {"180 then 486", {{180, "Ringing"}, {486, "Busy Here"}}, {kChatResultTrying, kChatResultFailed}},
        {"200 twice", {{200, "OK"}, {200, "OK"}}, {kChatResultSuccess}},
        {"603 then 200", {{603, "Decline"}, {200, "OK"}}, {kChatResultFailed}},
        {"302 is not followed", {{302, "Moved"}}, {}},
    };
    for (const Row& r : rows) {
        // A new sender per row, so an ended message of one row cannot influence the next.
        Sender s;
        s.Send();
        const CMsgSIP request = s.host.sent[0];
        // Every answer is built from the first request, so the second one of a row meets a message
        // that may already have ended. This is how "200 twice" and "603 then 200" check that the
        // first final answer wins.
        for (const auto& [status, reason] : r.answers) s.chat.OnResponse(ResponseTo(request, status, reason));
        ASSERT_EQ(s.host.events.size(), r.results.size()) << r.what;
        for (std::size_t i = 0; i < r.results.size(); ++i) {
            // The result is searched together with the text kind 102 behind it, so the message id
            // in the same line is not mistaken for it.
            const std::string want = " " + std::to_string(r.results[i]) + " 102 ";
            EXPECT_NE(s.host.events[i].find(want), std::string::npos) << r.what << ": " << s.host.events[i];
        }
        // A row that ends in trying, or with no result as for the 302, is not finished and is left
        // out of the check below.
        const bool finished = !r.results.empty() && r.results.back() != kChatResultTrying;
        if (finished) {
            // Fifteen passes go beyond the twelve after which an unanswered message times out, so
            // both a resend and a late time-out would show.
            for (int pass = 0; pass < 15; ++pass) s.chat.OnTick();
            EXPECT_EQ(s.Sends(), 1) << r.what << ": a finished message is not resent";
            EXPECT_EQ(s.host.events.size(), r.results.size()) << r.what;
        }
    }
}

TEST(ChatSend, UnansweredTwelveSendsThenOneTimeout) {
    for (const bool trying : {false, true}) {
        Sender s;
        const int32_t id = s.Send();
        if (trying) s.chat.OnResponse(ResponseTo(s.host.sent[0], 100, "Trying"));
        int timeoutPass = 0;
        for (int pass = 1; pass <= 20; ++pass) {
            // The count before the tick makes sure that a new event is examined and not the trying
            // line from earlier.
            const std::size_t before = s.host.events.size();
            s.chat.OnTick();
            if (s.host.events.size() > before && s.host.events.back().find(" 103 ") != std::string::npos)
                timeoutPass = pass;
        }
        // The first send happens at once and passes 1 to 11 each send again, which makes twelve;
        // pass 12 gives up instead. A pass is two seconds and the first may follow the send
        // immediately, hence the range.
        EXPECT_EQ(timeoutPass, 12) << "22 to 24 s after the first send";
        EXPECT_EQ(s.Sends(), trying ? 1 : 12) << "a 100 ends the resending, not the wait";
        // No answer came to take a status from, so it is -1 with a reason of the service's own.
        // The same line is expected after a 100, which is not kept as the final status.
        EXPECT_EQ(s.host.events.back(), "result " + std::to_string(id) + " " +
                                            std::to_string(kChatResultTimeout) +
                                            " 102 -1 Fail to send chat msg (time out) [hello]");
        // With a 100 there is the trying line as well as the time-out.
        EXPECT_EQ(s.host.events.size(), trying ? 2u : 1u);
    }
}

TEST(ChatSend, OneCredentialedRetryPerChallengeThatIsNotStale) {
    struct Row {
        const char* what;
        std::vector<bool> challenges;  // stale flag of each challenge
        int requests;                  // MESSAGEs sent in all
        bool failed;
    } rows[] = {
        {"one challenge", {false}, 2, false},
        {"challenged twice", {false, false}, 2, true},
        {"then stale", {false, true}, 3, false},
        {"stale then challenged", {false, true, false}, 3, true},
    };
    // Trace of the last row: the first challenge brings request 2 with credentials, the stale one
    // brings request 3 with the new nonce, and the third, not stale, ends the message as failed.
    // Without the stale mark the second challenge already ends it, which keeps a wrong password
    // from looping.
    for (const Row& r : rows) {
        Sender s;
        s.Send();
        // Each challenge answers the latest request and brings its own nonce, n0, n1 and so on.
        for (std::size_t i = 0; i < r.challenges.size(); ++i)
            s.chat.OnResponse(ChallengeTo(s.host.sent.back(), "n" + std::to_string(i), r.challenges[i]));
        ASSERT_EQ(s.Sends(), r.requests) << r.what;
        const CMsgSIP& first = s.host.sent[0];
        const CMsgSIP& last = s.host.sent.back();
        // A retry keeps the Call-ID and raises the CSeq.
        EXPECT_EQ(Get(last, &CMsgSIP::GetCallId), Get(first, &CMsgSIP::GetCallId)) << r.what;
        EXPECT_GT(std::stoi(Get(last, &CMsgSIP::GetCSeq)), std::stoi(Get(first, &CMsgSIP::GetCSeq)))
            << r.what;
        std::string text;
        CMsgSIP copy = last;
        copy.BuildText(text);
        // The leading CRLF makes sure that the match is the start of a header line.
        EXPECT_NE(text.find("\r\nAuthorization: Digest username=\"agent\""), std::string::npos) << text;
        if (r.failed) {
            ASSERT_EQ(s.host.events.size(), 1u) << r.what;
            EXPECT_NE(s.host.events[0].find(" 101 102 401 Unauthorized"), std::string::npos)
                << s.host.events[0];
        } else {
            // A challenge that can still be answered is not reported to the host.
            EXPECT_TRUE(s.host.events.empty()) << r.what;
            // The answer to the credentialed request is matched under its own CSeq.
            s.chat.OnResponse(ResponseTo(last, 200, "OK"));
            ASSERT_EQ(s.host.events.size(), 1u) << r.what;
            EXPECT_NE(s.host.events[0].find(" 100 102 200 OK"), std::string::npos) << r.what;
        }
    }
}

TEST(ChatSend, ARetriedMessageRunsOneTimerFromItsCredentialedSend) {
    Sender s;
    s.Send();
    // One pass before the challenge, so the message has already used part of its first timer when
    // the retry starts.
    s.chat.OnTick();
    s.chat.OnResponse(ChallengeTo(s.host.sent.back(), "abc"));
    // Three by now: first send, one resend and the credentialed request.
    const int afterRetry = s.Sends();
    int timeoutPass = 0;
    for (int pass = 1; pass <= 20 && !timeoutPass; ++pass) {
        s.chat.OnTick();
        if (!s.host.events.empty()) timeoutPass = pass;
    }
    // The retry counts as its own first send, so eleven resends follow and pass 12 ends it. More
    // than eleven would mean that the old request is still being resent beside the new one; an
    // earlier end, that the pass before the challenge was counted.
    EXPECT_EQ(s.Sends() - afterRetry, 11) << "resent once per pass";
    EXPECT_EQ(timeoutPass, 12);
}

TEST(ChatSend, SweptAfterTwoSweepsAndLateAnswersIgnored) {
    Sender s;
    s.Send();
    s.chat.OnResponse(ChallengeTo(s.host.sent.back(), "abc"));
    s.chat.Sweep();
    // One entry and not two: the retry takes the place of the message it repeats.
    EXPECT_EQ(s.chat.SentCount(), 1u);
    s.chat.Sweep();
    EXPECT_EQ(s.chat.SentCount(), 0u);
    // The answer fits the last request in every header, but its entry has been swept and so
    // nothing is reported.
    s.chat.OnResponse(ResponseTo(s.host.sent.back(), 200, "OK"));
    EXPECT_TRUE(s.host.events.empty());
}

// ---- NOTIFYs to users and lines ----

struct Notifier {
    // Built before the pool, which takes it by reference.
    RecordingHost host;
    CNotifyPoolSIP pool{host};
    int32_t Send() {
        CSysStringList names, values;
        // The two lists run in step: the name at one position goes with the value at the same
        // position. They are set before each send.
        names.AddTail("Event");
        values.AddTail("check-sync");
        pool.SetCustomHeaders(names, values);
        // The From header already carries its tag; there is no body and no login in this call.
        return pool.Send("sip:bob@127.0.0.1:5070", "<sip:agent@127.0.0.1>;tag=a1", "<sip:bob@127.0.0.1>",
                         CMsgSIP());
    }
};

TEST(OutOfDialogNotify, EachNotifyEndsInExactlyOneOutcome) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, const char*>> answers;
        const char* outcome;  // with %d for the id; null: none yet
    } rows[] = {
        {"200", {{200, "OK"}}, "notify success %d"},
        {"100 then 200", {{100, "Trying"}, {200, "OK"}}, "notify success %d"},
        {"100 then 481", {{100, "Trying"}, {481, "No Such Call"}}, "notify failed %d 481 No Such Call"},
        {"200 twice", {{200, "OK"}, {200, "OK"}}, "notify success %d"},
        {"180 only", {{180, "Ringing"}}, nullptr},
    };
    // Unlike a chat message, a NOTIFY does not report a provisional answer: the rows with 100 have
    // one line, for the final answer, and 180 alone has none.
    for (const Row& r : rows) {
        Notifier n;
        const int32_t id = n.Send();
        for (const auto& [status, reason] : r.answers)
            n.pool.OnResponse(ResponseTo(n.host.sent[0], status, reason));
        if (!r.outcome) {
            EXPECT_TRUE(n.host.events.empty()) << r.what;
            // A row without outcome is still waiting, so the checks for an ended NOTIFY do not
            // apply.
            continue;
        }
        char want[96];
        // The pattern in the row gets the id of this run, as ids are not fixed by the test.
        std::snprintf(want, sizeof want, r.outcome, id);
        ASSERT_EQ(n.host.events.size(), 1u) << r.what;
        EXPECT_EQ(n.host.events[0], want) << r.what;
        // More passes than the twelve to the time-out, so an ended NOTIFY that was still on a
        // timer would be resent or reported as failed.
        for (int pass = 0; pass < 15; ++pass) n.pool.OnTick();
        EXPECT_EQ(n.host.events.size(), 1u) << r.what;
        EXPECT_EQ(n.host.sent.size(), 1u) << r.what;
    }
}

TEST(OutOfDialogNotify, CarriesTheCustomHeadersOnlyAndTimesOutAfterTwelveSends) {
    for (const bool trying : {false, true}) {
        Notifier n;
        const int32_t id = n.Send();
        ASSERT_EQ(n.host.sent.size(), 1u);
        CMsgSIP first = n.host.sent[0];
        std::string text;
        first.BuildText(text);
        // With CRLF on both sides the whole header line has to match, not just a part of one.
        EXPECT_NE(text.find("\r\nEvent: check-sync\r\n"), std::string::npos) << text;
        // There is no body, so a content type must not be announced.
        EXPECT_EQ(text.find("Content-Type"), std::string::npos) << text;
        EXPECT_EQ(Get(first, &CMsgSIP::GetMethod), "NOTIFY");
        if (trying) n.pool.OnResponse(ResponseTo(first, 100, "Trying"));
        int timeoutPass = 0;
        for (int pass = 1; pass <= 16; ++pass) {
            n.pool.OnTick();
            // Keeps the first pass with an event; the loop runs on to pass 16 to catch a second
            // one.
            if (!n.host.events.empty() && !timeoutPass) timeoutPass = pass;
        }
        EXPECT_EQ(timeoutPass, 12);
        // The first send plus the resends of passes 1 to 11, or just the first send if a 100 came.
        EXPECT_EQ(n.host.sent.size(), trying ? 1u : 12u);
        ASSERT_EQ(n.host.events.size(), 1u);
        // Silence is reported with status 408, where a chat message reports -1.
        EXPECT_EQ(n.host.events[0], "notify failed " + std::to_string(id) + " 408 Request Timeout");
        EXPECT_EQ(n.pool.Count(), 0u);
        // False tells the caller that no NOTIFY here is waiting for this answer.
        EXPECT_FALSE(n.pool.OnResponse(ResponseTo(first, 200, "OK"))) << "a late answer belongs to nobody";
    }
}

TEST(OutOfDialogNotify, IdsGrowByOne) {
    Notifier n;
    const int32_t a = n.Send();
    const int32_t b = n.Send();
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    // Answers are matched to their NOTIFY, so two with the same Call-ID could be confused.
    EXPECT_NE(Get(n.host.sent[0], &CMsgSIP::GetCallId), Get(n.host.sent[1], &CMsgSIP::GetCallId));
}

// ---- digits by SIP INFO ----

TEST(InfoDigits, SignalBodies) {
    struct Row {
        const char* body;
        int code;  // -1: none
    } rows[] = {
        {"Signal= 5\r\nDuration= 160\r\n", 5},
        {"signal=#", -1},
        {"signal=#\r\n", 11},
        {"SIGNAL=*\r\n", 10},
        {"Signal=a\r\nDuration=100", 12},
        {"Signal=D\r\n", 15},
        {"signal=16\r\n", 16},
        {"signal=17\r\n", -1},
        {"signal=\r\n", -1},
        {"signal=5\n", -1},
        {"Duration=160\r\n", -1},
        {"", -1},
        {"x\r\nsignal = 9 \r\n", 9},
    };
    // Digits 0 to 9 stand for themselves, * is 10, # is 11 and A to D are 12 to 15, in either
    // case. A plain number goes up to 16, while 17 is refused. The line has to end in CRLF: the
    // same signal with no line end, or with a bare line feed, gives nothing. It need not be the
    // first line, and blanks around name and value are ignored.
    for (const Row& r : rows) {
        int code = -1;
        const bool found = ParseInfoDigitSIP(r.body, code);
        // The code counts only when a digit was found; otherwise the row expects -1.
        EXPECT_EQ(found ? code : -1, r.code) << r.body;
    }
}

TEST(InfoDigits, OncePerTransactionForTwoSweeps) {
    RecordingHost host;
    CDetectDigitINFO digits(host);
    const std::string body = "Signal= 5\r\nDuration= 160\r\n";
    const std::string type = "Content-Type: application/dtmf-relay\r\n";
    const CMsgSIP info = Request("INFO", "c1", 3, type, body);
    // Two arrivals of one INFO must give one digit, or a lost answer would double the key press.
    digits.OnInfo(info, 4, true);
    digits.OnInfo(info, 4, true);
    // CSeq 4 in the same call is a new key press. The flag given with it is passed through to the
    // host, as "off" shows.
    digits.OnInfo(Request("INFO", "c1", 4, type, "Signal=#\r\n"), 4, false);
    EXPECT_EQ(host.events, (std::vector<std::string>{"digit 4 5 on", "digit 4 11 off"}));
    digits.Sweep();
    // After one sweep the transaction is still remembered and the copy is ignored. The copy does
    // not renew it either, since the next sweep empties the list.
    digits.OnInfo(info, 4, true);
    EXPECT_EQ(host.events.size(), 2u);
    digits.Sweep();
    EXPECT_EQ(digits.Count(), 0u);
}

// ---- presence ----

const std::string kPresence = "Event: presence\r\nExpires: 60\r\n";

// The target is carol, who appears in the reports as the To user.
CMsgSIP Subscribe(const std::string& callId, int cseq, const std::string& extra = kPresence) {
    return Request("SUBSCRIBE", callId, cseq, extra, "", "<sip:carol@127.0.0.1>");
}

int32_t SubscriptionOf(const std::string& event) {
    // The number after the first blank: "presence 18 1 Bob carol" gives 18, because stoi stops at
    // the next blank.
    return std::stoi(event.substr(event.find(' ') + 1));
}

TEST(PresenceReceive, ReportedForEveryArrivalAndAnsweredByTheHost) {
    RecordingHost host;
    CChatSubScrbSIP subs(host);
    subs.OnSubscribe(Subscribe("p1", 1));
    subs.OnSubscribe(Subscribe("p1", 1));
    ASSERT_EQ(host.events.size(), 2u);
    // Unlike a chat message, a repeated SUBSCRIBE is reported again, with the same id, so the host
    // can answer each arrival.
    EXPECT_EQ(host.events[0], host.events[1]);
    const int32_t id = SubscriptionOf(host.events[0]);
    EXPECT_EQ(host.events[0], "presence " + std::to_string(id) + " 1 Bob carol");
    ASSERT_TRUE(subs.Respond(id, 200, "OK"));
    subs.OnSubscribe(Subscribe("p1", 1));
    ASSERT_TRUE(subs.Respond(id, 200, "OK"));
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].GetStatusCode(), 200);
    EXPECT_EQ(Get(host.sent[0], &CMsgSIP::GetCSeq), "1 SUBSCRIBE");
    // The answer repeats the Expires of the request; the host gave none.
    EXPECT_EQ(host.sent[0].GetExpires(), 60);
    EXPECT_FALSE(Get(Wire(host.sent[0]), &CMsgSIP::GetToTag).empty());
    EXPECT_EQ(Get(Wire(host.sent[0]), &CMsgSIP::GetToTag), Get(Wire(host.sent[1]), &CMsgSIP::GetToTag))
        << "a retransmitted first SUBSCRIBE keeps its dialog's tag";
    EXPECT_FALSE(subs.Respond(id + 1000, 200, "OK"));
    EXPECT_EQ(subs.GetLastError(), CChatSubScrbSIP::kErrorUnknownSubscription);

    host.peerType = -1;
    subs.OnSubscribe(Subscribe("p2", 1));
    // Two copies and the one after the first answer make three; p2 adds nothing.
    EXPECT_EQ(host.events.size(), 3u) << "nobody we serve: dropped";
}

TEST(PresenceReceive, CredentialsAreChallengedThenRefused) {
    RecordingHost host;
    CChatSubScrbSIP subs(host);
    auto credentials = [](const std::string& user, const std::string& nonce, const std::string& response) {
        return kPresence + "Authorization: Digest username=\"" + user + "\", realm=\"127.0.0.1\", nonce=\"" +
               nonce + "\", uri=\"sip:carol@127.0.0.1\", response=\"" + response + "\"\r\n";
    };
    // This nonce was never issued by the service, so the response is not judged: the phone gets a
    // 401 with a fresh nonce instead of a refusal.
    subs.OnSubscribe(Subscribe("a1", 1, credentials("bob", "forged", std::string(32, '0'))));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].GetStatusCode(), 401);
    std::string text;
    CMsgSIP challenge = host.sent[0];
    challenge.BuildText(text);
    const std::size_t at = text.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The nonce starts 7 characters after the match. With the match at 100 and the closing quote
    // at 109, 109 - 100 - 7 leaves the two characters from 107 on.
    const std::string nonce = text.substr(at + 7, text.find('"', at + 7) - at - 7);

    subs.OnSubscribe(Subscribe("a1", 2, credentials("bob", nonce, std::string(32, '0'))));
    ASSERT_EQ(host.sent.size(), 2u);
    // The nonce is now known and the response is wrong, so another challenge would not help and a
    // 403 ends it.
    EXPECT_EQ(host.sent[1].GetStatusCode(), 403);
    EXPECT_EQ(Get(host.sent[1], &CMsgSIP::GetReasonPhrase), "Does not match");
    subs.OnSubscribe(Subscribe("a1", 3, credentials("", nonce, std::string(32, '0'))));
    EXPECT_EQ(Get(host.sent[2], &CMsgSIP::GetReasonPhrase), "Forbidden (Bad auth)");
    // Right over the empty login and password: passes, answers nothing, raises nothing.
    const CSysStringA good =
        VerifyDigestSIP("", "", "SUBSCRIBE", "sip:carol@127.0.0.1", "127.0.0.1", nonce.c_str());
    subs.OnSubscribe(Subscribe("a1", 4, credentials("", nonce, good.GetText())));
    EXPECT_EQ(host.sent.size(), 3u);
    // Three lines for four requests: the unknown nonce was challenged without a credential check.
    // No presence line appears, so a SUBSCRIBE with credentials is not offered to the host even
    // when they match.
    EXPECT_EQ(host.events, (std::vector<std::string>{"auth failed", "auth failed", "auth passed"}));
}

TEST(PresenceRelay, AnswersNotifiesAndTheirAnswersPassThrough) {
    RecordingHost host;
    CChatSubScrbSIP subs(host);
    subs.OnSubscribe(Subscribe("in1", 1));
    const int32_t id = SubscriptionOf(host.events[0]);
    // Given the id of a received subscription, the call links the new SUBSCRIBE to it and returns
    // the same id. With -1 it starts one of the host's own.
    ASSERT_EQ(subs.StartSubscribe(id, "sip:dave@127.0.0.1:5080", "<sip:carol@127.0.0.1>",
                                  "<sip:dave@127.0.0.1>", CMsgSIP()),
              id);
    ASSERT_EQ(host.sent.size(), 1u);
    const CMsgSIP out = host.sent[0];
    EXPECT_EQ(Get(out, &CMsgSIP::GetMethod), "SUBSCRIBE");
    EXPECT_EQ(Get(out, &CMsgSIP::GetEvent), "presence");
    EXPECT_EQ(out.GetExpires(), 60) << "the subscriber's own Expires";
    // The two sides are separate dialogs; the service translates between their Call-IDs, tags and
    // CSeq numbers.
    EXPECT_NE(Get(out, &CMsgSIP::GetCallId), "in1");
    // Eight passes exceed the six after which an unanswered subscription of the host fails, so
    // neither resending nor a time-out applies to a relayed one.
    for (int pass = 0; pass < 8; ++pass) subs.OnTick();
    EXPECT_EQ(host.sent.size(), 1u) << "a relayed SUBSCRIBE is resent by its subscriber";

    // An answer from the target is turned into an answer to the waiting subscriber, with the
    // subscriber's Call-ID.
    subs.OnSubscribeResponse(ResponseTo(out, 200, "OK", "Expires: 60\r\n"));
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1].GetStatusCode(), 200);
    EXPECT_EQ(Get(host.sent[1], &CMsgSIP::GetCallId), "in1");
    EXPECT_EQ(host.sent[1].GetExpires(), 60);
    // This tag now names the server's end of the subscriber's dialog, so the NOTIFY relayed later
    // has to use it in From.
    const std::string localTag = Get(Wire(host.sent[1]), &CMsgSIP::GetToTag);
    EXPECT_FALSE(localTag.empty());

    const std::string pidf = "<presence entity='sip:dave@127.0.0.1'/>";
    // Written as the target would send it: To is the From of the outgoing SUBSCRIBE with its tag,
    // and the tag "peer" is the one ResponseTo gave the target.
    const CMsgSIP notify = Parse(
        "NOTIFY sip:carol@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bKn1\r\n"
        "From: <sip:dave@127.0.0.1>;tag=peer\r\nTo: " +
        Get(out, &CMsgSIP::GetFrom) + "\r\nCall-ID: " + Get(out, &CMsgSIP::GetCallId) +
        "\r\nCSeq: 77 NOTIFY\r\nEvent: presence\r\nSubscription-State: active;expires=60\r\n"
        "Content-Type: application/pidf+xml\r\nContent-Length: " +
        std::to_string(pidf.size()) + "\r\n\r\n" + pidf);
    subs.OnNotify(notify);
    ASSERT_EQ(host.sent.size(), 3u);
    const CMsgSIP relayed = Wire(host.sent[2]);
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetMethod), "NOTIFY");
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetCallId), "in1");
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetFromTag), localTag);
    // Body, content type, state and event pass unchanged; just the dialog headers are replaced.
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetBody), pidf);
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetContentType), "application/pidf+xml");
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetSubscriptionState), "active;expires=60");
    EXPECT_EQ(Get(relayed, &CMsgSIP::GetEvent), "presence");

    // The subscriber's answer travels the other way and becomes the answer to the target's NOTIFY
    // 77, in the target's dialog.
    EXPECT_TRUE(subs.OnNotifyResponse(ResponseTo(relayed, 200, "OK")));
    ASSERT_EQ(host.sent.size(), 4u);
    EXPECT_EQ(host.sent[3].GetStatusCode(), 200);
    EXPECT_EQ(Get(host.sent[3], &CMsgSIP::GetCSeq), "77 NOTIFY");
    EXPECT_EQ(Get(host.sent[3], &CMsgSIP::GetCallId), Get(out, &CMsgSIP::GetCallId));
    EXPECT_EQ(host.events.size(), 1u) << "a relayed subscription raises no outcome";
    // This answer carries the Call-ID of the target's side, while answers to relayed NOTIFYs are
    // looked up by that of the subscriber.
    EXPECT_FALSE(subs.OnNotifyResponse(ResponseTo(notify, 200, "OK"))) << "the target's Call-ID is not ours";
}

TEST(PresenceOwn, OutcomesOfTheHostsSubscriptions) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, const char*>> answers;
        int passes;
        int sends;
        const char* outcome;  // %d for the id
    } rows[] = {
        {"never answered", {}, 8, 6, "subscribe failed %d 408 Request Timeout"},
        {"200, retransmitted", {{200, "OK"}, {200, "OK"}}, 8, 1, "subscribe accepted %d"},
        {"100 then silence", {{100, "Trying"}}, 8, 1, "subscribe failed %d 408 Request Timeout"},
        {"404", {{404, "Not Found"}}, 8, 1, "subscribe failed %d 404 Not Found"},
    };
    // Six sends for the silent row are the first one and the resends of passes 1 to 5; pass 6
    // reports the 408. Any answer stops the resending, but after a 100 the wait goes on and still
    // ends in 408.
    for (const Row& r : rows) {
        RecordingHost host;
        CChatSubScrbSIP subs(host);
        const int32_t id = subs.StartSubscribe(-1, "sip:dave@127.0.0.1:5080", "<sip:agent@127.0.0.1>",
                                               "<sip:dave@127.0.0.1>", CMsgSIP());
        ASSERT_GE(id, 18) << r.what;
        // Without a subscriber to copy from, the host's own subscription asks for an hour.
        EXPECT_EQ(host.sent[0].GetExpires(), 3600) << r.what;
        for (const auto& [status, reason] : r.answers)
            subs.OnSubscribeResponse(ResponseTo(host.sent[0], status, reason));
        int outcomePass = 0;
        for (int pass = 1; pass <= r.passes; ++pass) {
            subs.OnTick();
            // Keeps the pass of the first event; the count below makes sure there was no second.
            if (!host.events.empty() && !outcomePass) outcomePass = pass;
        }
        EXPECT_EQ(static_cast<int>(host.sent.size()), r.sends) << r.what;
        char want[96];
        std::snprintf(want, sizeof want, r.outcome, id);
        ASSERT_EQ(host.events.size(), 1u) << r.what;
        EXPECT_EQ(host.events[0], want) << r.what;
        // The exact pass is checked just for the silent row, as the others have their event from
        // an answer or from a wait that a 100 has touched.
        if (r.answers.empty()) {
            EXPECT_EQ(outcomePass, 6) << r.what;
        }
        subs.Sweep();
        EXPECT_EQ(subs.Count(), 0u) << r.what << ": ended, gone at the next sweep";
    }
}

TEST(PresenceSweep, LifetimeFollowsExpiresUpToTheLimit) {
    struct Row {
        const char* expires;
        int sweeps;  // the sweep that removes it
    } rows[] = {{"Expires: 60\r\n", 4}, {"", 121}, {"Expires: 4000000000\r\n", 122}, {"Expires: 0\r\n", 2}};
    // A longer Expires keeps the subscription for more sweeps: 0 goes at the second and 60 at the
    // fourth. The huge value does not fit a signed 32-bit number and must be cut to the limit,
    // which removes it at sweep 122, instead of turning negative or living on.
    for (const Row& r : rows) {
        RecordingHost host;
        CChatSubScrbSIP subs(host);
        subs.OnSubscribe(Subscribe("l1", 1, std::string("Event: presence\r\n") + r.expires));
        ASSERT_EQ(subs.Count(), 1u) << r.expires;
        int removed = 0;
        // Ends well past the longest expected lifetime. An entry that never goes leaves removed at
        // 0 and fails the comparison.
        for (int sweep = 1; sweep <= 200 && !removed; ++sweep) {
            subs.Sweep();
            if (subs.Count() == 0) removed = sweep;
        }
        EXPECT_EQ(removed, r.sweeps) << r.expires;
    }
}

// ---- the server object's operations ----

TEST(OutOfDialogServer, OperationsOnUnknownIdsUsersAndLinesFailWithTheirCodes) {
    ServerCore core;
    ASSERT_TRUE(core.Start());
    struct Row {
        const char* what;
        // True when the operation refused. The wrapper is needed because some operations signal
        // failure with false and others with -1.
        std::function<bool(CMainServerSIP&)> fails;
        int32_t code;
    } rows[] = {
        {"accept", [](CMainServerSIP& s) { return !s.AcceptChatMessage(12345); }, 248},
        {"reject", [](CMainServerSIP& s) { return !s.RejectChatMessage(12345, 486, "Busy Here"); }, 248},
        {"respond", [](CMainServerSIP& s) { return !s.RespondSubscribe(12345, 200, "OK"); }, 249},
        {"relay to a user", [](CMainServerSIP& s) { return !s.SubscribePresenceUserById(12345, "a", "b"); },
         249},
        {"relay through a line",
         [](CMainServerSIP& s) { return !s.SubscribePresenceLineById(12345, 1, "b"); }, 249},
        {"subscribe a user", [](CMainServerSIP& s) { return s.SubscribePresenceUser("a", "nobody") == -1; },
         224},
        {"subscribe a line", [](CMainServerSIP& s) { return s.SubscribePresenceLine(99, "b") == -1; }, 226},
        {"message a user",
         [](CMainServerSIP& s) { return s.SendChatMessageUser("a", "nobody", 102, "x") == -1; }, 224},
        {"message a line",
         [](CMainServerSIP& s) { return s.SendChatMessageLine(99, "a", "b", 102, "x") == -1; }, 226},
        {"notify a user", [](CMainServerSIP& s) { return s.SendNotifyUser("nobody", "", "") == -1; }, 224},
        {"notify a line", [](CMainServerSIP& s) { return s.SendNotifyLine(99, "", "") == -1; }, 226},
    };
    for (const Row& r : rows) {
        bool failed = false;
        int32_t code = 0;
        ASSERT_TRUE(core.OnServer([&](CMainServerSIP& s) {
            // Cleared first, so a code left by the row before cannot make this one pass. Reset,
            // operation and reading share one OnServer call.
            s.SetLastErrorCode(0);
            failed = r.fails(s);
            code = s.GetLastErrorCode();
        }));
        EXPECT_TRUE(failed) << r.what;
        EXPECT_EQ(code, r.code) << r.what;
    }
}

}  // namespace
}  // namespace sipcoretest
