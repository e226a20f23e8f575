// The receive path over a real socket: a crafted sender on loopback, the call's 10 ms
// steps driven by the test, and what reached the call's slots.
#include "media/codec_set.h"
#include "media/sdes_key.h"
#include "media/srtp_sip.h"
#include "net/socket_error.h"

#include "tests/media/rtp_call_fixture.h"
#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using rtptest::Bytes;
using rtptest::CallOnLoop;
using rtptest::ErrorSink;
using rtptest::Ip;
using rtptest::LibrarySRTP;
using rtptest::MakePacket;
using rtptest::UdpPeer;
using rtptest::WaitFor;

constexpr int kNone = -1;
constexpr uint32_t kSsrc = 0x1234567;

// Each packet's 20 ms of mu-law is one code, so every decoded frame names its packet.
uint8_t CodeOf(int id) {
    return static_cast<uint8_t>(0x80 + (id % 100));
}

std::map<int16_t, int> DecodedIds() {
    CCodecSet set;
    set.Create();
    std::map<int16_t, int> ids;
    for (int id = 0; id < 100; ++id) {
        const std::vector<uint8_t> payload(160, CodeOf(id));
        int16_t pcm[160];
        int32_t bytes = 0;
        set.Decode(kCodecPCMU, payload.data(), 160, pcm, sizeof pcm, &bytes);
        ids[pcm[0]] = id;
    }
    return ids;
}

struct Pkt {
    int id;
    uint16_t seq;
    uint32_t ts;
    bool marker = false;
};

// A sender on loopback and the call it talks to, configured for PCMU with the sender's
// address as remote media.
struct Link {
    CallOnLoop c;
    UdpPeer peer;
    int sent = 0;
    std::map<int16_t, int> ids = DecodedIds();

    Link() {
        c.On([&] {
            c.call.RemoteMedia(peer.Ip(), peer.Port(), kCodecPCMU, 0);
            c.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, true);
            return 0;
        });
    }
    void Send(const Pkt& p) {
        ASSERT_TRUE(peer.SendTo(MakePacket(0, p.seq, p.ts, kSsrc, p.marker, Bytes(160, CodeOf(p.id))),
                                Ip("127.0.0.1"), c.Port()));
        ++sent;
    }
    void WaitAccepted() {
        ASSERT_TRUE(WaitFor([&] { return c.call.Accepted() >= sent; })) << "datagrams did not arrive";
    }
    // One 10 ms step: the id of the frame handed to the recorder, or kNone.
    std::vector<int> Pull(int n) {
        return c.On([&] {
            std::vector<int> out;
            for (int i = 0; i < n; ++i) {
                const std::size_t before = c.call.Frames().size();
                c.call.Step10ms();
                const auto frames = c.call.Frames();
                if (frames.size() == before) {
                    out.push_back(kNone);
                    continue;
                }
                const auto it = ids.find(frames.back().pcm[0]);
                out.push_back(it == ids.end() ? -2 : it->second);
            }
            return out;
        });
    }
};

// Ticks of 20 ms: the packets sent in each, then two pulls.
using Plan = std::vector<std::vector<Pkt>>;

std::vector<int> RunPlan(Link& link, const Plan& plan, int extraTicks = 0) {
    std::vector<int> frames;
    for (std::size_t t = 0; t < plan.size() + static_cast<std::size_t>(extraTicks); ++t) {
        if (t < plan.size()) {
            // Long bursts go in slices that the socket's queue can hold.
            for (std::size_t i = 0; i < plan[t].size(); ++i) {
                link.Send(plan[t][i]);
                if (i % 50 == 49) link.WaitAccepted();
            }
            link.WaitAccepted();
        }
        for (int f : link.Pull(2)) frames.push_back(f);
    }
    return frames;
}

// One packet per tick: id = tick + 1, sequence from `seq0`, timestamp from `ts0`.
Plan Steady(int count, uint16_t seq0 = 1000, uint32_t ts0 = 0) {
    Plan plan;
    for (int id = 1; id <= count; ++id)
        plan.push_back({{id, static_cast<uint16_t>(seq0 + id), ts0 + 160u * static_cast<uint32_t>(id)}});
    return plan;
}

