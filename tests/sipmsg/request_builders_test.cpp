/*
 * Feeds literal SIP text to the message parser, hands the parsed request to a response builder,
 * and checks the printed answer by searching it or parsing it again. The REGISTER tests share that
 * path: parse, set the peer, build, print. The NOTIFY and address tests start from plain strings
 * and records and inspect the message and the filled address fields. The tests build their
 * messages while the fixture's text arena scope is alive.
 */
#include "sip/message/request_builders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sip/message/text_arena.h"

namespace {

// Gives the record the same address twice, as the binary form from inet_pton and as text. The port
// goes in as a plain number: 5062 here comes back as rport=5062 in the answer. Transport 1 is the
// value that makes a request URI carry transport=tcp.
CAddrSIP Peer(const char* addr, int port, int transport) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    return CAddrSIP(CSocketPeerHandle(new CSocketPeerRecord(a.s_addr, addr, port, transport, nullptr), 1));
}

// The two bindings differ on purpose: the first has its own expires=7200, the second has none. The
// Via ends in a bare rport, which the answer fills from the peer. One test below finds and
// replaces the first Contact by its exact text, so a change here must be made there too.
const char kRegister[] =
    "REGISTER sip:example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKreg;rport\r\n"
    "From: <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:alice@example.com>\r\n"
    "Call-ID: reg-1\r\n"
    "CSeq: 3 REGISTER\r\n"
    "Contact: <sip:alice@10.0.0.2:5062>;expires=7200\r\n"
    "Contact: <sip:alice@198.51.100.4:5070;transport=tcp>\r\n"
    "Content-Length: 0\r\n\r\n";

class Builders : public ::testing::Test {
  protected:
    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
    // failed build the test therefore goes on, with whatever text was written.
    std::string Text(CMsgSIP& msg) {
        CSysStringA text;
        EXPECT_TRUE(msg.BuildText(text));
        return text.GetText();
    }
    // As a fixture member it is created before the test body runs and outlives the messages
    // declared there.
    CTextArenaScopeSIP arena_;
};

TEST_F(Builders, RegisterAnswers) {
    CMsgSIP request;
    ASSERT_TRUE(request.ParseText(kRegister));
    request.SetPeer(Peer("10.0.0.2", 5062, 0));
    struct Case {
        int status;
        // -1 means that no expiry is granted: the 200 then repeats the binding's own 7200 and has
        // no Expires header. 3600 overrides both bindings and adds the header, and 0 leaves no
        // Contact at all. The search is case-sensitive, so "Expires:" does not match the expires=
        // parameter.
        int expires;
        bool toTag;
        // A row has to fill each slot of both arrays. A shorter row would leave null pointers,
        // which the loops below would pass to std::string::find.
        const char* contains[3];
        const char* absent[2];
    } cases[] = {
        {100, -1, false, {"SIP/2.0 100 Trying", "received=10.0.0.2", "rport=5062"}, {";tag=srv", "Expires:"}},
        {401,
         -1,
         true,
         {"SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest", "CSeq: 3 REGISTER"},
         {"Expires:", "alice@10.0.0.2"}},
        {200,
         -1,
         true,
         {"<sip:alice@10.0.0.2:5062>;expires=7200", "From: <sip:alice@example.com>;tag=a1", "Call-ID: reg-1"},
         {"Expires:", "192.0.2.1"}},
        {200,
         3600,
         true,
         {"Expires: 3600", "<sip:alice@10.0.0.2:5062>;expires=3600",
          "<sip:alice@198.51.100.4:5070;transport=tcp>;expires=3600"},
         {"expires=7200", "192.0.2.1"}},
        {200, 0, true, {"Expires: 0", "SIP/2.0 200 OK", "Call-ID: reg-1"}, {"Contact:", "expires=7200"}},
    };
    for (const Case& c : cases) {
        CMsgSIP response;
        const char* reason = c.status == 100 ? "Trying" : c.status == 401 ? "Unauthorized" : "OK";
        ASSERT_TRUE(BuildRegisterResponseSIP(
            request, c.status, reason, c.status == 401 ? "Digest realm=\"example.com\", nonce=\"n\"" : "",
            "srv", c.expires, response));
        response.SetContactUser("server", "");
        response.BuildContact("192.0.2.1", 5060, "");
        const std::string t = Text(response);
        for (const char* s : c.contains)
            EXPECT_NE(t.find(s), std::string::npos) << c.status << " " << c.expires << " wants " << s << "\n"
                                                    << t;
        for (const char* s : c.absent)
            EXPECT_EQ(t.find(s), std::string::npos) << c.status << " " << c.expires << " has " << s << "\n"
                                                    << t;
        // Comparing the search result with toTag checks both directions: the 100 must leave the To
        // header without a tag, while the 401 and 200 must add the given one.
        EXPECT_EQ(t.find("To: <sip:alice@example.com>;tag=srv") != std::string::npos, c.toTag) << t;
    }
}

