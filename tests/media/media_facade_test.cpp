// The media facade driven by a test core on its own thread: start and stop, calls with
// and without a media thread, ports, links, callbacks (on the core's thread, in order),
// the inactivity and release sweeps, and releases racing the callbacks of their calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "media/media_thread.h"
#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"

namespace {

using namespace enginetest;
using rtptest::MakePacket;

// A call with a port on loopback and remote media toward `peer` in u-law.
CCallPoolRTP* CallToward(TestCore& core, int32_t id, const UdpPeer& peer, int32_t& port) {
    CCallPoolRTP* call = core.Create(id);
    EXPECT_NE(call, nullptr);
    port = core.Port(call);
    EXPECT_GT(port, 0);
    core.Remote(call, peer, {{kCodecPCMU, 0}});
    return call;
}

TEST(MediaFacade, StartsOnlyOnADispatcherThreadAndAStartAfterAFailureIsClean) {
    TestCore core;
    EXPECT_FALSE(core.StartMedia()) << "the test's own thread delivers no callbacks";
    EXPECT_EQ(core.GetLastErrorMedia(), 202);
    EXPECT_EQ(CMediaThreadList::Global().GetCount(), 0u) << "the failed start left nothing running";
    ASSERT_TRUE(core.Start());
    EXPECT_TRUE(core.Start()) << "a second start keeps the engine as it is";
    EXPECT_EQ(CMediaThreadList::Global().GetCount(), 1u);
    CCallPoolRTP* live = core.Create(1);
    CCallPoolRTP* released = core.Create(2);
    ASSERT_TRUE(live && released);
    core.On([&] {
        core.ReleaseCall(released);
        core.StopMedia();
        return 0;
    });
    CMediaMain& main = core.GetMediaMain();
    EXPECT_EQ(main.GetRegistry().GetLiveCount(), 0u);
    EXPECT_EQ(main.GetRegistry().GetReleasedCount(), 0u);
    EXPECT_EQ(CMediaThreadList::Global().GetCount(), 0u);
    // And again from the start.
    ASSERT_TRUE(core.Start());
    EXPECT_NE(core.Create(3), nullptr);
}

TEST(MediaFacade, ADeferredCallHasNoMediaThreadUntilLinked) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    CCallPoolRTP* leg = core.Create(7, true);
    ASSERT_NE(leg, nullptr);
    core.On([&] {
        EXPECT_EQ(leg->GetThread(), nullptr);
        EXPECT_FALSE(core.SendDigitDTMF(false, leg, 5));
        EXPECT_EQ(core.GetLastErrorMedia(), 211);
        EXPECT_FALSE(core.ConnectCallPipe(leg, "no-such-pipe"));
        EXPECT_EQ(core.GetLastErrorMedia(), 203);
        EXPECT_EQ(core.GetSendPayloadType(leg), -1);
        EXPECT_EQ(core.GetReceivedPayloadType(leg), -1);
        EXPECT_FALSE(core.LinkCalls(nullptr, leg));
        EXPECT_FALSE(core.LinkCalls(leg, nullptr));
        EXPECT_FALSE(core.LinkCalls(leg, leg));
        // Handlers run at once on this thread.
        EXPECT_TRUE(core.SetTimeoutRTP(leg, 5));
        EXPECT_TRUE(core.SetCallValue(leg, 2));
        EXPECT_EQ(leg->GetCallValue(), 2);
        return 0;
    });
    EXPECT_GT(core.Port(leg), 0) << "a deferred call still binds its port";
}

TEST(MediaFacade, PortsOpenOnceSkipBusyOnesAndGoBackOnRelease) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    // Four even ports, three of them held by someone else.
    std::vector<std::unique_ptr<UdpPeer>> held;
    int low = 0;
    for (int attempt = 0; attempt < 50 && !low; ++attempt) {
        const int base =
            20000 +
            2 * static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + attempt * 104729u) % 20000u);
        held.clear();
        for (int p = base; p < base + 6; p += 2) {
            held.push_back(std::make_unique<UdpPeer>("127.0.0.1", p));
            if (!held.back()->Ok()) break;
        }
        UdpPeer free("127.0.0.1", base + 6);
        if (held.size() == 3 && held.back()->Ok() && free.Ok()) low = base;
    }
    ASSERT_GT(low, 0);
    core.On([&] { return core.GetPortPoolRTP().SetPortRange(low, low + 7); });
    CCallPoolRTP* a = core.Create(1);
    CCallPoolRTP* b = core.Create(2);
    EXPECT_EQ(core.Port(a), low + 6) << "the busy ports were passed over";
    EXPECT_EQ(core.Port(a), low + 6) << "a second open keeps the port";
    core.On([&] {
        int32_t port = 0;
        EXPECT_FALSE(core.OpenPortRTP(b, "127.0.0.1", port));
        EXPECT_EQ(port, -1);
        EXPECT_EQ(core.GetLastErrorMedia(), 201);
        EXPECT_EQ(b->GetLastError(), 201);
        EXPECT_EQ(b->GetPortRTP(), -1);
        // An address no port can be bound on fails at once.
        EXPECT_FALSE(core.OpenPortRTP(b, "300.1.2.3", port));
        EXPECT_EQ(core.GetLastErrorMedia(), 201);
        core.ReleaseCall(a);
        return 0;
    });
    EXPECT_EQ(core.Port(b), low + 6) << "a released call's port is handed out again";
}

