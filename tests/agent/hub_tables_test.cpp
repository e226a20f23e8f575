// The hub's tables on their own: SessionIds and their wrap, pipe names, the AI leg's audio
// code, the session-id map, and the SIP side's peer registry with its dial keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/hub/session_id_map.h"
#include "agent/hub/session_registry.h"
#include "sip/layer/server_peer_pool.h"

namespace {

using KezServerCOM::CSessionIdMap;
using KezServerCOM::CSessionRegistry;

TEST(SessionRegistry, IdsStartAtOneAndWrapPastAllOnes) {
    CSessionRegistry registry;
    EXPECT_EQ(registry.NewSession(KezServerCOM::kSessionIncoming), 1u);
    EXPECT_EQ(registry.NewSession(KezServerCOM::kSessionOutgoing), 2u);
    registry.SetLastSessionId(~uint64_t{0} - 2);
    EXPECT_EQ(registry.NewSession(0), ~uint64_t{0} - 1);
    // After all ones minus one comes 1: neither 0 nor the dial's failure value is issued,
    // and the record already under 1 stays as it was.
    registry.Find(1)->callerName.AssignText("first");
    EXPECT_EQ(registry.NewSession(KezServerCOM::kSessionOpenAIOnly), 1u);
    ASSERT_NE(registry.Find(1), nullptr);
    EXPECT_STREQ(registry.Find(1)->callerName.GetText(), "first");
    EXPECT_EQ(registry.Find(1)->type, KezServerCOM::kSessionIncoming);
    EXPECT_EQ(registry.Find(0), nullptr);
    EXPECT_EQ(registry.Find(~uint64_t{0}), nullptr);

    registry.Reset();
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_EQ(registry.NewSession(0), 1u);
}

TEST(SessionRegistry, PipeNamesCarryThePrefixAndACounter) {
    CSessionRegistry registry;
    const std::string prefix = registry.Prefix().GetText();
    ASSERT_EQ(prefix.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(prefix[i], '-') << prefix;
    EXPECT_EQ(prefix[14], '4') << "a version-4 UUID: " << prefix;
    EXPECT_EQ(prefix.find_first_not_of("0123456789abcdef-"), std::string::npos) << prefix;

    const uint64_t counter = registry.Counter();
    EXPECT_LT(counter, uint64_t{1} << 31);
    const uint64_t a = registry.NewSession(0), b = registry.NewSession(0);
    char want[64];
    std::snprintf(want, sizeof want, "%s-%llX", prefix.c_str(), static_cast<unsigned long long>(counter));
    EXPECT_STREQ(registry.Find(a)->pipeName.GetText(), want);
    std::snprintf(want, sizeof want, "%s-%llX", prefix.c_str(), static_cast<unsigned long long>(counter + 1));
    EXPECT_STREQ(registry.Find(b)->pipeName.GetText(), want);

    registry.SetPrefix("");
    const uint64_t c = registry.NewSession(0);
    std::snprintf(want, sizeof want, "KezVoAI:%llX-%llX", static_cast<unsigned long long>(c),
                  static_cast<unsigned long long>(counter + 2));
    EXPECT_STREQ(registry.Find(c)->pipeName.GetText(), want);

    // A restart gives new names: a late client of an old session cannot open a new one's pipe.
    registry.Reset();
    EXPECT_STRNE(registry.Prefix().GetText(), prefix.c_str());
}

TEST(SessionRegistry, PipeNameFromPeer) {
    struct Case {
        const char* peer;
        bool taken;
        const char* pipe;
    } cases[] = {
        {"\\\\.\\pipe\\t1", true, "t1"},
        {"\\\\.\\PIPE\\Agent", true, "Agent"},
        {"\\\\.\\pipe\\", true, ""},
        {"\\\\.\\pipe", false, ""},
        {"\\\\.\\pipes\\x", false, ""},
        {"AnonymousUDP", false, ""},
        {"", false, ""},
        {nullptr, false, ""},
    };
    for (const Case& c : cases) {
        CSysStringA pipe;
        EXPECT_EQ(KezServerCOM::PipeNameFromPeer(c.peer, pipe), c.taken) << (c.peer ? c.peer : "<null>");
        EXPECT_STREQ(pipe.GetText(), c.pipe) << (c.peer ? c.peer : "<null>");
    }
}

TEST(SessionRegistry, AudioCodeOfTheAILeg) {
    struct Case {
        const char* codecs;
        const char* code;
    } cases[] = {
        {"0235", "0"}, {"0325", "1"},  {"3", "1"},    {"32", "1"},  {"2", "0"}, {"0145", "2"},
        {"", "2"},     {nullptr, "2"}, {"8532", "2"}, {"326", "2"}, {"9", "2"}, {"5", "2"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(KezServerCOM::AudioCodeForCodecs(c.codecs), c.code) << (c.codecs ? c.codecs : "<null>");
}

TEST(SessionIdMap, AddedThenCreatedThenClosed) {
    CSessionIdMap map;
    EXPECT_TRUE(map.Insert(7));
    EXPECT_FALSE(map.Insert(7));
    // Not yet bound: both directions read as unknown, and the SIP side gets -1.
    EXPECT_EQ(map.ToSessionId(7), CSessionIdMap::kNone);
    EXPECT_EQ(map.ToSipSession(1), -1);
    EXPECT_TRUE(map.Bind(7, 1));
    EXPECT_EQ(map.ToSessionId(7), 1u);
    EXPECT_EQ(map.ToSipSession(1), 7);
    // One SessionId names one SIP session.
    EXPECT_TRUE(map.Insert(8));
    EXPECT_FALSE(map.Bind(8, 1));
    EXPECT_EQ(map.ToSipSession(1), 7);
    EXPECT_TRUE(map.Bind(7, 1));

    map.Remove(7);
    EXPECT_EQ(map.ToSessionId(7), CSessionIdMap::kNone);
    EXPECT_EQ(map.ToSipId(1), CSessionIdMap::kNone);
    map.Remove(7);  // a late close finds nothing
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.BoundCount(), 0u);

    // Ids above 2^31 reach the SIP side with their bits unchanged.
    EXPECT_TRUE(map.Bind(0x80000001u, 9));
    EXPECT_EQ(map.ToSipSession(9), static_cast<int32_t>(0x80000001u));
    map.RemoveSession(9);
    EXPECT_EQ(map.ToSessionId(0x80000001u), CSessionIdMap::kNone);
    map.Clear();
    EXPECT_EQ(map.Count(), 0u);
}

class PeerPool : public KezServerSIP::CKezServerPeerPool {
  public:
    std::vector<int32_t> errors;

  protected:
    void SetError(int32_t code, const char*) override { errors.push_back(code); }
};

TEST(PeerRegistry, NamesTypesAndErrors) {
    PeerPool pool;
    int32_t type = 9;
    EXPECT_TRUE(pool.AddPeer("Alice", 0));
    EXPECT_TRUE(pool.GetPeerType("aLICE", type));
    EXPECT_EQ(type, 0);
    // A name registered as a line becomes a user when added again as one.
    EXPECT_TRUE(pool.AddPeer("trunk", 1));
    EXPECT_TRUE(pool.AddPeer("TRUNK", 0));
    EXPECT_TRUE(pool.GetPeerType("trunk", type));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(pool.PeerCount(), 2u);
    EXPECT_TRUE(pool.errors.empty());

    // Only ASCII letters fold: "É" (C3 89) and "é" (C3 A9) name two peers.
    EXPECT_TRUE(pool.AddPeer("\xC3\x89ve", 0));
    EXPECT_FALSE(pool.GetPeerType("\xC3\xA9ve", type));
    EXPECT_EQ(pool.errors, (std::vector<int32_t>{253}));

    pool.errors.clear();
    EXPECT_FALSE(pool.GetPeerType("", type));
    EXPECT_FALSE(pool.GetPeerType(nullptr, type));
    EXPECT_TRUE(pool.errors.empty()) << "an empty name sets no error";
    EXPECT_FALSE(pool.AddPeer("", 0));
    EXPECT_EQ(pool.errors, (std::vector<int32_t>{247}));

    pool.errors.clear();
    pool.RemovePeer("nobody");
    pool.RemovePeer(nullptr);
    EXPECT_TRUE(pool.errors.empty());
    EXPECT_EQ(pool.PeerCount(), 3u);
    pool.RemovePeer("ALICE");
    EXPECT_FALSE(pool.GetPeerType("alice", type));
    pool.FreePeerRecords();
    EXPECT_EQ(pool.PeerCount(), 0u);
}

TEST(PeerRegistry, DialKeysExactPrefixAndRemoval) {
    PeerPool pool;
    ASSERT_TRUE(pool.AddPeer("Sales", 1));
    ASSERT_TRUE(pool.AddPeer("desk", 0));
    ASSERT_TRUE(pool.AddDialKey("sales", "Sales100", 1, false));
    ASSERT_TRUE(pool.AddDialKey("sales", "+44", 1, true));
    ASSERT_TRUE(pool.AddDialKey("desk", "7", 0, true));

    struct Case {
        const char* number;
        bool prefix;
        bool found;
        const char* peer;
        const char* key;
        int32_t value;
    } cases[] = {
        {"SALES100", false, true, "Sales", "Sales100", 1},
        {"sales1000", false, false, "", "", -1},
        {"+441234", true, true, "Sales", "+44", 1},
        {"7001", true, true, "desk", "7", 0},
        {"8001", true, false, "", "", -1},
        {"", true, false, "", "", -1},
    };
    for (const Case& c : cases) {
        CSysStringA peer, key;
        int32_t value = -1;
        pool.errors.clear();
        EXPECT_EQ(pool.ResolveDialNumber(c.number, c.prefix, peer, key, value), c.found) << c.number;
        if (c.found) {
            EXPECT_STREQ(peer.GetText(), c.peer) << c.number;
            EXPECT_STREQ(key.GetText(), c.key) << c.number;
            EXPECT_EQ(value, c.value) << c.number;
            EXPECT_TRUE(pool.errors.empty());
        } else {
            EXPECT_EQ(pool.errors.size(), *c.number ? 1u : 0u) << c.number;
        }
    }

    // An incoming call resolves through the exact keys, then the prefixes, and never
    // leaves an error behind.
    pool.errors.clear();
    CSysStringA peer, key;
    int32_t value = 5;
    pool.ResolveIncoming("+4499", peer, key, value);
    EXPECT_STREQ(peer.GetText(), "Sales");
    EXPECT_EQ(value, 1);
    pool.ResolveIncoming("101", peer, key, value);
    EXPECT_STREQ(peer.GetText(), "");
    EXPECT_STREQ(key.GetText(), "");
    EXPECT_EQ(value, -1);
    pool.ResolveIncoming("", peer, key, value);
    EXPECT_EQ(value, -1);
    EXPECT_TRUE(pool.errors.empty());

    // Removing a peer takes its keys out of both tables; the other peer's stay.
    pool.RemovePeer("SALES");
    EXPECT_EQ(pool.KeyCount(), 1u);
    EXPECT_EQ(pool.PrefixCount(), 1u);
    EXPECT_FALSE(pool.ResolveDialNumber("+441234", true, peer, key, value));
    // Re-adding a peer drops its old keys with it.
    ASSERT_TRUE(pool.AddPeer("desk", 0));
    EXPECT_EQ(pool.KeyCount(), 0u);
    EXPECT_EQ(pool.PrefixCount(), 0u);
}

TEST(PeerRegistry, FreeingPeersFreesTheirKeys) {
    PeerPool pool;
    ASSERT_TRUE(pool.AddPeer("a", 0));
    ASSERT_TRUE(pool.AddDialKey("a", "1", 0, true));
    pool.FreePeerRecords();
    EXPECT_EQ(pool.KeyCount(), 0u);
    EXPECT_EQ(pool.PrefixCount(), 0u);
    CSysStringA peer, key;
    int32_t value;
    EXPECT_FALSE(pool.ResolveDialNumber("1", true, peer, key, value));
    // Keys freed on their own leave the peers, whose removal then finds no key records.
    ASSERT_TRUE(pool.AddPeer("b", 0));
    ASSERT_TRUE(pool.AddDialKey("b", "2", 0, false));
    pool.FreeKeyRecords();
    pool.RemovePeer("b");
    EXPECT_EQ(pool.PeerCount(), 0u);
}

}  // namespace
