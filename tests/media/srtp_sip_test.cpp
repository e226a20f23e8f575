/*
 * Drives the SRTP wrapper of a SIP call, which is keyed by base64 texts, one for sending and one
 * for receiving. A test makes a key in raw and text form, gives the text to the wrapper, and
 * passes protected packets either to a second wrapper or to a bare libsrtp peer holding the raw
 * bytes. Covered are replay, wrong and absent keys, key updates in mid-stream, key text parsing
 * and length limits. The last test follows the shared library reference count and so stays outside
 * the fixture, which would hold a reference of its own.
 */
#include "media/srtp_sip.h"
#include "media/sdes_key.h"
#include "media/srtp_library.h"

#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KezTestSRTP::CReferenceSRTP;
using KezTestSRTP::MakeRtp;

// One key and salt in both forms: raw for CReferenceSRTP, text with its terminator for
// CKezLibSRTP.
struct KeyPair {
    uint8_t bytes[30];
    char text[41];
};

// The bytes step by 11 from the seed and wrap at 256: seed 200 gives 200, 211 and so on to 255,
// then 10. Different seeds therefore give keys that differ in every byte.
KeyPair MakeKey(uint8_t seed) {
    KeyPair k;
    for (int i = 0; i < 30; ++i) k.bytes[i] = static_cast<uint8_t>(seed + 11 * i);
    EncodeKeySaltBase64(k.bytes, k.text);
    return k;
}

// Copies a result out of the pointer and length that Protect and Unprotect hand back, so that it
// can outlive later calls and be compared or changed.
std::vector<uint8_t> Bytes(const uint8_t* p, int n) {
    return std::vector<uint8_t>(p, p + n);
}

// Keeps libsrtp initialised for the reference peers the tests build directly.
class SrtpSip : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(CKezLibSRTP::StartLibrary()); }
    void TearDown() override { CKezLibSRTP::StopLibrary(); }

    const KeyPair ours = MakeKey(1);
    const KeyPair theirs = MakeKey(100);
};

TEST_F(SrtpSip, TwoCallsExchangePacketsOfEverySize) {
    CKezLibSRTP a, b;
    // The first argument keys sending and the second receiving, so the two ends take the same pair
    // in opposite order.
    a.ReplaceKeys(ours.text, theirs.text);
    b.ReplaceKeys(theirs.text, ours.text);
    const std::size_t payloads[] = {0, 1, 160, 1400};
    uint16_t seq = 10;
    for (std::size_t payload : payloads) {
        for (auto* from : {&a, &b}) {
            auto* to = from == &a ? &b : &a;
            const auto rtp = MakeRtp(seq, 160u * seq, 0x1234, payload);
            // Each packet takes a fresh number, 10 to 17 over the whole test, so that none can be
            // refused as a replay.
            ++seq;
            const uint8_t* sent = nullptr;
            int sentLength = 0;
            ASSERT_TRUE(from->Protect(rtp.data(), static_cast<int>(rtp.size()), sent, sentLength));
            EXPECT_EQ(sentLength, static_cast<int>(rtp.size()) + 10) << "80-bit tag";
            const auto wire = Bytes(sent, sentLength);
            const uint8_t* got = nullptr;
            int gotLength = 0;
            ASSERT_TRUE(to->Unprotect(wire.data(), sentLength, got, gotLength)) << payload;
            EXPECT_EQ(Bytes(got, gotLength), rtp);
        }
    }
}

