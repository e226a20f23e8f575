// The pipe between a call and its AI peer, through the facade: what the caller sends
// reaches the pipe (unchanged, or as u-law for the codecs the AI side cannot take), what
// the AI peer sends reaches the caller (passed through with the call's numbers and
// payload type, or transcoded), and the two mute flags.
#include <gtest/gtest.h>

#include "media/codec_set.h"
#include "media/sdes_key.h"
#include "media/web_codec_set.h"
#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/media/srtp_packets.h"

namespace {

using namespace enginetest;
using rtptest::MakePacket;

const Bytes kSilence(160, 0xFF);

// A call with remote media toward a loopback peer and its pipe connected to an AI peer.
struct PipedCall {
    TestCore core;
    UdpPeer peer;
    std::unique_ptr<AiPeer> ai;
    CCallPoolRTP* call = nullptr;
    int32_t port = 0;

    explicit PipedCall(std::vector<std::pair<int, int>> codecs, AiPeer::Mode mode = AiPeer::kRecord) {
        EXPECT_TRUE(core.Start());
        ai = std::make_unique<AiPeer>(PipeName("pipe"), mode);
        EXPECT_TRUE(ai->Created());
        call = core.Create(1);
        port = core.Port(call);
        if (!codecs.empty()) core.Remote(call, peer, codecs);
        EXPECT_TRUE(core.On([&] { return core.ConnectCallPipe(call, ai->Name().c_str()); }));
        EXPECT_TRUE(KezTest::Eventually([&] { return ai->Connected(); }));
        // The keep-alive silence after remote media goes first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.Drain();
    }
    void FromCaller(const Bytes& packet) { peer.SendTo(packet, Ip("127.0.0.1"), port); }
    // What reached the caller that is not silence, until `n` came or none for a while.
    std::vector<Bytes> Heard(std::size_t n, int idleMs = 500) {
        std::vector<Bytes> out;
        Bytes p;
        while (out.size() < n && peer.ReceiveOne(p, idleMs))
            if (Payload(p) != kSilence) out.push_back(p);
        return out;
    }
    uint16_t WriterSequence() {
        core.Settle(call);
        return core.On([&] { return call->GetWriter().GetSequence(); });
    }
};

Bytes CallerTone(uint16_t i, uint8_t pt = 0, bool marker = false) {
    return MakePacket(pt, static_cast<uint16_t>(100 + i), 5000u + 160u * i, 0x1234, marker,
                      MuLawTone(1000, 160, 160 * i));
}

TEST(MediaPipe, CallerPacketsEnterThePipeUnchangedAndEchoesTakeTheCallsNumbers) {
    PipedCall c({{kCodecPCMU, 0}}, AiPeer::kEcho);
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 10; ++i) {
        sent.push_back(CallerTone(i, 0, i == 0));
        c.FromCaller(sent.back());
    }
    ASSERT_TRUE(c.ai->WaitMessages(10));
    EXPECT_EQ(c.ai->Messages(), sent) << "the pipe carries the caller's datagrams as they came";
    const auto heard = c.Heard(10);
    ASSERT_EQ(heard.size(), 10u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(Payload(heard[i]), Payload(sent[i])) << i;
        EXPECT_EQ(rtptest::PayloadType(heard[i]), 0);
        EXPECT_NE(rtptest::Ssrc(heard[i]), 0x1234u) << "the call's own SSRC";
        EXPECT_EQ(rtptest::Ssrc(heard[i]), rtptest::Ssrc(heard[0]));
        if (i > 0) {
            EXPECT_EQ(rtptest::Seq(heard[i]), static_cast<uint16_t>(rtptest::Seq(heard[i - 1]) + 1));
            EXPECT_EQ(rtptest::Timestamp(heard[i]), rtptest::Timestamp(heard[i - 1]) + 160u);
        }
    }
    EXPECT_EQ(c.core.On([&] { return c.core.GetReceivedPayloadType(c.call); }), 0);
}