// The ids in the order first played, and how many frames each got.
std::vector<int> Played(const std::vector<int>& frames) {
    std::vector<int> order;
    for (int f : frames)
        if (f != kNone && (order.empty() || order.back() != f)) order.push_back(f);
    return order;
}
int FramesOf(const std::vector<int>& frames, int id) {
    return static_cast<int>(std::count(frames.begin(), frames.end(), id));
}
// Frames with nothing between the first played frame and the last.
int Holes(const std::vector<int>& frames) {
    const auto first = std::find_if(frames.begin(), frames.end(), [](int f) { return f != kNone; });
    const auto last = std::find_if(frames.rbegin(), frames.rend(), [](int f) { return f != kNone; }).base();
    return first < last ? static_cast<int>(std::count(first, last, kNone)) : 0;
}

std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(RtpReceive, JitterBufferTableFromACraftedSender) {
    struct Case {
        const char* name;
        std::function<Plan()> plan;
        std::function<void(const std::vector<int>&, Link&)> check;
    };
    auto losses = [](int k) {
        return [k] {
            Plan p = Steady(50);
            for (int i = 0; i < k; ++i) p[20 + i].clear();  // ids 21 .. 20 + k lost
            return p;
        };
    };
    auto concealed = [](int k) {
        return [k](const std::vector<int>& f, Link&) {
            // Packet 20 is repeated once per lost packet (two frames each), without a hole.
            EXPECT_EQ(FramesOf(f, 20), 2 + 2 * k);
            EXPECT_EQ(Holes(f), 0);
            auto played = Played(f);
            auto want = Range(1, 20);
            for (int id = 21 + k; id <= played.back(); ++id) want.push_back(id);
            EXPECT_EQ(played, want);
        };
    };
    const Case cases[] = {
        {"one loss", losses(1), concealed(1)},
        {"two losses", losses(2), concealed(2)},
        {"three losses", losses(3), concealed(3)},
        {"four losses", losses(4), concealed(4)},
        {"five losses", losses(5),
         [](const std::vector<int>& f, Link&) {
             // Four repeats, then the buffer starts over and fills again.
             EXPECT_EQ(FramesOf(f, 20), 2 + 2 * 4);
             EXPECT_GT(Holes(f), 0);
             const auto played = Played(f);
             ASSERT_GT(played.size(), 21u);
             EXPECT_EQ(played[20], 26);
             EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
         }},
        {"reordering",
         [] {
             Plan p = Steady(40);
             std::swap(p[15], p[16]);    // 17 before 16
             p[30].push_back(p[31][0]);  // 32 with 31 in one tick, in reverse
             std::swap(p[30][0], p[30][1]);
             p[31].clear();
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             const auto played = Played(f);
             EXPECT_EQ(played, Range(1, played.back()));
             for (int id = 1; id < played.back(); ++id) EXPECT_EQ(FramesOf(f, id), 2) << id;
             EXPECT_EQ(Holes(f), 0);
         }},
        {"duplicates",
         [] {
             Plan p = Steady(40);
             for (auto& tick : p) tick.push_back(tick[0]);
             p[20].push_back(p[18][0]);  // an old duplicate, after it was played
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             const auto played = Played(f);
             EXPECT_EQ(played, Range(1, played.back()));
             for (int id = 1; id < played.back(); ++id) EXPECT_EQ(FramesOf(f, id), 2) << id;
         }},
        {"marker flush",
         [] {
             Plan p = Steady(40);
             p[15][0].marker = true;  // a new talk spurt starts with packet 16
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             // Everything queued before the marker is played out of the ring; nothing is lost.
             const auto played = Played(f);
             EXPECT_EQ(played, Range(1, played.back()));
             for (int id = 1; id < played.back(); ++id) EXPECT_EQ(FramesOf(f, id), 2) << id;
         }},
        {"over 1000 packets",
         [] {
             Plan p(1);
             for (int id = 1; id <= 1050; ++id)
                 p[0].push_back({id, static_cast<uint16_t>(id), 160u * static_cast<uint32_t>(id)});
             Plan tail = Steady(20, 1050, 160u * 1050);
             p.insert(p.end(), tail.begin(), tail.end());
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             // The buffer started over at the 1002nd packet and plays what came after it
             // (less what catching up skips): never the start of the burst.
             const auto played = Played(f);
             ASSERT_FALSE(played.empty());
             EXPECT_GE(played.front(), 3);
             EXPECT_LE(played.front(), 10);
         }},
        {"timestamp wrap with a late packet of the old epoch",
         [] {
             Plan p = Steady(40, 1000, 0xFFFFF000u - 160u);  // id 26 is the first after the wrap
             std::swap(p[24], p[26]);                        // 25 (old epoch) comes after 27
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             const auto played = Played(f);
             EXPECT_EQ(played, Range(1, played.back()));
             EXPECT_EQ(Holes(f), 0);
         }},
        {"a reordered packet near 0xC0000000",
         [] {
             Plan p = Steady(40, 1000, 0xBFFFF000u - 160u);  // crosses 0xBFFFFFFF at id 26
             std::swap(p[26], p[27]);                        // a lower timestamp up there is no wrap
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             const auto played = Played(f);
             EXPECT_EQ(played, Range(1, played.back()));
             EXPECT_EQ(Holes(f), 0);
             EXPECT_GT(played.back(), 30);
         }},
        {"a loss across the sequence wrap",
         [] {
             Plan p = Steady(40, static_cast<uint16_t>(65535 - 20));  // id 20 has 65535
             p[20].clear();                                           // sequence 0 lost
             return p;
         },
         [](const std::vector<int>& f, Link&) {
             EXPECT_EQ(FramesOf(f, 20), 4);
             EXPECT_EQ(Holes(f), 0);
             const auto played = Played(f);
             ASSERT_GT(played.size(), 21u);
             EXPECT_EQ(played[20], 22);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        const auto frames = RunPlan(link, c.plan(), 10);
        c.check(frames, link);
    }
}

// ---- latching ----

Bytes Audio(uint16_t seq, uint32_t ssrc = kSsrc) {
    return MakePacket(0, seq, 160u * seq, ssrc, false, Bytes(160, 0xFF));
}

// What the call sends while the test sends a PCM block into it: where does it arrive?
int SentTo(CallOnLoop& c, const UdpPeer& a, const UdpPeer& b) {
    a.Drain();
    b.Drain();
    c.On([&] {
        const Bytes block(320, 0);
        c.call.QueueBlockPCM(block.data(), 320);
        return 0;
    });
    c.Steps(2);
    Bytes got;
    if (a.ReceiveOne(got, 300)) return 1;
    if (b.ReceiveOne(got, 50)) return 2;
    return 0;
}

TEST(RtpReceive, LatchingTable) {
    LibrarySRTP library;
    ErrorSink errors;
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    char keyText[41];
    EncodeKeySaltBase64(key, keyText);

    struct Case {
        const char* name;
        bool sdpAny;  // remote media gave 0.0.0.0
        bool srtp;    // inbound key set
        // Sends from A (the SDP address) and B (another source on 127.0.0.2); returns
        // the number of packets that should have reached the pipe.
        std::function<int(CallOnLoop&, UdpPeer&, UdpPeer&, int&)> run;
        int wantDestination;  // 1 A, 2 B, 0 nothing sent
    };
    auto send = [](UdpPeer& from, CallOnLoop& c, const Bytes& d) {
        ASSERT_TRUE(from.SendTo(d, Ip("127.0.0.1"), c.Port()));
    };
    const Case cases[] = {
        {"the SDP address counts at once", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer&, int&) {
             send(a, c, Audio(1));
             return 1;
         },
         1},
        {"another source after four valid packets", false, false,
         [&](CallOnLoop& c, UdpPeer&, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 4; ++s) send(b, c, Audio(s));
             return 1;  // only the fourth
         },
         2},
        {"three packets of another source do not latch", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 3; ++s) send(b, c, Audio(s));
             send(a, c, Audio(100));  // a marker that the pipe saw the call's own peer
             return 1;
         },
         1},
        {"the peer's packets between them start the count again", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 3; ++s) send(b, c, Audio(s));
             send(a, c, Audio(50));
             for (uint16_t s = 4; s <= 6; ++s) send(b, c, Audio(s));
             send(a, c, Audio(51));
             return 2;
         },
         1},
        {"an SSRC change starts the count again", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 3; ++s) send(b, c, Audio(s));
             send(b, c, Audio(4, 0x999));
             send(a, c, Audio(60));
             return 1;
         },
         1},
        {"invalid datagrams never latch nor reach the pipe", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int& inactivity) {
             c.On([&] {
                 c.call.SuspendTimeoutRTP(false);
                 c.call.InactivityStepRTP();
                 c.call.InactivityStepRTP();
                 return 0;
             });
             for (int i = 0; i < 8; ++i) {
                 Bytes bad = Audio(static_cast<uint16_t>(i + 1));
                 switch (i % 4) {
                     case 0:
                         bad[0] = 0x40;
                         break;  // version 1
                     case 1:
                         bad[1] = 96;
                         break;  // unknown payload type
                     case 2:
                         bad.resize(12);
                         break;  // no payload
                     case 3:
                         bad = MakePacket(101, 9, 9, kSsrc, false, Bytes{1, 2});
                         break;  // short event
                 }
                 send(b, c, bad);
                 send(a, c, bad);
             }
             EXPECT_TRUE(WaitFor([&] { return rtptest::ReceiveQueueBytes(c.Port()) == 0; }));
             inactivity = 2;
             return 0;
         },
         1},
        {"failed SRTP authentication neither latches nor counts", false, true,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             uint8_t wrong[30];
             for (int i = 0; i < 30; ++i) wrong[i] = static_cast<uint8_t>(key[i] ^ 0x5A);
             KezTestSRTP::CReferenceSRTP bad(wrong, true), good(key, true);
             for (uint16_t s = 1; s <= 6; ++s) {
                 Bytes p = Audio(s);
                 bad.Protect(p);
                 send(b, c, p);
             }
             Bytes ok = Audio(7);
             good.Protect(ok);
             send(a, c, ok);
             return 1;
         },
         1},
        {"one authenticated packet latches", false, true,
         [&](CallOnLoop& c, UdpPeer&, UdpPeer& b, int&) {
             KezTestSRTP::CReferenceSRTP good(key, true);
             Bytes ok = Audio(1);
             good.Protect(ok);
             send(b, c, ok);
             return 1;
         },
         2},
        {"0.0.0.0 sends nothing until a source proves itself", true, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer&, int&) {
             EXPECT_EQ(SentTo(c, a, a), 0);
             for (uint16_t s = 1; s <= 4; ++s) send(a, c, Audio(s));
             return 1;
         },
         1},
        {"the SDP address takes the call back at once", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 4; ++s) send(b, c, Audio(s));
             EXPECT_TRUE(WaitFor([&] { return c.call.Accepted() == 1; }));
             send(a, c, Audio(90));
             return 2;
         },
         1},
        {"remote media again with the same address keeps the latched source", false, false,
         [&](CallOnLoop& c, UdpPeer& a, UdpPeer& b, int&) {
             for (uint16_t s = 1; s <= 4; ++s) send(b, c, Audio(s));
             EXPECT_TRUE(WaitFor([&] { return c.call.Accepted() == 1; }));
             c.On([&] {
                 c.call.RemoteMedia(a.Ip(), a.Port(), kCodecPCMU, 0);
                 return 0;
             });
             return 1;
         },
         2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CallOnLoop c;
        UdpPeer a("127.0.0.1"), b("127.0.0.2");
        ASSERT_TRUE(c.opened && a.Ok() && b.Ok());
        c.On([&] {
            c.call.RemoteMedia(k.sdpAny ? 0 : a.Ip(), k.sdpAny ? 0 : a.Port(), kCodecPCMU, 0, 101, nullptr,
                               k.srtp ? keyText : nullptr);
            return 0;
        });
        const int errorsBefore = errors.count.load();
        int inactivity = 0;
        const int want = k.run(c, a, b, inactivity);
        ASSERT_TRUE(WaitFor([&] { return c.call.Accepted() >= want; }));
        // Whatever else was sent had its turn before the last datagram was handled.
        c.Steps(0);
        EXPECT_EQ(c.call.Accepted(), want);
        EXPECT_EQ(c.On([&] { return c.call.GetInactivityCountRTP(); }), inactivity);
        const UdpPeer& other = k.wantDestination == 2 ? a : b;
        const int where = SentTo(c, a, b);
        EXPECT_EQ(where, k.wantDestination) << "sent to the wrong place";
        (void)other;
        EXPECT_EQ(errors.count.load(), errorsBefore) << "a send was reported as failed";
    }
}