TEST_F(SrtpSip, ReplayedAndStalePacketsAreRefused) {
    CKezLibSRTP sender, receiver;
    sender.ReplaceKeys(ours.text, nullptr);
    receiver.ReplaceKeys(nullptr, ours.text);
    std::vector<std::vector<uint8_t>> wire;
    // wire[i] carries sequence number 1000 + i, so the indexes used below are also distances
    // within the stream.
    for (uint16_t seq = 1000; seq < 1300; ++seq) {
        const auto rtp = MakeRtp(seq, seq * 160u, 7, 20);
        const uint8_t* out = nullptr;
        int n = 0;
        ASSERT_TRUE(sender.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n));
        wire.push_back(Bytes(out, n));
    }
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_TRUE(receiver.Unprotect(wire[0].data(), static_cast<int>(wire[0].size()), out, n));
    EXPECT_FALSE(receiver.Unprotect(wire[0].data(), static_cast<int>(wire[0].size()), out, n));
    EXPECT_EQ(receiver.GetLastUnprotectStatus(), srtp_err_status_replay_fail);

    ASSERT_TRUE(receiver.Unprotect(wire[299].data(), static_cast<int>(wire[299].size()), out, n));
    // 150 behind the newest is outside the 128-packet window; 100 behind is inside.
    EXPECT_FALSE(receiver.Unprotect(wire[149].data(), static_cast<int>(wire[149].size()), out, n));
    // The status differs from the one above: replay_fail means a number inside the window that was
    // already seen, replay_old one too far back for the window to tell.
    EXPECT_EQ(receiver.GetLastUnprotectStatus(), srtp_err_status_replay_old);
    EXPECT_TRUE(receiver.Unprotect(wire[199].data(), static_cast<int>(wire[199].size()), out, n));
}

TEST_F(SrtpSip, RepeatedTelephoneEventPacketsAreSent) {
    // End-of-event packets of RFC 2833 go out three times with one sequence number.
    CKezLibSRTP sender;
    sender.ReplaceKeys(ours.text, nullptr);
    CReferenceSRTP far(ours.bytes, false);
    ASSERT_TRUE(far.ok());
    const auto event = MakeRtp(500, 8000, 9, 4, 101);
    int accepted = 0;
    for (int copy = 0; copy < 3; ++copy) {
        const uint8_t* out = nullptr;
        int n = 0;
        // libsrtp refuses to protect the same sequence number twice unless the policy allows
        // repeats, so the second and third copies are what this loop is really about.
        ASSERT_TRUE(sender.Protect(event.data(), static_cast<int>(event.size()), out, n)) << copy;
        auto wire = Bytes(out, n);
        if (far.Unprotect(wire)) ++accepted;
    }
    EXPECT_EQ(accepted, 1) << "the far end keeps one copy and drops the repeats as replays";
}

TEST_F(SrtpSip, WrongKeyOrNoKeyFails) {
    CKezLibSRTP sender, wrong, none;
    sender.ReplaceKeys(ours.text, nullptr);
    wrong.ReplaceKeys(nullptr, theirs.text);
    const auto rtp = MakeRtp(1, 160, 5, 160);
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_TRUE(sender.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n));
    const auto wire = Bytes(out, n);
    // The output goes into the same out and n that supply the input length, so n can't be relied
    // on after this call and is set again from the wire size below.
    EXPECT_FALSE(wrong.Unprotect(wire.data(), n, out, n));
    EXPECT_EQ(wrong.GetLastUnprotectStatus(), srtp_err_status_auth_fail);

    n = static_cast<int>(wire.size());
    EXPECT_FALSE(none.Unprotect(wire.data(), n, out, n));
    EXPECT_FALSE(none.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n));
}

TEST_F(SrtpSip, RemoteKeyAloneKeysOnlyTheInboundHalf) {
    CKezLibSRTP call;
    call.ReplaceKeys("", theirs.text);
    EXPECT_FALSE(call.HasOutboundKey());
    EXPECT_TRUE(call.HasInboundKey());
    CReferenceSRTP far(theirs.bytes, true);
    auto wire = MakeRtp(3, 480, 8, 160);
    // The reference peer encrypts in place, so the plain packet has to be copied before Protect.
    const auto clear = wire;
    ASSERT_TRUE(far.Protect(wire));
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_TRUE(call.Unprotect(wire.data(), static_cast<int>(wire.size()), out, n));
    EXPECT_EQ(Bytes(out, n), clear);
    EXPECT_FALSE(call.Protect(clear.data(), static_cast<int>(clear.size()), out, n));
}