TEST_F(Builders, RegisterAnswersListOnlyTheBindingsThatStay) {
    // A REGISTER may refresh some bindings and remove others in one go: the removed ones
    // (expires=0 of their own, or Expires: 0 for a binding without one) are gone from the
    // 200, the rest carry the granted expiry.
    struct Case {
        const char* contacts;
        // Pasted as a whole line just before Content-Length, so it needs its own line end; empty
        // leaves the header out. In the third row it removes a, which has no expiry of its own,
        // while b keeps its place because its own expires=60 wins over the header.
        const char* expiresHeader;
        std::vector<std::string> listed;
    } cases[] = {
        {"<sip:a@10.0.0.2>;expires=3600, <sip:b@10.0.0.2>;expires=0", "", {"<sip:a@10.0.0.2>;expires=600"}},
        {"<sip:a@10.0.0.2>;EXPIRES=0, <sip:b@10.0.0.2>", "", {"<sip:b@10.0.0.2>;expires=600"}},
        {"<sip:a@10.0.0.2>, <sip:b@10.0.0.2>;expires=60", "Expires: 0\r\n", {"<sip:b@10.0.0.2>;expires=600"}},
        // An expires inside the URI, or a longer parameter name, is not the binding's expiry.
        {"<sip:a@10.0.0.2;expires=0>;x-expires=0",
         "",
         {"<sip:a@10.0.0.2;expires=0>;x-expires=0;expires=600"}},
        {"<sip:a@10.0.0.2>;expires=0", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contacts);
        const std::string text = std::string("REGISTER sip:example.com SIP/2.0\r\n") +
                                 "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKr1\r\n"
                                 "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:alice@example.com>\r\n"
                                 "Call-ID: reg-2\r\nCSeq: 4 REGISTER\r\nMax-Forwards: 70\r\nContact: " +
                                 c.contacts + "\r\n" + c.expiresHeader + "Content-Length: 0\r\n\r\n";
        CMsgSIP request;
        ASSERT_TRUE(request.ParseText(text.c_str()));
        request.SetPeer(Peer("10.0.0.2", 5062, 0));
        CMsgSIP response;
        // The granted 600 replaces whatever a remaining binding asked for, be it longer (3600) or
        // shorter (60).
        ASSERT_TRUE(BuildRegisterResponseSIP(request, 200, "OK", "", "srv", 600, response));
        CMsgSIP back;
        // Parsing the answer again lets the test compare the complete list, so an extra, missing
        // or reordered binding fails too.
        ASSERT_TRUE(back.ParseText(Text(response).c_str())) << Text(response);
        CSysStringList contacts;
        back.GetReceivedContacts(contacts);
        std::vector<std::string> listed;
        // An empty list has a null head, so the loop is skipped and the result equals the empty
        // list expected in the last row.
        for (const CSysStringListNode* n = contacts.GetHead(); n; n = n->next)
            listed.push_back(n->text.GetText());
        EXPECT_EQ(listed, c.listed) << Text(response);
    }
}

