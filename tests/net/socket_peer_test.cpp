/*
 * Checks the ties between peer handles, the reference-counted record they share and the connection
 * that owns the record. A handle carries a record and a connection id, and the record reaches its
 * owner only until the owner detaches it. A pinned handle also unpins the owner when it is
 * released or overwritten. MakeHandle builds the handles, with a FakeConnection or no owner at
 * all, and the tests then look at release, owner loss, empty handles, matching and concurrent use.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/ipv4.h"
#include "net/socket_peer.h"

// The transport's pin, for the handles these tests make by hand.
struct CSocketPinKeyForTests {
    // TakePinned demands a key, and MakeHandle gets it here for its pinned case.
    static CSocketPinKey Make() { return CSocketPinKey(); }
};

namespace {

// An owner that records what reaches it, like an outgoing connection would.
struct FakeConnection : CKezSocketAddrAccess {
    int unpins = 0;
    int sends = 0;
    std::string lastAddress;
    void Send(const void*, int, const std::string& address, int) override {
        ++sends;
        lastAddress = address;
    }
    void Unpin() override { ++unpins; }
    // Detaching in this destructor cuts the records loose while Send and Unpin still dispatch to
    // this class and its members still exist.
    ~FakeConnection() override { DetachAll(); }
};

// Meant for dotted addresses only, as the result of the parse is not looked at.
uint32_t Ip(const char* t) {
    uint32_t a = 0;
    ParseIPv4(t, &a);
    return a;
}

// An `ipv4` of 1 means "parse `addr`", which leaves 0 free to stand for a record whose number is
// unknown.
CSocketPeerHandle MakeHandle(CKezSocketAddrAccess* owner, const char* addr, int port, int transport,
                             int64_t id, bool pinned = false, uint32_t ipv4 = 1) {
    // The handle takes over the record, and the last reference to go frees it; nothing here
    // deletes it.
    auto* record = new CSocketPeerRecord(ipv4 == 1 ? Ip(addr) : ipv4, addr, port, transport, owner);
    CSocketPeerHandle handle;
    if (pinned)
        handle.TakePinned(record, id, CSocketPinKeyForTests::Make());
    else
        handle = CSocketPeerHandle(record, id);
    // Copies lose the pin, so a pinned handle reaches the caller intact only because a returned
    // local is elided or moved.
    return handle;
}

TEST(SocketPeer, OnlyThePinnedHandleClosesItsConnection) {
    FakeConnection conn;
    {
        CSocketPeerHandle pinned = MakeHandle(&conn, "10.0.0.1", 5060, 1, 7, true);
        {
            CSocketPeerHandle copy(pinned);
            EXPECT_FALSE(copy.IsPinned());
            CSocketPeerHandle assigned;
            assigned = pinned;
            EXPECT_FALSE(assigned.IsPinned());
            // Three references: `pinned`, `copy` and `assigned`. The count falls back to 1 once
            // the inner block ends.
            EXPECT_EQ(pinned.GetRecord()->RefCount(), 3);
        }
        EXPECT_EQ(conn.unpins, 0) << "copies neither keep nor close the connection";
        EXPECT_EQ(pinned.GetRecord()->RefCount(), 1);
    }
    EXPECT_EQ(conn.unpins, 1);
    EXPECT_EQ(conn.RecordCount(), 0u) << "the last release unlinks the record";

    // Assigning over a pinned handle lets go of its connection too.
    CSocketPeerHandle pinned = MakeHandle(&conn, "10.0.0.1", 5060, 1, 8, true);
    CSocketPeerHandle other = MakeHandle(&conn, "10.0.0.2", 5060, 1, 9);
    // The old record loses its pinned handle, which brings `unpins` from 1 to 2, and `pinned`
    // takes over id 9 as a plain, unpinned copy.
    pinned = other;
    EXPECT_EQ(conn.unpins, 2);
    EXPECT_FALSE(pinned.IsPinned());
    EXPECT_EQ(pinned.GetConnectionId(), 9);
    // Assigning null empties the handle, and its id goes back to -1.
    pinned.AssignFrom(nullptr);
    EXPECT_FALSE(pinned.IsFirstFieldSet());
    EXPECT_EQ(pinned.GetConnectionId(), -1);
}

TEST(SocketPeer, RecordOutlivesItsOwner) {
    CSocketPeerHandle survivor;
    {
        auto* conn = new FakeConnection;
        survivor = MakeHandle(conn, "192.0.2.4", 5070, 0, 3);
        survivor.GetRecord()->SendToOwner("x", 1);
        EXPECT_EQ(conn->sends, 1);
        EXPECT_EQ(conn->lastAddress, "192.0.2.4");
        // The owner's destructor detaches the record, but `survivor` still holds a reference, so
        // the record itself stays.
        delete conn;
    }
    EXPECT_FALSE(survivor.GetRecord()->HasOwner());
    survivor.GetRecord()->SendToOwner("x", 1);  // cut loose: nothing happens
    std::string a;
    int port = 0, transport = -1;
    // Address, port and transport are kept in the record, so they can be read without an owner.
    ASSERT_TRUE(survivor.GetEndpoint(a, port, transport));
    EXPECT_EQ(a, "192.0.2.4");
    EXPECT_EQ(port, 5070);
    EXPECT_EQ(transport, 0);
    EXPECT_STREQ(survivor.GetTransportName(), "UDP");
}

TEST(SocketPeer, EmptyHandleAnswersNothing) {
    CSocketPeerHandle empty, alsoEmpty;
    // Preset values show that a failed getter leaves the address and port it was given untouched.
    std::string a = "keep";
    int port = 42, transport = 42;
    uint32_t ip = 42;
    EXPECT_FALSE(empty.GetAddress(a, port));
    EXPECT_FALSE(empty.GetEndpoint(a, port, transport));
    EXPECT_FALSE(empty.GetAddressNumeric(ip, port));
    EXPECT_EQ(a, "keep");
    EXPECT_EQ(port, 42);
    EXPECT_STREQ(empty.GetTransportName(), "");
    EXPECT_FALSE(empty.IsUDP() || empty.IsTCP() || empty.IsTLS());
    // Two empty handles are not the same peer, so a match implies that both sides hold a record.
    EXPECT_FALSE(empty.IsSamePeer(alsoEmpty));
    CSocketPeerHandle full = MakeHandle(nullptr, "10.0.0.1", 5060, 0, 1);
    EXPECT_FALSE(empty.IsSamePeer(full));
    EXPECT_FALSE(full.IsSamePeer(empty));
}

// Known numbers decide before texts do: "a" and "b" match when both carry 0x01020304. With both
// numbers 0 the texts must be equal and not empty. The same peer needs the same address plus equal
// transport and connection id, so ids 11 and 12 at one address are two peers.
TEST(SocketPeer, AddressAndPeerMatching) {
    struct Side {
        const char* text;
        uint32_t ipv4;  // 1: parse the text
        int port;
        int transport;
        int64_t id;
    };
    struct Case {
        const char* name;
        Side a, b;
        bool sameAddress, samePeer;
    } cases[] = {
        {"ports 5060 and 0 match", {"10.0.0.1", 1, 5060, 0, 1}, {"10.0.0.1", 1, 0, 0, 1}, true, true},
        {"ports 5060 and -1 match", {"10.0.0.1", 1, 5060, 0, 1}, {"10.0.0.1", 1, -1, 0, 1}, true, true},
        {"ports 5060 and 5061 differ",
         {"10.0.0.1", 1, 5060, 0, 1},
         {"10.0.0.1", 1, 5061, 0, 1},
         false,
         false},
        {"unknown numbers, equal texts", {"host.a", 0, 5060, 1, 4}, {"host.a", 0, 5060, 1, 4}, true, true},
        {"texts compare case-sensitively",
         {"host.a", 0, 5060, 1, 4},
         {"HOST.A", 0, 5060, 1, 4},
         false,
         false},
        {"equal numbers, different texts",
         {"a", 0x01020304, 5060, 0, 1},
         {"b", 0x01020304, 5060, 0, 1},
         true,
         true},
        {"empty texts never match", {"", 0, 5060, 0, 1}, {"", 0, 5060, 0, 1}, false, false},
        {"same address over two connections",
         {"10.0.0.1", 1, 5060, 1, 11},
         {"10.0.0.1", 1, 5060, 1, 12},
         true,
         false},
        {"same address, other transport",
         {"10.0.0.1", 1, 5060, 1, 11},
         {"10.0.0.1", 1, 5060, 2, 11},
         true,
         false},
    };
    for (const auto& c : cases) {
        // No owner is needed, as matching works on the records and ids alone.
        CSocketPeerHandle a = MakeHandle(nullptr, c.a.text, c.a.port, c.a.transport, c.a.id, false, c.a.ipv4);
        CSocketPeerHandle b = MakeHandle(nullptr, c.b.text, c.b.port, c.b.transport, c.b.id, false, c.b.ipv4);
        EXPECT_EQ(a.IsSameAddress(b), c.sameAddress) << c.name;
        EXPECT_EQ(a.IsSamePeer(b), c.samePeer) << c.name;
    }
}

// Handles copied and dropped on several threads while the owner closes: the count and
// the owner's list must stay consistent (run under TSan in CI).
TEST(SocketPeer, CountsAndListsSurviveThreads) {
    for (int round = 0; round < 20; ++round) {
        auto* conn = new FakeConnection;
        std::vector<CSocketPeerHandle> seeds;
        for (int i = 0; i < 8; ++i) seeds.push_back(MakeHandle(conn, "10.0.0.1", 5060 + i, 0, 1));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Captured by value, so each thread owns a reference to all eight records, which lasts
            // until its function object is destroyed.
            threads.emplace_back([seeds] {
                for (int i = 0; i < 2000; ++i) {
                    // Each pass takes two more references and drops them again; 2000 passes over 8
                    // seeds touch every record 250 times per thread.
                    CSocketPeerHandle copy(seeds[static_cast<std::size_t>(i) % seeds.size()]);
                    CSocketPeerHandle other;
                    other = copy;
                }
            });
        }
        // Each temporary handle dies at once, so records join and leave the owner's list while the
        // threads change the counts of others.
        for (int i = 0; i < 200; ++i) MakeHandle(conn, "10.0.0.9", i, 0, 2);
        // The threads now hold the only references: the owner closes while they copy and
        // make the last releases.
        seeds.clear();
        // Detaching now races with the last releases: a record must either unlink itself from a
        // living owner or find that it has none, and be freed once.
        delete conn;
        for (auto& t : threads) t.join();
    }
}

}  // namespace