// ---- telephone events, gates and inactivity ----

Bytes Event(uint16_t seq, uint32_t ts, uint8_t code, bool end, uint8_t pt = 101) {
    return MakePacket(pt, seq, ts, kSsrc, !end, Bytes{code, static_cast<uint8_t>(end ? 0x8A : 0x0A), 0, 160});
}

TEST(RtpReceive, TelephoneEventsReportOncePerEvent) {
    Link link;
    UdpPeer& p = link.peer;
    const int port = link.c.Port();
    const uint32_t lo = Ip("127.0.0.1");
    auto settle = [&](int accepted) {
        p.SendTo(Audio(500), lo, port);
        ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() >= accepted; }));
    };
    // Two packets of one digit, the second with the end bit: one report.
    p.SendTo(Event(1, 8000, 5, false), lo, port);
    p.SendTo(Event(2, 8000, 5, true), lo, port);
    p.SendTo(Event(3, 8000, 5, true), lo, port);
    // Event codes of 17 and more are not digits.
    p.SendTo(Event(4, 9000, 17, false), lo, port);
    settle(1);
    EXPECT_EQ(link.c.call.DigitsRFC2833(), std::vector<int32_t>{5});

    // After 601 audio packets without an event, a timestamp seen before is new again.
    for (uint16_t s = 0; s < 601; ++s) {
        p.SendTo(Audio(static_cast<uint16_t>(1000 + s)), lo, port);
        if (s % 50 == 49) {
            ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() >= 2 + s; }));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() >= 602; }));
    p.SendTo(Event(5, 8000, 7, false), lo, port);
    settle(603);
    EXPECT_EQ(link.c.call.DigitsRFC2833(), (std::vector<int32_t>{5, 7}));

    // The negotiated type counts only with the match flag.
    link.c.On([&] {
        link.c.call.SetTelephoneEventRTP(96);
        link.c.call.SetDetectRFC2833(true, false);
        return 0;
    });
    p.SendTo(Event(6, 20000, 1, false, 96), lo, port);  // unknown payload type: dropped
    settle(604);
    link.c.On([&] {
        link.c.call.SetDetectRFC2833(true, true);
        return 0;
    });
    p.SendTo(Event(7, 21000, 2, false, 96), lo, port);
    settle(605);
    EXPECT_EQ(link.c.call.DigitsRFC2833(), (std::vector<int32_t>{5, 7, 2}));
    EXPECT_EQ(link.c.call.PipePackets().size(), 605u) << "events reached the pipe";
}