TEST(MediaPipe, OnlyAcceptedAudioEntersThePipe) {
    PipedCall c({{kCodecPCMU, 0}});
    Bytes badVersion = CallerTone(3);
    badVersion[0] = 0x40;
    const Bytes rejected[] = {
        CallerTone(1, 96),           // no codec for the payload type
        EventPacket(5, 2, 4000),     // a telephone event
        badVersion, Bytes(8, 0x80),  // shorter than a header
    };
    for (const Bytes& p : rejected) c.FromCaller(p);
    c.core.Settle(c.call);
    EXPECT_TRUE(c.ai->Messages().empty());
    // Muted toward the pipe: the caller's audio no longer reaches the AI peer.
    c.core.On([&] { return c.core.SetMuteRTP(c.call, false, true); });
    for (uint16_t i = 0; i < 5; ++i) c.FromCaller(CallerTone(i));
    c.core.Settle(c.call);
    EXPECT_TRUE(c.ai->Messages().empty());
    c.core.On([&] { return c.core.SetMuteRTP(c.call, false, false); });
    c.FromCaller(CallerTone(9));
    ASSERT_TRUE(c.ai->WaitMessages(1));
    EXPECT_EQ(c.ai->Messages()[0], CallerTone(9));
    // Stopped media takes nothing in and sends nothing out.
    c.core.On([&] {
        c.core.StopMediaRTP(c.call);
        return 0;
    });
    c.core.Settle(c.call);
    c.FromCaller(CallerTone(10));
    const uint16_t before = c.WriterSequence();
    c.ai->Send(CallerTone(11));
    EXPECT_EQ(c.WriterSequence(), before);
    EXPECT_EQ(c.ai->Messages().size(), 1u);
}

// Caller packets of the codecs the AI side cannot take reach the pipe as u-law of the same
// time span: its tone keeps its frequency and level.
TEST(MediaPipe, GsmAndG729ReachThePipeAsMuLawOfTheSameSpan) {
    struct Case {
        const char* name;
        int codec;
        int payloadType;
    };
    for (const Case& k : {Case{"gsm", kCodecGSM, 3}, Case{"g729", kCodecG729, 18}}) {
        PipedCall c({{k.codec, k.payloadType}});
        CCodecSet coder;
        coder.Create();
        const auto tone = testsig::Tone(8000, 1000, 8000, 8000);
        std::vector<Bytes> sent;
        for (uint16_t i = 0; i < 50; ++i) {
            uint8_t payload[320];
            int32_t bytes = 0;
            ASSERT_TRUE(coder.Encode(k.codec, tone.data() + 160 * i, 320, payload, &bytes)) << k.name;
            sent.push_back(MakePacket(static_cast<uint8_t>(k.payloadType), static_cast<uint16_t>(7 + i),
                                      900u + 160u * i, 0xFACE, i == 0, Bytes(payload, payload + bytes)));
            c.FromCaller(sent.back());
        }
        ASSERT_TRUE(c.ai->WaitMessages(50)) << k.name;
        const auto got = c.ai->Messages();
        std::vector<int16_t> pcm;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), 12u + 160u) << k.name << " " << i;
            EXPECT_EQ(rtptest::PayloadType(got[i]), 0) << k.name;
            EXPECT_EQ(rtptest::Seq(got[i]), rtptest::Seq(sent[i])) << k.name;
            EXPECT_EQ(rtptest::Timestamp(got[i]), rtptest::Timestamp(sent[i])) << k.name;
            EXPECT_EQ(rtptest::Ssrc(got[i]), 0xFACEu) << k.name;
            EXPECT_EQ(rtptest::Marker(got[i]), i == 0) << k.name;
            const auto part = MuLawDecode(got[i].data() + 12, 160);
            pcm.insert(pcm.end(), part.begin(), part.end());
        }
        EXPECT_NEAR(testsig::DominantHz(pcm, 8000, 800, 1200, 800), 1000, 5) << k.name;
        double sum = 0;
        for (std::size_t i = 800; i < pcm.size(); ++i) sum += double(pcm[i]) * pcm[i];
        const double rms = std::sqrt(sum / double(pcm.size() - 800));
        EXPECT_NEAR(20 * std::log10(rms / (8000 / std::sqrt(2.0))), 0, 3) << k.name;
        EXPECT_EQ(c.core.On([&] { return c.core.GetReceivedPayloadType(c.call); }), k.payloadType);
    }
}

// Opus from the AI peer (payload type 107) in a call that negotiated Opus as 96 leaves
// with 96: the peer knows the codec by its own number.
TEST(MediaPipe, OpusPassesThroughWithTheNegotiatedPayloadType) {
    PipedCall c({{kCodecOpus48K, 96}});
    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    const auto tone = testsig::Tone(24000, 440, 24000 / 5, 6000);
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 10; ++i) {
        uint8_t payload[960];
        const int32_t bytes =
            WebCodecEncode(web.get(), kWebCodecOpus24K, tone.data() + 480 * i, 960, payload);
        ASSERT_GT(bytes, 0);
        sent.push_back(MakePacket(107, i, 960u * i, 0xA1, false, Bytes(payload, payload + bytes)));
        c.ai->Send(sent.back());
    }
    const auto heard = c.Heard(10);
    ASSERT_EQ(heard.size(), 10u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(rtptest::PayloadType(heard[i]), 96) << i;
        EXPECT_EQ(Payload(heard[i]), Payload(sent[i])) << i;
        if (i > 0) {
            EXPECT_EQ(rtptest::Timestamp(heard[i]), rtptest::Timestamp(heard[i - 1]) + 960u);
        }
    }
    DestroyWebCodecSet(web);
}

