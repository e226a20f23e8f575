/*
 * Checks the small value types used around SIP messages: shared peer addresses, a bounded text
 * map, SDP direction answers, custom header lists and a text chooser. The tests are independent of
 * each other and use no network; Peer() only builds an address record from literals. The address
 * tests rest on copies sharing one counted holder, so a change made through one copy shows in the
 * others.
 */
#include "sip/message/addr_sip.h"
#include "sip/message/custom_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a peer handle from an IPv4 literal. The numeric address stays in network byte order, as
// inet_pton writes it, and the text form is passed beside it.
CSocketPeerHandle Peer(const char* addr, int port, int transport, int64_t conn) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    return CSocketPeerHandle(new CSocketPeerRecord(a.s_addr, addr, port, transport, nullptr), conn);
}

TEST(AddrSIP, CopiesShareOneHolderAndSeeALaterPeer) {
    CAddrSIP first;
    CAddrSIP second(first);
    EXPECT_EQ(first.GetRef(), second.GetRef());
    // Still 2 after the GetRef() calls above, so GetRef() itself does not take a reference.
    EXPECT_EQ(first.GetRef()->RefCount(), 2);
    EXPECT_FALSE(second.HasPeer());
    // Starts non-empty to prove that GetKey() clears the output when there is no peer.
    CSysStringA key("x");
    second.GetKey(key);
    EXPECT_TRUE(key.IsEmpty());
    EXPECT_EQ(second.GetTransportName()[0], '\0');

    const CAddrSIP learnt(Peer("10.0.0.1", 5062, 1, 7));
    // Set through first but read through second below: the peer changes inside the shared holder,
    // which is not replaced.
    first.SetPeerFrom(learnt);
    CSysStringA address;
    int port = 0, transport = -1;
    ASSERT_TRUE(second.GetPeerInfo(address, port, transport));
    EXPECT_STREQ(address.GetText(), "10.0.0.1");
    EXPECT_EQ(port, 5062);
    EXPECT_EQ(transport, 1);
    EXPECT_TRUE(second.IsTCP());
    EXPECT_STREQ(second.GetTransportName(), "TCP");
    second.GetKey(key);
    // The key is port, address and connection id, joined by colons. The transport is not part of
    // it.
    EXPECT_STREQ(key.GetText(), "5062:10.0.0.1:7");
    EXPECT_EQ(second.GetConnId(), 7);
    EXPECT_TRUE(second.IsSame(learnt));

    // Assigning nothing empties the shared peer for every sharer.
    second.Assign(nullptr);
    EXPECT_FALSE(first.HasPeer());

    CAddrSIP none(CAddrSIP::NoHolder{});
    EXPECT_EQ(none.GetRef(), nullptr);
    // Without a holder an address equals nothing, not even itself.
    EXPECT_FALSE(none.IsSame(none));
    EXPECT_TRUE(none.IsDiffer(learnt));
    EXPECT_EQ(none.GetConnId(), -1);
    none = learnt;
    EXPECT_TRUE(none.IsSame(learnt));
}

TEST(AddrSIP, HolderCountSurvivesCopiesOnSeveralThreads) {
    const CAddrSIP shared(Peer("127.0.0.1", 5060, 0, 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                // Four threads make 80000 such copies in all, each adding and dropping a reference
                // on the one shared holder. A count that is not atomic could lose an update and
                // miss the final 1.
                CAddrSIP copy(shared);
                CAddrSIP other;
                other = copy;
            }
        });
    // Join first, as a running thread may still hold a copy and raise the count.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.GetRef()->RefCount(), 1);
}

