// The send path over a real socket: the header cases, the three build modes, the
// hold-offs between sources, the PCM queue's pace and what reaches the recorder and
// the fork.
#include "media/srtp_sip.h"
#include "net/socket_error.h"

#include "tests/media/rtp_call_fixture.h"
#include "tests/media/rtp_send_scenarios.h"
#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace rtptest;

TEST(RtpSend, HeaderCases) {
    for (const SendScenario& s : SendScenarios()) {
        SCOPED_TRACE(s.name);
        SendEnv env;
        ASSERT_TRUE(env.ok);
        const Captures captured = s.run(env);
        std::vector<std::vector<Row>> rows;
        for (const auto& stream : captured) {
            rows.emplace_back();
            for (const Bytes& p : stream) rows.back().push_back(ParseRow(p));
        }
        s.check(rows);
    }
}

TEST(RtpSend, SrtpPacketsDecryptWithTheLocalKey) {
    LibrarySRTP library;
    SendEnv env;
    env.Media(env.a, env.ra, kCodecPCMU, 0, false, SendKey().text);
    env.Queue(env.a, 100);
    env.Steps(10);
    auto packets = Collect(env.ra, 5);
    ASSERT_EQ(packets.size(), 5u);
    KezTestSRTP::CReferenceSRTP far(SendKey().key, false);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(far.Unprotect(packets[i])) << i;
        EXPECT_EQ(packets[i].size(), 12u + 160u);
        EXPECT_EQ(Seq(packets[i]), 1 + i);
    }
}

Bytes PipePacket(uint8_t pt, bool marker, std::size_t payload, uint16_t seq = 7777, uint32_t ts = 123456) {
    Bytes body(payload);
    for (std::size_t i = 0; i < payload; ++i) body[i] = static_cast<uint8_t>(i * 3 + 1);
    return MakePacket(pt, seq, ts, 0xABCDEF, marker, body);
}

TEST(RtpSend, PassThroughKeepsPayloadAndMarkerAndTakesTheCallsNumbersAndPayloadType) {
    SendEnv env;
    // The peer negotiated its own number for the codec (as for a dynamic type).
    env.Media(env.a, env.ra, kCodecPCMA, 96);
    const uint32_t ssrc = env.On([&] { return env.a.GetWriter().GetSsrc(); });
    const Bytes in[] = {PipePacket(8, true, 160), PipePacket(8, false, 160, 9, 9),
                        PipePacket(8, false, 4084)};
    for (const Bytes& p : in) {
        env.On([&] {
            CPacketRTP record;
            EXPECT_TRUE(record.Parse(p.data(), static_cast<int32_t>(p.size())));
            record.mode = BuildModeRTP::Raw;
            return env.a.SendSourcePacketRTP(record, true);
        });
    }
    const auto out = Collect(env.ra, 3);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Bytes(out[i].begin() + 12, out[i].end()), Bytes(in[i].begin() + 12, in[i].end())) << i;
        EXPECT_EQ(PayloadType(out[i]), 96);
        EXPECT_EQ(Marker(out[i]), Marker(in[i]));
        EXPECT_EQ(Ssrc(out[i]), ssrc);
        EXPECT_EQ(Seq(out[i]), 1 + i);
        EXPECT_EQ(Timestamp(out[i]), 160u * (1 + i));
    }
    EXPECT_EQ(env.a.SentToRecorder(), 3);
    EXPECT_EQ(env.a.Forked(1).size(), 3u);

    // Nothing is built without a send codec, or from a payload type without a codec.
    const Bytes unknown = PipePacket(96, false, 20);
    EXPECT_FALSE(env.On([&] {
        CPacketRTP record;
        record.Parse(unknown.data(), static_cast<int32_t>(unknown.size()));
        record.mode = BuildModeRTP::Raw;
        return env.a.BuildAndSendRTP(record);
    }));
    env.On([&] {
        env.a.StopMedia();
        return 0;
    });
    EXPECT_FALSE(env.On([&] {
        CPacketRTP record;
        record.Parse(in[0].data(), static_cast<int32_t>(in[0].size()));
        record.mode = BuildModeRTP::Raw;
        return env.a.BuildAndSendRTP(record);
    }));
    Bytes got;
    EXPECT_FALSE(env.ra.ReceiveOne(got, 100));
}

TEST(RtpSend, HoldOffsKeepWavesAndKeepAlivesOffWhileOthersSend) {
    SendEnv env;
    env.Media(env.a, env.ra, kCodecPCMU, 0);
    auto wave = [&] {
        return env.On([&] {
            CAudioSilencePCM frame;
            frame.SetSilenceMs(20);
            CPacketRTP record;
            record.pcm = &frame;
            return env.a.SendWaveFrameRTP(record);
        });
    };
    auto pipe = [&] {
        const Bytes p = PipePacket(0, false, 160);
        env.On([&] {
            CPacketRTP record;
            record.Parse(p.data(), static_cast<int32_t>(p.size()));
            record.mode = BuildModeRTP::Raw;
            return env.a.SendSourcePacketRTP(record, true);
        });
    };
    EXPECT_TRUE(wave()) << "nothing holds a wave off at first";
    // While pipe audio keeps coming, the wave sends nothing.
    for (int i = 0; i < 30; ++i) {
        pipe();
        EXPECT_FALSE(wave());
    }
    // It resumes once 20 of its frames were dropped with no pipe packet in between.
    int dropped = 0;
    while (!wave()) ++dropped;
    // Twenty frames dropped since the last pipe packet: one in the loop above, nineteen here.
    EXPECT_EQ(dropped, 19);

    // A wave frame holds keep-alive silence off.
    int keepAlives = 0;
    for (int i = 0; i < 25; ++i) keepAlives += env.On([&] { return env.a.SendKeepAliveRTP(0); });
    EXPECT_EQ(keepAlives, 5);
    // A keep-alive that leaves lets a wave go at once.
    EXPECT_TRUE(wave());
}