TEST_F(Builders, RegisterBindingsKeepOnlyPlainParameters) {
    // Each binding goes back inside one Contact list: a URI, display name or parameter
    // holding spaces, quotes, commas or brackets must not split or break that list.
    // The header reader may refuse the worst of these outright; what it reads must be
    // answered with a response that reads back.
    struct Case {
        const char* contact;
        const char* binding;  // as the response must list it; null: left out
        // True lets the parser reject the request, which ends the row. If the parser accepts it,
        // the checks on the response apply in full.
        bool mayRefuse;
    } cases[] = {
        {"<sip:a@10.0.0.2>;expires=7;+sip.instance=\"<urn:uuid:1-2>\";reg-id=1",
         "<sip:a@10.0.0.2>;expires=60;+sip.instance=\"<urn:uuid:1-2>\";reg-id=1", false},
        {"<sip:a@10.0.0.2>;q=0.5;maddr=[2001:db8::1];lr",
         "<sip:a@10.0.0.2>;q=0.5;maddr=[2001:db8::1];lr;expires=60", false},
        {"<sip:a@10.0.0.2>;expires=1;expires=2;e=\"x\\\\\"", "<sip:a@10.0.0.2>;expires=60;e=\"x\\\\\"",
         false},
        {"Alice Smith <sip:a@10.0.0.2>", "Alice Smith <sip:a@10.0.0.2>;expires=60", false},
        {"\"A \\\"B\\\" <c>\" <sip:a@10.0.0.2>", "\"A \\\"B\\\" <c>\" <sip:a@10.0.0.2>;expires=60", false},
        {"<sip:a@10.0.0.2>;x=a b;expires=3", "<sip:a@10.0.0.2>;expires=60", true},
        {"<sip:a@10.0.0.2>;y=<c>", "<sip:a@10.0.0.2>;expires=60", true},
        {"<sip:a@10.0.0.2>;u=h{}", "<sip:a@10.0.0.2>;expires=60", true},
        {"<yom:(<sip:ak\x7f\xfc  06\\2>;expires=1", nullptr, true},
        {"<urn:a b>", nullptr, true},
        {"<sip:a@10.0.0.2>;expires=7 x: <sip:b>>\"a, r=\"e\" 1;bonce=\"n1\", uri=\"sip:c@d>;t", nullptr,
         true},
        {"<sip:a@10.0.0.2>;x=\"open;expires=9;expires=8", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        std::string text = kRegister;
        const size_t at = text.find("Contact: <sip:alice@10.0.0.2:5062>;expires=7200");
        // Replaces only the header's text, keeping its line end and the second Contact, so each
        // request still has one well-formed binding. If the searched text were not found, replace
        // would throw.
        text.replace(at, std::strlen("Contact: <sip:alice@10.0.0.2:5062>;expires=7200"),
                     std::string("Contact: ") + c.contact);
        CMsgSIP request;
        const bool read = request.ParseText(text.c_str());
        if (c.mayRefuse && !read) continue;
        ASSERT_TRUE(read);
        request.SetPeer(Peer("10.0.0.2", 5062, 0));
        CMsgSIP response;
        // The granted 60 takes the place of the first expires parameter and later ones are
        // dropped: expires=1;expires=2 becomes one expires=60 ahead of e. A binding without one
        // gets it at the end, as after lr.
        ASSERT_TRUE(BuildRegisterResponseSIP(request, 200, "OK", "", "srv", 60, response));
        const std::string t = Text(response);
        CMsgSIP again;
        ASSERT_TRUE(again.ParseText(t.c_str())) << t;
        CSysStringList bindings;
        again.GetReceivedContacts(bindings);
        if (c.binding) {
            ASSERT_EQ(bindings.GetCount(), 2) << t;
            EXPECT_STREQ(bindings.GetHead()->text.GetText(), c.binding) << t;
        } else {
            // Read but not fit to send back: only the other, well-formed binding is listed.
            ASSERT_EQ(bindings.GetCount(), 1) << t;
            EXPECT_STREQ(bindings.GetHead()->text.GetText(),
                         "<sip:alice@198.51.100.4:5070;transport=tcp>;expires=60")
                << t;
        }
    }
}

// Custom headers go out by kind: the entry added under kKindNotify appears in the message, the one
// under kind 0 does not. The first call passes an empty event name and expects no Event header;
// the second names one and expects it.
TEST_F(Builders, NotifyRequests) {
    CCustomHeaderTableSIP table;
    table.Add(CCustomHeaderTableSIP::kKindNotify, "X-Site", "north");
    table.Add(0, "X-Other", "no");
    CSysStringA first, second;
    CMsgSIP msg;
    ASSERT_TRUE(BuildNotifySIP(table, "n-1", "<xml/>", "<sip:srv@192.0.2.1>;tag=s", "<sip:bob@10.0.0.3>",
                               "<sip:bob@10.0.0.3:5062>", "", "active;expires=60", "application/pidf+xml",
                               first, msg));
    const std::string t = Text(msg);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // target was passed in angle brackets, and the request line must carry it without them.
    EXPECT_EQ(t.rfind("NOTIFY sip:bob@10.0.0.3:5062 SIP/2.0\r\n", 0), 0u) << t;
    EXPECT_EQ(t.find("Event:"), std::string::npos);
    EXPECT_NE(t.find(": active;expires=60\r\n"), std::string::npos) << t;
    // The Contact is taken from the sender's address, but the tag after the brackets must not
    // follow it.
    EXPECT_NE(t.find("Contact: <sip:srv@192.0.2.1>\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("X-Site: north\r\n"), std::string::npos);
    EXPECT_EQ(t.find("X-Other"), std::string::npos);
    EXPECT_NE(t.find("Max-Forwards: 70\r\n"), std::string::npos);
    EXPECT_NE(t.find("Content-Type: application/pidf+xml\r\n"), std::string::npos);
    CSysStringA branch;
    EXPECT_TRUE(msg.GetBranch(branch));
    EXPECT_EQ(std::string(branch.GetText()).rfind("z9hG4bK", 0), 0u);

    ASSERT_TRUE(BuildNotifySIP(table, "n-2", "", "<sip:srv@192.0.2.1>", "<sip:bob@10.0.0.3>",
                               "sip:bob@10.0.0.3", "presence", "active", "", second, msg));
    // The two strings hold the sequence number followed by the method name. Only their difference
    // is checked, which keeps the test independent of where the counter starts.
    const int a = static_cast<int>(first.ToUInt());
    EXPECT_EQ(static_cast<int>(second.ToUInt()), a + 1);
    EXPECT_NE(std::string(second.GetText()).find(" NOTIFY"), std::string::npos);
    EXPECT_NE(Text(msg).find("Event: presence\r\n"), std::string::npos);
}

// Answers with fixed strings, apart from the address, which the test must set before passing the
// account on.
class Account : public CUserAccountSIP {
  public:
    void GetLoginName(CSysStringA& out) const override { out.AssignText("alice"); }
    void GetPassword(CSysStringA& out) const override { out.AssignText("secret"); }
    CAddrSIP GetAddress() const override { return address; }
    void GetRegisteredViaHost(CSysStringA& out) const override { out.AssignText("10.0.0.2"); }
    void GetRegisteredContact(CSysStringA& out) const override { out.AssignText("10.0.0.2"); }
    CAddrSIP address;
};

TEST_F(Builders, RequestAddressesForLinesAndUsers) {
    CLineRecordSIP line;
    line.ownAddress.AssignText("\"Desk\" <sip:desk@sip.example.com>");
    line.user.AssignText("desk");
    line.authLogin.AssignText("desk-auth");
    line.realm.AssignText("sip.example.com");
    // The port and transport end up in the request URI next to the domain sip.example.com. The
    // numeric address is used only as the peer the message is sent to.
    line.server = Peer("203.0.113.5", 5080, 1);
    CRequestAddrSIP out;
    CMsgSIP msg;
    // With the name fields empty, From is the line's own address word for word, including the
    // quoted display name.
    ASSERT_TRUE(FillCallRequestAddrLineSIP(line, "", "", "", "0301234", out, msg));
    EXPECT_STREQ(out.from.GetText(), "\"Desk\" <sip:desk@sip.example.com>");
    EXPECT_NE(std::string(out.requestUri.GetText()).find("sip:0301234@sip.example.com:5080"),
              std::string::npos)
        << out.requestUri.GetText();
    EXPECT_NE(std::string(out.requestUri.GetText()).find("transport=tcp"), std::string::npos);
    EXPECT_NE(std::string(out.to.GetText()).find("sip:0301234@sip.example.com"), std::string::npos);
    EXPECT_STREQ(out.login.GetText(), "desk");
    EXPECT_STREQ(out.authLogin.GetText(), "desk-auth");
    EXPECT_STREQ(out.contactUser.GetText(), "desk");
    CAddrSIP peer;
    msg.GetPeer(peer);
    EXPECT_TRUE(peer.IsSame(line.server));

    // Reuses out and msg from the call above, so the fields checked here must be overwritten. The
    // agent's name changes From but not the contact user.
    ASSERT_TRUE(FillChatRequestAddrLineSIP(line, "Agent", "agent", "bob", out, msg));
    EXPECT_NE(std::string(out.from.GetText()).find("sip:agent@sip.example.com"), std::string::npos);
    EXPECT_STREQ(out.contactUser.GetText(), "desk");  // the line's user before the From user

    Account account;
    account.address = Peer("10.0.0.2", 5062, 0);
    // There is no line here, so the sender 101 supplies both From and the contact user. The
    // account supplies the target's login, password and peer address.
    ASSERT_TRUE(FillChatRequestAddrUserSIP(account, "101", out, msg));
    EXPECT_NE(std::string(out.requestUri.GetText()).find("sip:alice@10.0.0.2:5062"), std::string::npos)
        << out.requestUri.GetText();
    EXPECT_NE(std::string(out.from.GetText()).find("sip:101@10.0.0.2"), std::string::npos)
        << out.from.GetText();
    EXPECT_NE(std::string(out.to.GetText()).find("sip:alice@10.0.0.2"), std::string::npos);
    EXPECT_STREQ(out.password.GetText(), "secret");
    EXPECT_STREQ(out.contactUser.GetText(), "101");
    msg.GetPeer(peer);
    EXPECT_TRUE(peer.IsSame(account.address));
}

}  // namespace