TEST(RtpReceive, NothingIsAcceptedBeforeRemoteMediaOrAfterStopMedia) {
    CallOnLoop c;
    UdpPeer p;
    const uint32_t lo = Ip("127.0.0.1");
    p.SendTo(Audio(1), lo, c.Port());
    p.SendTo(Event(2, 100, 1, false), lo, c.Port());
    c.Steps(0);
    usleep(50000);
    c.Steps(0);
    EXPECT_EQ(c.call.Accepted(), 0);
    EXPECT_TRUE(c.call.DigitsRFC2833().empty());
    c.On([&] {
        c.call.RemoteMedia(p.Ip(), p.Port(), kCodecPCMU, 0);
        return 0;
    });
    p.SendTo(Audio(3), lo, c.Port());
    ASSERT_TRUE(WaitFor([&] { return c.call.Accepted() == 1; }));
    c.On([&] {
        c.call.StopMedia();
        return 0;
    });
    p.SendTo(Audio(4), lo, c.Port());
    usleep(50000);
    c.Steps(0);
    EXPECT_EQ(c.call.Accepted(), 1);
    // Nothing leaves either.
    c.On([&] {
        const Bytes block(640, 0);
        c.call.QueueBlockPCM(block.data(), 640);
        c.call.SendDigit(1);
        return 0;
    });
    c.Steps(30);
    Bytes got;
    EXPECT_FALSE(p.ReceiveOne(got, 100));
}