// A far end that is never re-keyed keeps its rollover counter; so must we, or every
// packet after the first sequence wrap fails authentication.
TEST_F(SrtpSip, UnchangedKeysKeepTheStreamAcrossAnUpdateAfterTheSequenceWraps) {
    // The rollover counter is part of what the authentication tag covers but isn't sent. If the
    // update built a new inbound session, its counter would restart at 0 while the far sender
    // stands at 1, and the first packet of the second exchange would fail.
    CKezLibSRTP call;
    call.ReplaceKeys(ours.text, theirs.text);
    CReferenceSRTP farSender(theirs.bytes, true);
    CReferenceSRTP farReceiver(ours.bytes, false);
    ASSERT_TRUE(farSender.ok() && farReceiver.ok());

    uint16_t seq = 65000;
    // Captures seq by reference, so the second call carries on where the first stopped. An ASSERT
    // that fails here leaves only the lambda, not the test.
    auto exchange = [&](int count) {
        for (int i = 0; i < count; ++i, ++seq) {
            auto in = MakeRtp(seq, seq * 160u, 0xAAAA, 20);
            const auto inClear = in;
            ASSERT_TRUE(farSender.Protect(in));
            const uint8_t* out = nullptr;
            int n = 0;
            ASSERT_TRUE(call.Unprotect(in.data(), static_cast<int>(in.size()), out, n)) << "seq " << seq;
            ASSERT_EQ(Bytes(out, n), inClear);

            const auto outClear = MakeRtp(seq, seq * 160u, 0xBBBB, 20);
            ASSERT_TRUE(call.Protect(outClear.data(), static_cast<int>(outClear.size()), out, n));
            auto wire = Bytes(out, n);
            ASSERT_TRUE(farReceiver.Unprotect(wire)) << "seq " << seq;
            ASSERT_EQ(wire, outClear);
        }
    };
    // Numbers 65000 to 65535 take 536 packets; the other 464 run from 0 to 463 with the counter at
    // 1. The 50 after the update start at 464.
    exchange(1000);                            // wraps at 65536
    call.ReplaceKeys(ours.text, theirs.text);  // re-INVITE with the same crypto lines
    exchange(50);
}

TEST_F(SrtpSip, ChangedKeyReKeysTheHalf) {
    CKezLibSRTP call;
    call.ReplaceKeys(ours.text, theirs.text);
    const KeyPair next = MakeKey(200);
    // Only the receiving key differs from the call before, so only that half has a reason to be
    // keyed anew.
    call.ReplaceKeys(ours.text, next.text);
    CReferenceSRTP oldSender(theirs.bytes, true), newSender(next.bytes, true);
    auto viaOld = MakeRtp(1, 160, 1, 10);
    // A number other than viaOld's, so that the outcome for one packet can't turn the other into a
    // replay.
    auto viaNew = MakeRtp(2, 320, 1, 10);
    ASSERT_TRUE(oldSender.Protect(viaOld));
    ASSERT_TRUE(newSender.Protect(viaNew));
    const uint8_t* out = nullptr;
    int n = 0;
    EXPECT_FALSE(call.Unprotect(viaOld.data(), static_cast<int>(viaOld.size()), out, n));
    EXPECT_TRUE(call.Unprotect(viaNew.data(), static_cast<int>(viaNew.size()), out, n));

    call.ReplaceKeys(nullptr, nullptr);
    EXPECT_FALSE(call.HasOutboundKey());
    EXPECT_FALSE(call.HasInboundKey());
}