TEST(MediaFacade, DigitsArriveOnTheCoreThreadInTheOrderTheyCame) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    int32_t port = 0;
    CCallPoolRTP* call = CallToward(core, 42, peer, port);
    core.Settle(call);
    const uint8_t digits[] = {1, 5, 9, 0, 11, 10, 16};
    uint16_t seq = 1;
    for (std::size_t i = 0; i < sizeof digits; ++i) {
        const uint32_t ts = 1000 + static_cast<uint32_t>(i) * 8000;
        // Every packet of one event shares its timestamp: one report per event.
        for (int copy = 0; copy < 3; ++copy)
            peer.SendTo(EventPacket(digits[i], seq++, ts, copy == 2), Ip("127.0.0.1"), port);
    }
    // An event code above 16 is not a digit.
    peer.SendTo(EventPacket(17, seq++, 99999), Ip("127.0.0.1"), port);
    ASSERT_TRUE(core.WaitFor("digit", sizeof digits));
    core.Settle(call);
    const auto got = core.Callbacks("digit");
    ASSERT_EQ(got.size(), sizeof digits);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, digits[i]);
        EXPECT_EQ(got[i].kind, 0);
        EXPECT_EQ(got[i].call, call);
        EXPECT_EQ(got[i].id, 42);
        EXPECT_EQ(got[i].thread, core.CoreThread());
    }
}

TEST(MediaFacade, TheInactivityCheckReportsAtItsLimitAndEverySweepAfter) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    int32_t port = 0;
    CCallPoolRTP* call = CallToward(core, 9, peer, port);
    core.On([&] {
        core.SetTimeoutRTP(call, 3);
        core.SuspendTimeoutRTP(call, false, false);
        return 0;
    });
    auto sweepsGive = [&](int sweeps) {
        core.ClearCallbacks();
        for (int i = 0; i < sweeps; ++i) core.Sweep1s();
        core.Settle(call);
        return core.Callbacks("timeout").size();
    };
    EXPECT_EQ(sweepsGive(2), 0u);
    EXPECT_EQ(sweepsGive(1), 1u) << "the third sweep without packets";
    EXPECT_EQ(sweepsGive(2), 2u) << "and every sweep after it";
    EXPECT_EQ(core.Callbacks("timeout")[0].thread, core.CoreThread());
    peer.SendTo(MakePacket(0, 1, 160, 77, false, MuLawTone(1000, 160)), Ip("127.0.0.1"), port);
    core.Settle(call);
    EXPECT_EQ(sweepsGive(2), 0u) << "one datagram starts the count again";
    // Resuming the check always starts the count again, whatever the second flag says.
    core.On([&] {
        core.SuspendTimeoutRTP(call, false, false);
        return 0;
    });
    EXPECT_EQ(sweepsGive(2), 0u);
    EXPECT_EQ(sweepsGive(1), 1u);
    core.On([&] {
        core.SuspendTimeoutRTP(call, true, false);
        return 0;
    });
    EXPECT_EQ(sweepsGive(5), 0u) << "suspended";
}

TEST(MediaFacade, ReleasedCallsLiveUntilTheSweepBehindTheirCallbacks) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    int32_t port = 0;
    CCallPoolRTP* call = CallToward(core, 5, peer, port);
    core.Settle(call);
    CMediaMain& main = core.GetMediaMain();
    // The callbacks are raised while the core is busy, so they wait in its queue while the
    // call is released and swept.
    core.On([&] {
        for (uint16_t i = 0; i < 20; ++i)
            peer.SendTo(EventPacket(i % 10, i + 1, 500 + i * 960u), Ip("127.0.0.1"), port);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        core.ReleaseCall(call);
        EXPECT_EQ(main.GetRegistry().GetReleasedCount(), 1u) << "released, not destroyed";
        main.OnReleaseSweep();
        EXPECT_EQ(main.GetSweepingCount(), 1u) << "the sweep runs behind the queued callbacks";
        return 0;
    });
    ASSERT_TRUE(core.WaitFor("digit", 20));
    core.On([] { return 0; });
    for (const Callback& c : core.Callbacks("digit")) EXPECT_EQ(c.id, 5) << "read from the call as delivered";
    EXPECT_EQ(main.GetSweepingCount(), 0u);
    EXPECT_EQ(main.GetRegistry().GetReleasedCount(), 0u);
    // A sweep with nothing released does nothing; one after a release destroys it.
    CCallPoolRTP* next = core.Create(6);
    core.On([&] {
        main.OnReleaseSweep();
        core.ReleaseCall(next);
        main.OnReleaseSweep();
        return 0;
    });
    core.On([] { return 0; });
    EXPECT_EQ(main.GetSweepingCount(), 0u);
}