TEST(RtpSend, KeepAliveSilenceAfterRemoteMediaAtTwentyMillisecondSteps) {
    SendEnv env;
    env.Media(env.a, env.ra, kCodecPCMU, 0, true);
    std::vector<int> at;  // the step each packet left in
    for (int step = 0; step < 30; ++step) {
        env.Steps(1);
        Bytes p;
        if (env.ra.ReceiveOne(p, step % 2 == 0 && step < 20 ? 1000 : 20)) {
            at.push_back(step);
            EXPECT_TRUE(Marker(p));
            EXPECT_EQ(p.size(), 12u + 160u);
            EXPECT_EQ(Bytes(p.begin() + 12, p.end()), Bytes(160, 0xFF)) << "mu-law silence";
        }
    }
    ASSERT_EQ(at.size(), 10u);
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int>(2 * i));
    EXPECT_EQ(env.a.SentToRecorder(), 0) << "keep-alives are not recorded";

    // PCM sent meanwhile holds keep-alives off.
    SendEnv busy;
    busy.Media(busy.a, busy.ra, kCodecPCMU, 0, true);
    busy.Queue(busy.a, 400);
    busy.Steps(1);  // the first keep-alive goes before any audio
    busy.Steps(39);
    const auto all = Collect(busy.ra);
    int silent = 0;
    for (const Bytes& p : all) silent += Bytes(p.begin() + 12, p.end()) == Bytes(160, 0xFF);
    EXPECT_EQ(all.size(), 21u);
    EXPECT_EQ(silent, 1) << "keep-alive silence interleaved with the host's audio";
}

TEST(RtpSend, AnEmptyBlockDropsTheQueueAndSends1500MsOfSilence) {
    SendEnv env;
    env.Media(env.a, env.ra, kCodecPCMU, 0);
    env.Queue(env.a, 5000);
    env.Steps(4);
    env.On([&] { return env.a.QueueBlockPCM(nullptr, 0); });
    env.Steps(200);
    const auto all = Collect(env.ra);
    ASSERT_EQ(all.size(), 2u + 75u);
    for (std::size_t i = 2; i < all.size(); ++i)
        EXPECT_EQ(Bytes(all[i].begin() + 12, all[i].end()), Bytes(160, 0xFF));
    EXPECT_EQ(env.a.SentToRecorder(), 77);

    // Without a send codec, blocks are dropped.
    SendEnv none;
    EXPECT_FALSE(none.On([&] {
        const Bytes b(320, 1);
        return none.a.QueueBlockPCM(b.data(), 320);
    }));
    EXPECT_EQ(none.On([&] { return none.a.GetQueuedBytesPCM(); }), 0);
}

TEST(RtpSend, NoDestinationSendsNothingAndReportsNothing) {
    LibrarySRTP library;
    ErrorSink errors;
    SendEnv env;
    env.On([&] {
        env.a.RemoteMedia(0, 4000, kCodecPCMU, 0, 101, SendKey().text, nullptr, true);
        return 0;
    });
    env.Queue(env.a, 200);
    env.Steps(20);
    env.On([&] { return env.a.SendDigit(4); });
    env.Steps(30);
    EXPECT_EQ(errors.count.load(), 0);
    // One keep-alive, ten PCM packets, eight event packets.
    EXPECT_EQ(env.a.Forked(1).size(), 1u + 10u + 8u)
        << "what the call would have sent still reaches the fork";
    // The port of remote media alone, or an address without a port, is no destination either.
    EXPECT_FALSE(env.On([&] { return env.a.HasDestinationRTP(); }));
    env.On([&] {
        env.a.SetRemoteAddressRTP(Ip("127.0.0.1"), 0);
        return 0;
    });
    EXPECT_FALSE(env.On([&] { return env.a.HasDestinationRTP(); }));
}

TEST(RtpSend, TheForkSeesReceivedAndSentDatagramsInClear) {
    LibrarySRTP library;
    SendEnv env;
    env.On([&] {
        env.a.RemoteMedia(env.ra.Ip(), env.ra.Port(), kCodecPCMU, 0, 101, SendKey().text, SendKey().text,
                          false);
        return 0;
    });
    KezTestSRTP::CReferenceSRTP peer(SendKey().key, true);
    Bytes in = MakePacket(0, 5, 800, 0x42, false, Bytes(160, 0x33));
    const Bytes clear = in;
    ASSERT_TRUE(peer.Protect(in));
    env.ra.SendTo(in, Ip("127.0.0.1"), env.a.GetPort());
    ASSERT_TRUE(WaitFor([&] { return env.a.Accepted() == 1; }));
    EXPECT_EQ(env.a.Forked(0), std::vector<Bytes>{clear});
    env.Queue(env.a, 20);
    env.Steps(2);
    const auto sent = env.a.Forked(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 12u + 160u) << "the fork gets the packet before SRTP";
}

}  // namespace