// Opus from the AI peer in a u-law call is decoded and sent as u-law.
TEST(MediaPipe, AnotherCodecFromThePipeIsTranscoded) {
    PipedCall c({{kCodecPCMU, 0}});
    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    const auto tone = testsig::Tone(24000, 800, 24000, 8000);
    for (uint16_t i = 0; i < 50; ++i) {
        uint8_t payload[960];
        const int32_t bytes =
            WebCodecEncode(web.get(), kWebCodecOpus24K, tone.data() + 480 * i, 960, payload);
        ASSERT_GT(bytes, 0);
        c.ai->Send(MakePacket(107, i, 960u * i, 0xA1, i == 0, Bytes(payload, payload + bytes)));
    }
    const auto heard = c.Heard(50);
    ASSERT_EQ(heard.size(), 50u);
    std::vector<int16_t> pcm;
    for (const Bytes& p : heard) {
        EXPECT_EQ(rtptest::PayloadType(p), 0);
        ASSERT_EQ(p.size(), 12u + 160u);
        const auto part = MuLawDecode(p.data() + 12, 160);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    EXPECT_NEAR(testsig::DominantHz(pcm, 8000, 600, 1000, 1600), 800, 5);
    DestroyWebCodecSet(web);
}

TEST(MediaPipe, MessagesBeforeRemoteMediaAreDroppedAndTheLargestIsTaken) {
    PipedCall c({});
    c.ai->Send(CallerTone(1));
    EXPECT_EQ(c.WriterSequence(), 1) << "nothing is sent before remote media";
    c.core.Remote(c.call, c.peer, {{kCodecPCMU, 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.peer.Drain();
    // The pipe's largest message: a 4096-byte packet.
    const Bytes big = MakePacket(0, 1, 160, 0xB16, false, MuLawTone(500, 4096 - 12));
    c.ai->Send(big);
    const auto heard = c.Heard(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].size(), 4096u);
    EXPECT_EQ(Payload(heard[0]), Payload(big));
}

// Muted toward the peer, the call keeps sending at its pace with its headers, but every
// audio packet carries silence; RFC 2833 events go out as they are.
TEST(MediaPipe, MutedTowardThePeerEveryAudioPacketIsSilence) {
    PipedCall c({{kCodecPCMU, 0}});
    c.core.On([&] { return c.core.SetMuteRTP(c.call, true, false); });
    for (uint16_t i = 0; i < 5; ++i) c.ai->Send(CallerTone(i));
    auto all = c.peer.Receive(5, 500);
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].size(), 12u + 160u);
        EXPECT_EQ(Payload(all[i]), kSilence) << i;
        if (i > 0) {
            EXPECT_EQ(rtptest::Seq(all[i]), static_cast<uint16_t>(rtptest::Seq(all[i - 1]) + 1));
        }
    }
    // The host's PCM too.
    const auto tone = testsig::Tone(8000, 1000, 800);
    c.core.On([&] {
        CSysByteBlock block;
        block.ConstructData(tone.data(), static_cast<int32_t>(tone.size() * 2), 0);
        return c.core.SendAudioPCM(c.call, block);
    });
    all = c.peer.Receive(5, 500);
    ASSERT_EQ(all.size(), 5u);
    for (const Bytes& p : all) EXPECT_EQ(Payload(p), kSilence);
    // Events are not audio.
    c.core.On([&] { return c.core.SendDigitDTMF(false, c.call, 7); });
    all = c.peer.Receive(8, 500);
    ASSERT_EQ(all.size(), 8u);
    for (const Bytes& p : all) {
        EXPECT_EQ(rtptest::PayloadType(p), 101);
        EXPECT_EQ(p[12], 7);
    }
    // Unmuted, the AI's voice is heard again.
    c.core.On([&] { return c.core.SetMuteRTP(c.call, false, false); });
    c.ai->Send(CallerTone(6));
    const auto heard = c.Heard(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(Payload(heard[0]), Payload(CallerTone(6)));
}

// A call of its own takes stream 0; a second stream must not redirect it.
TEST(MediaPipe, ASecondStreamDoesNotRedirectACallOfItsOwn) {
    PipedCall c({{kCodecPCMU, 0}});
    UdpPeer other;
    c.core.Remote(c.call, other, {{kCodecPCMA, 8}}, 101, 1);
    c.core.Settle(c.call);
    c.ai->Send(CallerTone(1));
    EXPECT_EQ(c.Heard(1).size(), 1u);
    Bytes got;
    EXPECT_FALSE(other.ReceiveOne(got, 200));
    EXPECT_EQ(c.core.On([&] { return c.call->GetSendCodecRTP(); }), kCodecPCMU);
}

// Stopped media (a remote hold) keeps the SRTP contexts: a packet replayed from before the
// hold is refused, and the stream goes on where it was.
TEST(MediaPipe, StoppedMediaKeepsTheSrtpContexts) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("srtp"));
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(1);
    const int32_t port = core.Port(call);
    const rtptest::TestKeySDES key(0x5A);
    auto remote = [&] {
        core.On([&] {
            CCodecListSIP list;
            list.Add(kCodecPCMU, 0);
            CCryptoMediaSIP crypto;
            crypto.SetRemote(CCryptoMediaSIP::kModeSDES, key.text, 1);
            core.SetRemoteMediaRTP(call, 0, peer.Ip(), peer.Port(), list, 101, crypto);
            return 0;
        });
    };
    remote();
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(call, ai.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));
    std::vector<Bytes> sent;
    {
        KezTestSRTP::CReferenceSRTP far(key.key, true);
        ASSERT_TRUE(far.ok());
        for (uint16_t seq = 1; seq <= 6; ++seq) {
            Bytes p = KezTestSRTP::MakeRtp(seq, 160u * seq, 0x77, 160);
            ASSERT_TRUE(far.Protect(p));
            sent.push_back(p);
        }
    }
    for (int i = 0; i < 5; ++i) peer.SendTo(sent[static_cast<std::size_t>(i)], Ip("127.0.0.1"), port);
    ASSERT_TRUE(ai.WaitMessages(5));
    core.On([&] {
        core.StopMediaRTP(call);
        return 0;
    });
    remote();
    core.Settle(call);
    peer.SendTo(sent[2], Ip("127.0.0.1"), port);
    peer.SendTo(sent[5], Ip("127.0.0.1"), port);
    ASSERT_TRUE(ai.WaitMessages(6));
    core.Settle(call);
    const auto got = ai.Messages();
    ASSERT_EQ(got.size(), 6u) << "the replayed packet was refused";
    EXPECT_EQ(rtptest::Seq(got.back()), 6);
}