TEST(RtpReceive, InactivityIsReportedFromTheLimitOnUntilADatagramArrives) {
    Link link;
    auto sweep = [&](int n) {
        link.c.On([&] {
            for (int i = 0; i < n; ++i) link.c.call.InactivityStepRTP();
            return 0;
        });
    };
    link.c.On([&] {
        link.c.call.SetTimeoutLimitRTP(3);
        return 0;
    });
    sweep(5);
    EXPECT_EQ(link.c.call.Timeouts(), 0) << "the check starts switched off";
    link.c.On([&] {
        link.c.call.SuspendTimeoutRTP(false);
        return 0;
    });
    sweep(2);
    EXPECT_EQ(link.c.call.Timeouts(), 0);
    sweep(1);
    EXPECT_EQ(link.c.call.Timeouts(), 1);
    sweep(2);
    EXPECT_EQ(link.c.call.Timeouts(), 3);
    link.peer.SendTo(Audio(1), Ip("127.0.0.1"), link.c.Port());
    ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() == 1; }));
    sweep(2);
    EXPECT_EQ(link.c.call.Timeouts(), 3);
    // Suspending and resuming starts the count again.
    link.c.On([&] {
        link.c.call.SuspendTimeoutRTP(true);
        link.c.call.SuspendTimeoutRTP(false);
        return 0;
    });
    sweep(2);
    EXPECT_EQ(link.c.call.Timeouts(), 3);
    link.c.On([&] {
        link.c.call.SetTimeoutLimitRTP(-1);
        return 0;
    });
    sweep(10);
    EXPECT_EQ(link.c.call.Timeouts(), 3);
}