// Media threads keep raising callbacks for calls that the core releases and sweeps
// meanwhile: every callback must still find its call (AddressSanitizer), and nothing may
// race (ThreadSanitizer).
TEST(MediaFacade, ReleasesRacingCallbacksNeverDeliverAFreedCall) {
    TestCore core;
    core.GetMediaMain().GetPool().SetProcessorLimit(2);
    ASSERT_TRUE(core.Start());
    constexpr int kCalls = 12;
    struct Leg {
        std::unique_ptr<UdpPeer> peer = std::make_unique<UdpPeer>();
        CCallPoolRTP* call = nullptr;
        int32_t port = 0;
    };
    std::vector<Leg> legs(kCalls);
    std::set<int32_t> ids;
    for (int i = 0; i < kCalls; ++i) {
        legs[static_cast<std::size_t>(i)].call = CallToward(
            core, 100 + i, *legs[static_cast<std::size_t>(i)].peer, legs[static_cast<std::size_t>(i)].port);
        ids.insert(100 + i);
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (uint32_t n = 0; !stop; ++n)
            for (Leg& leg : legs)
                leg.peer->SendTo(
                    EventPacket(static_cast<uint8_t>(n % 12), static_cast<uint16_t>(n), n * 960u),
                    Ip("127.0.0.1"), leg.port);
    });
    ASSERT_TRUE(core.WaitFor("digit", 50));
    for (int i = 0; i < kCalls; ++i) {
        core.On([&] {
            core.ReleaseCall(legs[static_cast<std::size_t>(i)].call);
            if (i % 3 == 0) core.GetMediaMain().OnReleaseSweep();
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    core.On([&] {
        core.GetMediaMain().OnReleaseSweep();
        return 0;
    });
    stop = true;
    sender.join();
    core.On([] { return 0; });
    for (const Callback& c : core.Callbacks("digit")) {
        EXPECT_TRUE(ids.count(c.id)) << c.id;
        EXPECT_EQ(c.thread, core.CoreThread());
    }
    EXPECT_EQ(core.GetMediaMain().GetSweepingCount(), 0u);
}

TEST(MediaFacade, AnEmptyPcmBlockDropsTheQueueAndSendsSilenceAtRealTime) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    int32_t port = 0;
    CCallPoolRTP* call = CallToward(core, 3, peer, port);
    // The keep-alive silence after remote media goes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    peer.Drain();
    const auto tone = testsig::Tone(8000, 1000, 16000);
    core.On([&] {
        CSysByteBlock block;
        block.ConstructData(tone.data(), static_cast<int32_t>(tone.size() * 2), 0);
        EXPECT_TRUE(core.SendAudioPCM(call, block));
        EXPECT_TRUE(core.SendAudioPCM(call, CSysByteBlock()));
        return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto packets = peer.Receive(200, 500);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1500 ms of 20 ms packets, all silence: the tone was dropped.
    EXPECT_EQ(packets.size(), 75u);
    for (const Bytes& p : packets) {
        ASSERT_EQ(p.size(), 12u + 160u);
        EXPECT_EQ(Payload(p), Bytes(160, 0xFF));
    }
    EXPECT_GT(took, 1.2) << "the silence left faster than real time";
}

TEST(MediaFacade, PayloadTypesAreReportedAsNegotiatedAndAsReceived) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(8);
    const int32_t port = core.Port(call);
    EXPECT_EQ(core.On([&] { return core.GetSendPayloadType(call); }), -1);
    core.Remote(call, peer, {{kCodecOpus48K, 96}, {kCodecPCMU, 0}});
    core.Settle(call);
    EXPECT_EQ(core.On([&] { return core.GetSendPayloadType(call); }), 96);
    EXPECT_EQ(core.On([&] { return core.GetReceivedPayloadType(call); }), -1);
    peer.SendTo(MakePacket(8, 1, 160, 5, false, Bytes(160, 0xD5)), Ip("127.0.0.1"), port);
    core.Settle(call);
    EXPECT_EQ(core.On([&] { return core.GetReceivedPayloadType(call); }), 8);
    // Stopped media keeps what was negotiated.
    core.On([&] {
        core.StopMediaRTP(call);
        return 0;
    });
    core.Settle(call);
    EXPECT_EQ(core.On([&] { return core.GetSendPayloadType(call); }), 96);
}

TEST(MediaFacade, LinkingMovesTheSecondCallsSocketToTheFirstCallsThreadWithItsPort) {
    TestCore core;
    core.GetMediaMain().GetPool().SetProcessorLimit(2);
    ASSERT_TRUE(core.Start());
    UdpPeer caller, recorder;
    CCallPoolRTP* main = core.Create(1);
    CCallPoolRTP* leg = core.Create(2);  // carried by a media thread before the link
    const int32_t legPort = core.Port(leg);
    CMediaThread* thread = core.On([&] { return main->GetThread(); });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->GetLoad(), 2u);
    ASSERT_TRUE(core.On([&] { return core.LinkCalls(main, leg); }));
    core.On([&] {
        EXPECT_EQ(leg->GetThread(), thread);
        EXPECT_EQ(main->linkPartner, leg);
        EXPECT_EQ(leg->linkedBy, main);
        EXPECT_EQ(leg->GetPort(), legPort) << "the socket kept its port";
        EXPECT_EQ(leg->GetPortRTP(), legPort);
        return 0;
    });
    EXPECT_EQ(thread->GetLoad(), 1u) << "the leg has no steps of its own";
    // The leg's remote media names its targets; what reaches its socket is read on the
    // first call's thread.
    core.Remote(leg, recorder, {{kCodecPCMU, 0}}, 101, 0);
    core.Remote(leg, recorder, {{kCodecPCMA, 8}}, 101, 1);
    core.Remote(main, caller, {{kCodecPCMU, 0}});
    core.Settle(leg);
    // A leg's targets are where it sends; a source it hears from proves itself first.
    for (uint16_t i = 1; i <= CSocketRTP::kLatchPackets; ++i)
        recorder.SendTo(MakePacket(0, i, 160u * i, 9, false, Bytes(160, 0xFF)), Ip("127.0.0.1"), legPort);
    core.Settle(leg);
    EXPECT_EQ(core.On([&] { return core.GetReceivedPayloadType(leg); }), 0);
    core.On([&] {
        EXPECT_TRUE(leg->IsSecondOfLink());
        EXPECT_EQ(leg->GetMediaPartner(), main);
        EXPECT_TRUE(main->IsForkingEnabled());
        EXPECT_EQ(leg->GetSendCodecRTP(), -1) << "remote media of a leg keeps its send codec";
        EXPECT_EQ(leg->GetStreamTarget(1).codecs.First().codecIndex, kCodecPCMA);
        EXPECT_EQ(leg->GetStreamTarget(0).port, recorder.Port());
        return 0;
    });
    // A leg's inactivity is nobody's business: its peer sends nothing by design.
    core.On([&] {
        core.SetTimeoutRTP(leg, 1);
        core.SuspendTimeoutRTP(leg, false, false);
        return 0;
    });
    for (int i = 0; i < 3; ++i) core.Sweep1s();
    core.Settle(leg);
    EXPECT_TRUE(core.Callbacks("timeout").empty());
    // The first call goes; the leg stays usable and is released on its own later.
    core.On([&] {
        core.ReleaseCall(main);
        EXPECT_EQ(leg->linkedBy, nullptr);
        core.ReleaseCall(leg);
        return 0;
    });
    EXPECT_EQ(thread->GetLoad(), 0u);
}

TEST(MediaFacade, ARecordingLegCreatedDeferredIsPlacedByItsLink) {
    TestCore core;
    ASSERT_TRUE(core.Start());
    CCallPoolRTP* main = core.Create(1);
    CCallPoolRTP* leg = core.Create(2, true);
    const int32_t legPort = core.Port(leg);
    ASSERT_TRUE(core.On([&] { return core.LinkCalls(main, leg); }));
    core.On([&] {
        EXPECT_EQ(leg->GetThread(), main->GetThread());
        EXPECT_TRUE(leg->IsAttached());
        EXPECT_EQ(leg->GetPort(), legPort);
        return 0;
    });
    // Linking the leg to another call first takes it out of the first link.
    CCallPoolRTP* other = core.Create(3);
    ASSERT_TRUE(core.On([&] { return core.LinkCalls(other, leg); }));
    core.On([&] {
        EXPECT_EQ(main->linkPartner, nullptr);
        EXPECT_EQ(other->linkPartner, leg);
        EXPECT_EQ(leg->GetMediaPartner(), other);
        return 0;
    });
}

}  // namespace