TEST_F(SrtpSip, InlineKeyTexts) {
    const std::string key = ours.text;
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {key, true},
        {key + "|2^31|1:1", true},  // lifetime and MKI parameters are not key bytes
        {key + "==", true},
        {key.substr(0, 39), false},  // 29 bytes: no full key and salt
        {"", false},
        {"!!!!" + key, false},
        {std::string(4000, 'A'), true},  // long texts are cut to the key field
    };
    for (const auto& c : cases) {
        // A new object for each case: a key left from an earlier row would make HasInboundKey true
        // for a text that was refused.
        CKezLibSRTP call;
        EXPECT_EQ(call.SetInboundKey(c.text.c_str()), c.accepted) << c.text;
        EXPECT_EQ(call.HasInboundKey(), c.accepted) << c.text;
    }
    // The suffixed key is the same key.
    CKezLibSRTP plain, suffixed;
    // One object only sends and the other only receives, so the packet gets through only if the
    // text with the suffix decoded to the same 30 bytes.
    plain.SetOutboundKey(key.c_str());
    suffixed.SetInboundKey((key + "|2^31").c_str());
    const auto rtp = MakeRtp(9, 9, 9, 9);
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_TRUE(plain.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n));
    const auto wire = Bytes(out, n);
    EXPECT_TRUE(suffixed.Unprotect(wire.data(), n, out, n));
}

TEST_F(SrtpSip, PacketLengthsOutsideADatagramAreRefused) {
    CKezLibSRTP call;
    // Both halves are keyed, so the refusals below can't be put down to a missing key.
    call.ReplaceKeys(ours.text, ours.text);
    std::vector<uint8_t> huge(70000, 0x80);
    const uint8_t* out = nullptr;
    int n = 0;
    EXPECT_FALSE(call.Protect(huge.data(), static_cast<int>(huge.size()), out, n));
    EXPECT_FALSE(call.Unprotect(huge.data(), static_cast<int>(huge.size()), out, n));
    EXPECT_FALSE(call.Protect(huge.data(), 0, out, n));
    EXPECT_FALSE(call.Unprotect(nullptr, 20, out, n));
    EXPECT_FALSE(call.Unprotect(huge.data(), 5, out, n)) << "shorter than an RTP header";
}

TEST(SrtpLibrary, OneSideStoppingLeavesTheOtherWorking) {
    // The count is compared with this starting value rather than with zero, since the process may
    // already hold references from elsewhere.
    const int before = KezMediaSRTP::GetLibraryRefsSRTP();
    ASSERT_TRUE(CKezLibSRTP::StartLibrary());  // media engine
    ASSERT_TRUE(CKezLibSRTP::StartLibrary());  // AI side
    const KeyPair k = MakeKey(42);
    CKezLibSRTP a, b;
    a.ReplaceKeys(k.text, nullptr);
    b.ReplaceKeys(nullptr, k.text);
    // Sends one packet from a to b and checks that it comes back unchanged. The caller must pass a
    // new number each time, or b refuses the packet as a replay.
    auto send = [&](uint16_t seq) {
        const auto rtp = MakeRtp(seq, seq, 1, 40);
        const uint8_t* out = nullptr;
        int n = 0;
        if (!a.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n)) return false;
        const auto wire = Bytes(out, n);
        return b.Unprotect(wire.data(), n, out, n) && Bytes(out, n) == rtp;
    };
    EXPECT_TRUE(send(1));
    CKezLibSRTP::StopLibrary();  // one side shuts down
    EXPECT_TRUE(send(2));
    CKezLibSRTP::StopLibrary();  // both have: the live sessions still hold the library
    EXPECT_TRUE(send(3));
    CKezLibSRTP::StopLibrary();  // an unmatched stop changes nothing
    EXPECT_TRUE(send(4));
    // Dropping the keys releases the sessions' hold on the library; only then can the count return
    // to its starting value.
    a.Reset();
    b.Reset();
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before);

    // Started again after a full shutdown, it works as before.
    CKezLibSRTP c, d;
    // No StartLibrary call comes first: setting keys has to be enough to bring the library up.
    c.ReplaceKeys(k.text, nullptr);
    d.ReplaceKeys(nullptr, k.text);
    const auto rtp = MakeRtp(1, 1, 1, 1);
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_TRUE(c.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n));
    const auto wire = Bytes(out, n);
    EXPECT_TRUE(d.Unprotect(wire.data(), n, out, n));
}

}  // namespace