TEST(RtpReceive, AFloodNeitherGrowsMemoryNorBlocksTheThread) {
    Link link;
    UdpPeer flood;
    const uint32_t lo = Ip("127.0.0.1");
    // The flood comes from the call's own peer: valid packets, every one decoded.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint16_t seq = 1;
        while (!stop.load()) {
            for (int i = 0; i < 64; ++i, ++seq)
                link.peer.SendTo(MakePacket(0, seq, 160u * seq, kSsrc, seq % 97 == 0, Bytes(160, 0x55)), lo,
                                 link.c.Port());
            flood.SendTo(Bytes(1500, 0xEE), lo, link.c.Port());  // junk from elsewhere
        }
    });
    const auto start = std::chrono::steady_clock::now();
    int steps = 0;
    // At least 1.5 s of flood and 1000 packets taken, however slow the machine (a sanitizer
    // build on a loaded one takes far longer per packet); 30 s says the call stopped reading.
    auto floodGoesOn = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(30)) return false;
        return elapsed < std::chrono::milliseconds(1500) || link.c.call.Accepted() <= 1000;
    };
    while (floodGoesOn()) {
        // The thread keeps serving: a step posted in between comes back in time.
        const auto t0 = std::chrono::steady_clock::now();
        link.Pull(1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the loop is stuck";
        ++steps;
        EXPECT_LE(link.c.On([&] { return link.c.call.GetJitterBuffer().GetPacketCount(); }),
                  CJitterBufferRTP::kMaxPackets + 1);
    }
    stop = true;
    sender.join();
    EXPECT_GT(link.c.call.Accepted(), 1000);
    EXPECT_GT(steps, 10);
}

