/*
 * Drives the core's SIP server through a loopback UDP socket and checks both what comes back on
 * the wire and which callbacks are logged. SetUp starts the core, opens a port, installs the
 * account hook and then connects the peer, and the helpers build on that. Request builders return
 * text for the test to send, Expect reads the answers in arrival order, and lambdas run through
 * OnOwner or OnServer act on the core itself. Helpers check with EXPECT, so a failed step is
 * recorded and the test goes on, with an id of -1 or an empty string.
 */
#pragma once
// Calls over real sockets against the core's own server object: a plain UDP socket plays
// the phone, the caller of an incoming call (CallTest) or the called side of a dial
// (DialTest), and the test reads and answers what the core sends.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "sip/core/digest_auth.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {

// OfferWith edits this text by searching for its c= line and its a=sendrecv, so both must stay.
// Answered counts on payloads 0 and 101 being offered.
inline const std::string kOffer =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

inline std::string OfferWith(const std::string& direction, const std::string& address = "127.0.0.1") {
    std::string offer = kOffer;
    // Ten is the length of "a=sendrecv"; with "sendonly" the last line becomes a=sendonly.
    offer.replace(offer.find("a=sendrecv"), 10, "a=" + direction);
    const std::string c = "c=IN IP4 127.0.0.1";
    // Searching from "c=" skips the o= line, which holds the same address and keeps it.
    offer.replace(offer.find(c), c.size(), "c=IN IP4 " + address);
    return offer;
}