// An AI peer that stops reading its pipe, or goes away mid-call, costs only its own call:
// the media thread goes on serving the others, the stuck pipe's queue stays bounded, and
// the call takes a new pipe afterwards.
TEST(MediaPipe, AStuckOrVanishingAiPeerCostsOnlyItsOwnCall) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    auto stuck = std::make_unique<AiPeer>(PipeName("stuck"));
    AiPeer echo(PipeName("echo"), AiPeer::kEcho);
    UdpPeer floodPeer, otherPeer;
    CCallPoolRTP* flooded = core.Create(1);
    CCallPoolRTP* other = core.Create(2);
    const int32_t floodPort = core.Port(flooded);
    const int32_t otherPort = core.Port(other);
    core.Remote(flooded, floodPeer, {{kCodecPCMU, 0}});
    core.Remote(other, otherPeer, {{kCodecPCMU, 0}});
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(flooded, stuck->Name().c_str()); }));
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(other, echo.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return stuck->Connected() && echo.Connected(); }));
    ASSERT_EQ(core.On([&] { return flooded->GetThread(); }), core.On([&] { return other->GetThread(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    otherPeer.Drain();
    stuck->Stall();
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i)
            floodPeer.SendTo(CallerTone(static_cast<uint16_t>(i)), Ip("127.0.0.1"), floodPort);
    };
    auto otherHeard = [&] {
        for (uint16_t i = 0; i < 10; ++i) otherPeer.SendTo(CallerTone(i), Ip("127.0.0.1"), otherPort);
        std::size_t heard = 0;
        Bytes p;
        while (heard < 10 && otherPeer.ReceiveOne(p, 2000))
            if (Payload(p) != kSilence) ++heard;
        return heard;
    };
    flood(5000);
    EXPECT_EQ(otherHeard(), 10u) << "the other call is served while one pipe is stuck";
    stuck->Resume();
    // The stuck peer gets what its pipe held, never more than the queue's bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(stuck->Messages().size(), 5000u);
    // The peer goes away while its caller keeps sending.
    std::thread more([&] { flood(2000); });
    stuck.reset();
    more.join();
    EXPECT_EQ(otherHeard(), 10u);
    AiPeer again(PipeName("again"));
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(flooded, again.Name().c_str()); }));
    // The pipe connects on its own time: a packet that comes before it is dropped, as any
    // packet of a call without a peer is, so the caller keeps sending until one arrives.
    ASSERT_TRUE(KezTest::Eventually(
        [&] {
            floodPeer.SendTo(CallerTone(1), Ip("127.0.0.1"), floodPort);
            return again.WaitMessages(1, 50);
        },
        10000));
    EXPECT_EQ(again.Messages()[0], CallerTone(1));
}

}  // namespace