TEST(RtpReceive, APeerThatGoesAwayMidCallCanComeBack) {
    Link link;
    const uint32_t lo = Ip("127.0.0.1");
    link.peer.SendTo(Audio(1), lo, link.c.Port());
    ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() == 1; }));
    const int port = link.peer.Port();
    link.peer.Close();
    // Sending into the closed port (ICMP unreachable) goes on without harm.
    link.c.On([&] {
        const Bytes block(3200, 0);
        link.c.call.QueueBlockPCM(block.data(), 3200);
        return 0;
    });
    link.c.Steps(20);
    UdpPeer back("127.0.0.1", port);
    ASSERT_TRUE(back.Ok());
    back.SendTo(Audio(2), lo, link.c.Port());
    ASSERT_TRUE(WaitFor([&] { return link.c.call.Accepted() == 2; }));
    Bytes got;
    back.Drain();
    link.c.On([&] {
        const Bytes block(320, 0);
        link.c.call.QueueBlockPCM(block.data(), 320);
        return 0;
    });
    link.c.Steps(2);
    EXPECT_TRUE(back.ReceiveOne(got, 1000));
}

}  // namespace

namespace {

// Stands in for the tone detector: gives out each frame one step late, negated, and
// reports a digit at its third step.
class CFakeDetector : public CInBandDetectorRTP {
  public:
    bool Step(CAudioPacketPCM* frame, CAudioPacketPCM& delayed, int32_t& digit) override {
        digit = ++steps == 3 ? 7 : -1;
        const bool had = !held.empty();
        if (had) delayed.SetPcm(held.data(), static_cast<int32_t>(held.size() * 2), rate);
        held.clear();
        const int16_t* pcm = nullptr;
        int32_t bytes = 0;
        if (frame && frame->GetPcmNative(&pcm, &bytes, &rate))
            for (int i = 0; i < bytes / 2; ++i) held.push_back(static_cast<int16_t>(-pcm[i]));
        return had;
    }
    void Reset() override { held.clear(); }
    int steps = 0;
    std::vector<int16_t> held;
    int32_t rate = 0;
};

TEST(RtpReceive, InBandDetectionFeedsTheDetectorAndItsDelayedFrames) {
    Link link;
    link.c.On([&] {
        link.c.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, false);
        link.c.call.SetInBandDetector(std::make_unique<CFakeDetector>());
        link.c.call.SetInBandDetection(true);
        link.c.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, true);
        return 0;
    });
    const Plan plan = Steady(14);
    const auto frames = RunPlan(link, plan);
    EXPECT_EQ(link.c.call.DigitsInBand(), std::vector<int32_t>{7});
    // The recorder got the detector's frames: the first taken frame had no delayed one.
    const auto got = link.c.call.Frames();
    ASSERT_GE(got.size(), 4u);
    const auto ids = DecodedIds();
    EXPECT_NE(ids.count(got[0].pcm[0]), 0u) << "the first frame is the jitter buffer's own";
    EXPECT_EQ(ids.count(static_cast<int16_t>(-got[1].pcm[0])), 1u) << "later frames are the detector's";
    EXPECT_EQ(ids.at(static_cast<int16_t>(-got[1].pcm[0])), ids.at(got[0].pcm[0]));
    (void)frames;

    // With neither consumer left, decoding stops and the buffer is emptied.
    link.c.On([&] {
        link.c.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, false);
        link.c.call.SetInBandDetection(false);
        return 0;
    });
    EXPECT_FALSE(link.c.On([&] { return link.c.call.IsDecodeActive(); }));
    EXPECT_EQ(link.c.On([&] { return link.c.call.GetJitterBuffer().GetPacketCount(); }), 0);
}

}  // namespace