// The value of a header's tag parameter.
inline std::string TagOf(const std::string& header) {
    const std::size_t at = header.find(";tag=");
    if (at == std::string::npos) return "";
    // The tag ends at the next parameter, at a closing bracket or with the header:
    // "<sip:a@h>;tag=x1;p=2" gives "x1".
    const std::size_t end = header.find_first_of(";>", at + 5);
    return header.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

class CallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core_.Start());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(core_.OnServer([](CMainServerSIP& s) {
            s.HoldTimer(true);
            s.SetIncomingAccountHook([](const CMsgSIP& invite, CCallAccountSIP& account) {
                CSysStringA user;
                invite.GetRequestUriUser(user);
                if (user.Equals("nobody")) return false;
                account.kind = CCallAccountSIP::kLine;
                account.lineId = 7;
                if (user.Equals("locked")) {
                    account.login.AssignText("phone");
                    account.password.AssignText("secret");
                }
                return true;
            });
        }));
        ASSERT_TRUE(peer_.Connect(kTransportUDP, port_));
    }
    void TearDown() override {
        // The log is printed only for a failed test, to show how far the call came.
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }

    std::string Invite(const std::string& callId, const std::string& extra = "",
                       const std::string& body = kOffer, const std::string& user = "agent", int cseq = 1) {
        std::string text = RequestText("INVITE", callId, cseq, "UDP",
                                       "Contact: <sip:phone@127.0.0.1:" + std::to_string(peer_.LocalPort()) +
                                           ">\r\nContent-Type: application/sdp\r\n" + extra,
                                       "<sip:" + user + "@127.0.0.1>", body);
        // RequestText must have put "sip:agent@" in the text, as replace throws when find gives
        // npos. For the default user the text stays as it was.
        text.replace(text.find("sip:agent@"), 10, "sip:" + user + "@");
        return text;
    }
    // An in-dialog request from the caller, with our tag on its To.
    std::string InDialog(const std::string& method, const std::string& callId, int cseq,
                         const std::string& toTag, const std::string& extra = "",
                         const std::string& body = "") {
        return RequestText(method, callId, cseq, "UDP", extra, "<sip:agent@127.0.0.1>;tag=" + toTag, body);
    }
    // Reads until a message whose first line starts with `start`; empty when none in `ms`.
    std::string Expect(const std::string& start, int ms = 3000) {
        // Each Receive gets the full `ms`, so skipped messages lengthen the total wait. A skipped
        // message goes to seen_ and is not looked at by a later Expect: ask for the 180 before the
        // 200, or the 180 is lost to it.
        for (;;) {
            std::string msg = peer_.Receive(ms);
            if (msg.empty() || msg.rfind(start, 0) == 0) return msg;
            seen_.push_back(msg);
        }
    }
    // Waits for one logged offer, then takes the id from the newest. With several calls in a test,
    // first wait for the right count with Logged.
    int32_t OfferedCall() {
        EXPECT_TRUE(core_.log.WaitFor([](const auto& r) {
            for (const auto& x : r)
                if (x.name == "OnIncomingCallLine") return true;
            return false;
        }));
        const auto offered = core_.log.Named("OnIncomingCallLine");
        return offered.empty() ? -1 : static_cast<int32_t>(offered.back().args[0].number);
    }
    // The lambda writes to a local by reference, so the result counts on OnOwner having run it
    // before returning. Answered relies on the default `codecs` to get payload 0 in the answer.
    bool Accept(int32_t call, const char* codecs = "3") {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AcceptCall(call, codecs, 0, ""); });
        return ok;
    }
    bool Close(int32_t call) {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.CloseCall(call); });
        return ok;
    }
    int32_t LastError() {
        int32_t code = 0;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { code = c.GetLastErrorCode(); });
        return code;
    }
    void Advance(uint64_t ms) {
        core_.OnServer([&](CMainServerSIP& s) { s.AdvanceClock(ms); });
    }
    // Waits for at least `count` entries since the log began, so a repeated callback needs a
    // higher count: the second hold is count 2, not 1.
    bool Logged(const std::string& name, std::size_t count = 1) {
        return core_.log.WaitFor([&](const auto& r) {
            std::size_t n = 0;
            for (const auto& x : r) n += x.name == name;
            return n >= count;
        });
    }
    uint32_t CallIdCount() {
        uint32_t n = 0;
        core_.OnServer([&](CMainServerSIP& s) { n = s.Calls().CallIdCount(); });
        return n;
    }
    // INVITE, 100, offered, accept: 180 and 200; gives our tag.
    std::string Answered(const std::string& callId, int32_t& call) {
        EXPECT_TRUE(peer_.Send(Invite(callId)));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
        call = OfferedCall();
        EXPECT_TRUE(Accept(call)) << "error " << LastError();
        // Read in sending order, because waiting for the 200 first would pass over the 180.
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 180")), 180);
        const std::string ok = Expect("SIP/2.0 200");
        EXPECT_EQ(StatusOf(ok), 200);
        EXPECT_NE(ok.find("m=audio "), std::string::npos) << ok;
        EXPECT_NE(ok.find("RTP/AVP 0 101"), std::string::npos) << "PCMU and the offer's telephone-event\n"
                                                               << ok;
        // The tag the core put on To names its side of the dialog; InDialog needs it for the ACK
        // and later requests.
        return TagOf(HeaderOf(ok, "To"));
    }
    // An incoming call answered and acknowledged: its id.
    int32_t ConnectedIncoming(const std::string& callId) {
        int32_t call = -1;
        const std::string tag = Answered(callId, call);
        // The ACK of an INVITE carries the INVITE's CSeq number, here the default 1 of Invite.
        EXPECT_TRUE(peer_.Send(InDialog("ACK", callId, 1, tag)));
        EXPECT_TRUE(Logged("OnIncomingCallConnected"));
        return call;
    }

    // The nonce and realm of a 401 to an INVITE of the "locked" line.
    struct Challenge {
        std::string nonce, realm;
    };
    Challenge Challenged(const std::string& callId) {
        Challenge c;
        EXPECT_TRUE(peer_.Send(Invite(callId, "", kOffer, "locked")));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
        const std::string answer = Expect("SIP/2.0 401");
        EXPECT_EQ(StatusOf(answer), 401);
        const std::string www = HeaderOf(answer, "WWW-Authenticate");
        const std::size_t at = www.find("nonce=\"");
        const std::size_t r = www.find("realm=\"");
        // Seven is the length of nonce=" with its quote. If that text starts at 20 and the closing
        // quote is at 31, the value is the 31 - 20 - 7 = 4 characters from 27. A missing field
        // stays empty.
        if (at != std::string::npos) c.nonce = www.substr(at + 7, www.find('"', at + 7) - at - 7);
        if (r != std::string::npos) c.realm = www.substr(r + 7, www.find('"', r + 7) - r - 7);
        return c;
    }
    // The line's password "secret" for its login "phone", answering challenge `c`.
    static std::string GoodResponse(const Challenge& c) {
        // The method and URI are part of the digest, so they must match the request line and the
        // uri field that AuthorizedInvite sends.
        return std::string(VerifyDigestSIP("phone", "secret", "INVITE", "sip:locked@127.0.0.1",
                                           c.realm.c_str(), c.nonce.c_str())
                               .GetText());
    }
    // The INVITE of the "locked" line again, with the digest answer `response` for `user`.
    std::string AuthorizedInvite(const std::string& callId, const Challenge& c, const std::string& user,
                                 const std::string& response, int cseq = 1) {
        // `user` and `response` are separate, so a test can pair a wrong name with a good digest
        // or the reverse. Realm and nonce go back exactly as received.
        return Invite(callId,
                      "Authorization: Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" +
                          c.nonce + "\", uri=\"sip:locked@127.0.0.1\", response=\"" + response + "\"\r\n",
                      kOffer, "locked", cseq);
    }

    // Declared before the peer, so the peer's socket is destroyed first and the core after it.
    ServerCore core_;
    SipPeer peer_;
    int port_ = -1;
    // Messages Expect passed over, in arrival order, for tests that check what else came.
    std::vector<std::string> seen_;
};