TEST(TextMapSIP, SetReplacesAndGetMisses) {
    CTextMapSIP map;
    map.Set("10.0.0.9", "192.0.2.1", 1);
    map.Set("10.0.0.9", "192.0.2.2", 2);
    map.Set("sip.example.com", "192.0.2.3", 3);
    CSysStringA text;
    int32_t value = 0;
    ASSERT_TRUE(map.Get("10.0.0.9", text, value));
    EXPECT_STREQ(text.GetText(), "192.0.2.2");
    EXPECT_EQ(value, 2);
    // Three Set() calls but two distinct keys, because the second call replaced the first entry.
    EXPECT_EQ(map.GetCount(), 2u);
    EXPECT_FALSE(map.Get("10.0.0.8", text, value));
    map.Clear();
    EXPECT_FALSE(map.Get("sip.example.com", text, value));

    // Hostile destinations cannot grow it without bound.
    for (uint32_t i = 0; i < 3 * CTextMapSIP::kMaxEntries; ++i) map.Set(std::to_string(i).c_str(), "x", 1);
    EXPECT_LE(map.GetCount(), CTextMapSIP::kMaxEntries);
    // The newest key must survive, so a full map makes room instead of refusing new entries.
    EXPECT_TRUE(map.Get(std::to_string(3 * CTextMapSIP::kMaxEntries - 1).c_str(), text, value));
}

TEST(DirectionsSDP, AnswersAndCodes) {
    // Each row is an offered direction and its answer. One-way directions are mirrored whatever
    // their letter case; missing or unknown text falls back to sendrecv.
    const char* answers[][2] = {{"SENDONLY", "recvonly"}, {"recvonly", "sendonly"}, {"inactive", "inactive"},
                                {"sendrecv", "sendrecv"}, {"", "sendrecv"},         {nullptr, "sendrecv"},
                                {"bogus", "sendrecv"}};
    for (auto& a : answers) EXPECT_STREQ(AnswerDirectionSDP(a[0]), a[1]) << (a[0] ? a[0] : "(null)");
    EXPECT_STREQ(DirectionTextSDP(0), "sendrecv");
    EXPECT_STREQ(DirectionTextSDP(3), "inactive");
    // Codes 4 and -1 lie just outside the range 0 to 3 and give empty text, not a null pointer.
    EXPECT_STREQ(DirectionTextSDP(4), "");
    EXPECT_STREQ(DirectionTextSDP(-1), "");
}

TEST(CustomHeaders, ListsPerKind) {
    CCustomHeaderTableSIP table;
    CSysStringList names, values;
    for (const char* n : {"X-One", "X-Two", "X-Three"}) names.AddTail(n);
    for (const char* v : {"1", "2"}) values.AddTail(v);
    // Three names meet two values, so only two pairs are stored and X-Three is dropped.
    table.Replace(2, names, values);
    ASSERT_NE(table.GetKind(2), nullptr);
    EXPECT_EQ(table.GetKind(2)->GetCount(), 2);
    EXPECT_TRUE(table.Add(6, "x-notify", "n"));
    // Kind 7 is refused while 6 is accepted, and the failed Add() leaves no list behind.
    EXPECT_FALSE(table.Add(7, "X-Bad", "b"));
    EXPECT_EQ(table.GetKind(7), nullptr);

    CCustomHeaderListSIP list;
    list.Add("x-lower", "a");
    list.Add("X-Other", "b");
    list.Add("x-lower", "c");
    // Matches without regard to case but removes only the first hit: a goes, leaving b and c in
    // order.
    list.Remove("X-LOWER");
    CSysStringList n2, v2;
    list.Split(n2, v2);
    ASSERT_EQ(n2.GetCount(), 2);
    CSysStringA s;
    n2.GetAtIndex(0, s);
    EXPECT_STREQ(s.GetText(), "X-Other");
    v2.GetAtIndex(1, s);
    EXPECT_STREQ(s.GetText(), "c");
    table.RemoveKind(2);
    EXPECT_EQ(table.GetKind(2), nullptr);

    const int32_t a = NextNotifyCSeqSIP();
    EXPECT_GT(a, 0);
    // Compared with the previous value, not a fixed one, since the counter may already have been
    // used in this process.
    EXPECT_EQ(NextNotifyCSeqSIP(), a + 1);
}

TEST(CustomHeaders, ChooseText) {
    CSysStringA out;
    // The third argument wins, then the second, then the first; an empty or null text is passed
    // over.
    ChooseTextSIP("second", "first", "preferred", out);
    EXPECT_STREQ(out.GetText(), "preferred");
    ChooseTextSIP("second", "first", "", out);
    EXPECT_STREQ(out.GetText(), "first");
    ChooseTextSIP("second", nullptr, nullptr, out);
    EXPECT_STREQ(out.GetText(), "second");
}

}  // namespace