// The response a phone gives to one of our requests: its Via, From, Call-ID and CSeq,
// To with the phone's tag, and what `extra` adds.
inline std::string ResponseTo(const std::string& request, int status, const std::string& reason,
                              const std::string& extra = "", const std::string& body = "") {
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    text += "Via: " + HeaderOf(request, "Via") + "\r\n";
    text += "From: " + HeaderOf(request, "From") + "\r\n";
    std::string to = HeaderOf(request, "To");
    // A request inside a dialog already has the To tag, and a 100 needs none. Otherwise the tag is
    // fixed, so a 180 and a 200 to one INVITE belong to the same dialog.
    if (to.find(";tag=") == std::string::npos && status != 100) to += ";tag=callee";
    text += "To: " + to + "\r\nCall-ID: " + HeaderOf(request, "Call-ID") +
            "\r\nCSeq: " + HeaderOf(request, "CSeq") + "\r\n" + extra;
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    // The length counts the body's bytes only. `extra` comes before it, so each of its header
    // lines must end with CRLF.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

inline std::string BranchOf(const std::string& msg) {
    const std::string via = HeaderOf(msg, "Via");
    const std::size_t at = via.find("branch=");
    // With no semicolon after the branch the count becomes huge and substr stops at the end of the
    // header.
    return at == std::string::npos ? "" : via.substr(at + 7, via.find(';', at) - at - 7);
}

// Turns the roles round: the core dials and the peer's socket answers. SetUp is inherited, so the
// peer is already bound and its port can serve as the dial target and in Contact.
class DialTest : public CallTest {
  protected:
    int32_t Dial(int32_t timing = 0, const char* pipe = "") {
        int32_t id = -1;
        const int target = peer_.LocalPort();
        core_.OnServer([&](CMainServerSIP& s) { id = DialPeerSIP(s, target, "phone", timing, pipe); });
        return id;
    }
    std::string Contact() {
        return "Contact: <sip:phone@127.0.0.1:" + std::to_string(peer_.LocalPort()) + ">\r\n";
    }
    // Dial, answer 200 with SDP, take the ACK: the INVITE.
    std::string Connected(int32_t& call) {
        call = Dial();
        EXPECT_NE(call, -1);
        const std::string invite = Expect("INVITE ");
        EXPECT_FALSE(invite.empty());
        // Contact names the peer's own port, since the ACK of a 2xx and later requests of the
        // dialog go to that address.
        EXPECT_TRUE(peer_.Send(ResponseTo(invite, 200, "OK", Contact() + "User-Agent: Phone/2\r\n", kOffer)));
        const std::string ack = Expect("ACK ");
        EXPECT_FALSE(ack.empty());
        EXPECT_NE(BranchOf(ack), BranchOf(invite)) << "the ACK of a 2xx has a branch of its own";
        EXPECT_TRUE(Logged("OnOutgoingCallConnected"));
        // The INVITE is returned for its Call-ID and From tag, which a test needs to send requests
        // of its own in this dialog.
        return invite;
    }
};

}  // namespace sipcoretest
