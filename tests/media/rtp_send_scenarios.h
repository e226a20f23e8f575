// The send path's header cases, each a short scenario that drives one or two test calls
// and captures what reached the far end. The unit test reads the captures with our own
// parser; the tshark test reads the same captures with tshark's RTP dissectors. Both
// check them with the same expectations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "media/codec_table.h"
#include "tests/media/rtp_test_call.h"
#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"

namespace rtptest {

// One captured packet as a reader sees it.
struct Row {
    // The -1 defaults stay in place for a packet too short to parse, so a check on its sequence
    // number or payload type fails instead of passing on a plausible zero.
    int seq = -1;
    uint32_t ts = 0;
    bool marker = false;
    int pt = -1;
    uint32_t ssrc = 0;
    int payloadBytes = 0;
    int event = -1;  // telephone events read in clear only
    bool end = false;
    int duration = -1;
};

// Reads the fixed 12-byte RTP header and takes the rest as payload, so it fits packets without
// contributing sources or a header extension. A shorter packet gives back the default row.
inline Row ParseRow(const Bytes& p) {
    Row r;
    if (p.size() < 12) return r;
    r.seq = Seq(p);
    r.ts = Timestamp(p);
    r.marker = Marker(p);
    r.pt = PayloadType(p);
    r.ssrc = Ssrc(p);
    // A 172-byte PCMU packet gives 160. With SRTP the authentication tag is counted too, since it
    // follows the payload.
    r.payloadBytes = static_cast<int>(p.size()) - 12;
    // An event payload is four bytes: the event code, a byte whose top bit marks the end, and a
    // big-endian duration, so 0x06 0x40 reads as 1600. In an encrypted packet these bytes are
    // ciphertext, so an SRTP scenario must not check the three fields set here.
    if (r.pt == 101 && p.size() >= 16) {
        r.event = p[12];
        r.end = (p[13] & 0x80) != 0;
        r.duration = (p[14] << 8) | p[15];
    }
    return r;
}

// Two test calls on one loop and one tick list, each sending to a receiver of its own.
struct SendEnv {
    // Declared first so that it is destroyed last: the destructor still runs work on this thread,
    // and the calls hold a pointer to the tick list below.
    KezTest::LoopThread loop;
    CMediaTickList tickList;
    CTestCallRTP a{&tickList};
    CTestCallRTP b{&tickList};
    UdpPeer ra, rb;
    bool ok = false;

    // Port 0 lets the system pick free ports, so environments don't collide. `ok` ends up true
    // when both calls and both receivers have a socket; a test should check it before it sends.
    SendEnv() {
        ok = loop.Call(
                 [&] { return a.OpenSocket("127.0.0.1", 0, true) && b.OpenSocket("127.0.0.1", 0, true); }) &&
             ra.Ok() && rb.Ok();
    }
    // Closes the sockets on the loop thread, where they were opened, while the loop and the tick
    // list still exist.
    ~SendEnv() {
        loop.Call([&] {
            a.CloseSocket();
            b.CloseSocket();
            return 0;
        });
    }
    // Runs `f` on the loop thread and waits for its result, which is why callers can capture their
    // locals by reference.
    template <class F>
    auto On(F f) {
        return loop.Call(std::move(f));
    }
    // Event type 101 is fixed here because ParseRow recognises events by that number. Keep-alive
    // is off by default, unlike in RemoteMedia, so that silence packets don't upset a scenario's
    // counts.
    void Media(CTestCallRTP& call, const UdpPeer& to, int codec, int pt, bool keepAlive = false,
               const char* localKey = nullptr) {
        On([&] {
            call.RemoteMedia(to.Ip(), to.Port(), codec, pt, 101, localKey, nullptr, keepAlive);
            return 0;
        });
    }
    // A 1 kHz tone of `ms` at 8000 Hz into a call's PCM queue.
    void Queue(CTestCallRTP& call, int ms) {
        // Eight samples per millisecond: 20 ms is 160 samples, or 320 bytes, and fills one packet.
        std::vector<int16_t> pcm(static_cast<std::size_t>(ms * 8));
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 8000));
        On([&] {
            call.QueueBlockPCM(reinterpret_cast<const uint8_t*>(pcm.data()),
                               static_cast<int32_t>(pcm.size() * 2));
            return 0;
        });
    }
    // 10 ms steps as a media thread runs them: the tick list, then each call.
    void Steps(int n) {
        // The steps run back to back without waiting, so 10 ms is nominal time and the results
        // don't depend on the machine's speed.
        On([&] {
            for (int i = 0; i < n; ++i) {
                // The tick list goes first, so a keep-alive or event due in this step leaves ahead
                // of the step's audio.
                tickList.Step();
                a.Step10ms();
                b.Step10ms();
            }
            return 0;
        });
    }
};

using Captures = std::vector<std::vector<Bytes>>;

// `run` returns one packet list per receiver, and `check` gets the same lists as rows in the same
// order, so c[1] is the second stream that `run` collected.
struct SendScenario {
    const char* name;
    bool srtp;  // payloads are encrypted: only the headers can be read
    std::function<Captures(SendEnv&)> run;
    std::function<void(const std::vector<std::vector<Row>>&)> check;
};

// `most` caps the count. A scenario that must notice surplus packets leaves it at the default,
// because a cap equal to the expected count would hide them.
inline std::vector<Bytes> Collect(const UdpPeer& r, std::size_t most = 1000) {
    return r.Receive(most, 300);
}

// A static object, so the `text` pointer handed to a call stays valid, and the sender and a
// decrypting test share one key.
inline const TestKeySDES& SendKey() {
    static const TestKeySDES key(0x11);
    return key;
}

inline std::vector<SendScenario> SendScenarios() {
    std::vector<SendScenario> all;
    all.push_back({"first packets: sequence 1, timestamp 160, the marker on the first", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0);
                       // 60 ms of audio over six 10 ms steps makes three 20 ms packets, with
                       // timestamps 160, 320 and 480.
                       e.Queue(e.a, 60);
                       e.Steps(6);
                       return Captures{Collect(e.ra, 3)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       // The assertion leaves the check on a wrong count, before the loop can
                       // index past the end.
                       ASSERT_EQ(c[0].size(), 3u);
                       for (int i = 0; i < 3; ++i) {
                           EXPECT_EQ(c[0][i].seq, 1 + i);
                           EXPECT_EQ(c[0][i].ts, 160u * (1 + i));
                           EXPECT_EQ(c[0][i].marker, i == 0);
                           EXPECT_EQ(c[0][i].pt, 0);
                           EXPECT_EQ(c[0][i].payloadBytes, 160);
                           EXPECT_EQ(c[0][i].ssrc, c[0][0].ssrc);
                       }
                   }});
    all.push_back({"eight marked packets after a reset", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMA, 8);
                       // The reset comes before the audio is queued because it also empties the
                       // PCM queue.
                       e.On([&] {
                           e.a.Reset();
                           return 0;
                       });
                       // Ten packets: eight to carry the marker and two to show that it stops.
                       e.Queue(e.a, 200);
                       e.Steps(20);
                       return Captures{Collect(e.ra, 10)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       ASSERT_EQ(c[0].size(), 10u);
                       for (int i = 0; i < 10; ++i) {
                           EXPECT_EQ(c[0][i].marker, i < 8) << i;
                           EXPECT_EQ(c[0][i].pt, 8);
                       }
                   }});
    all.push_back({"a digit after audio: S S S S+1 S+2 S+3 S+3 S+3 at T, then S+4 at T+2880", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0);
                       // Two audio packets leave, numbered 1 and 2 with timestamps 160 and 320, so
                       // below S is 3 and T is 320.
                       e.Queue(e.a, 40);
                       e.Steps(4);
                       e.On([&] { return e.a.SendDigit(9); });
                       // The PCM queue is empty during these steps, so the eight event packets
                       // leave with no audio between them.
                       e.Steps(30);
                       e.Queue(e.a, 20);
                       e.Steps(2);
                       return Captures{Collect(e.ra, 11)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       ASSERT_EQ(c[0].size(), 11u);
                       const Row& last = c[0][1];
                       const uint32_t T = last.ts;
                       const int S = last.seq + 1;
                       // The first packet and the end packet are each sent three times under one
                       // number. Eight packets therefore use four sequence numbers, and audio
                       // resumes at S+4.
                       const int seqs[8] = {S, S, S, S + 1, S + 2, S + 3, S + 3, S + 3};
                       for (int i = 0; i < 8; ++i) {
                           const Row& r = c[0][2 + i];
                           EXPECT_EQ(r.pt, 101);
                           EXPECT_EQ(r.seq, seqs[i] & 0xFFFF) << i;
                           EXPECT_EQ(r.ts, T) << i;
                           EXPECT_EQ(r.marker, i < 3) << i;
                           EXPECT_EQ(r.event, 9) << i;
                           EXPECT_EQ(r.end, i >= 5) << i;
                           // 1600 timestamp units are 200 ms at 8000 Hz. The end packets carry
                           // that length and the earlier ones carry 0.
                           EXPECT_EQ(r.duration, i >= 5 ? 1600 : 0) << i;
                       }
                       EXPECT_EQ(c[0][10].seq, S + 4);
                       // The audio clock moved on during the digit: with T at 320, this packet is
                       // stamped 3200.
                       EXPECT_EQ(c[0][10].ts, T + 2880);
                       EXPECT_EQ(c[0][10].pt, 0);
                   }});
    all.push_back({"a digit with audio in between keeps one timestamp, audio keeps its clock", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0);
                       // 400 ms outlasts the 34 steps run here, so audio is still queued while the
                       // digit leaves. At one packet per two steps that is up to 17 audio packets,
                       // which with eight events makes the 25 collected.
                       e.Queue(e.a, 400);
                       e.Steps(4);
                       e.On([&] { return e.a.SendDigit(3); });
                       e.Steps(30);
                       return Captures{Collect(e.ra, 25)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       std::vector<Row> events, audio;
                       for (const Row& r : c[0]) (r.pt == 101 ? events : audio).push_back(r);
                       ASSERT_EQ(events.size(), 8u);
                       ASSERT_GE(audio.size(), 10u);
                       for (const Row& r : events) {
                           EXPECT_EQ(r.ts, events[0].ts);
                           EXPECT_EQ(r.event, 3);
                       }
                       for (std::size_t i = 1; i < audio.size(); ++i) {
                           EXPECT_EQ(audio[i].ts - audio[i - 1].ts, 160u) << i;
                           // Events take numbers from the same sequence, so the gap between audio
                           // packets may exceed 1. The 16-bit cast makes a step from 65535 to 0
                           // count as 1.
                           EXPECT_EQ(static_cast<uint16_t>(audio[i].seq - audio[i - 1].seq) >= 1, true);
                       }
                       // No two different packets share a sequence number.
                       for (const Row& a : audio)
                           for (const Row& ev : events) EXPECT_NE(a.seq, ev.seq);
                       // The event began at the last audio packet before it.
                       EXPECT_EQ(events[0].ts, audio[1].ts);
                   }});
    all.push_back({"a digit with SRTP: all eight leave", true,
                   [](SendEnv& e) {
                       // The local key turns on encryption of what the call sends; the RTP header
                       // stays readable.
                       e.Media(e.a, e.ra, kCodecPCMU, 0, false, SendKey().text);
                       e.Queue(e.a, 20);
                       e.Steps(2);
                       e.On([&] { return e.a.SendDigit(1); });
                       e.Steps(26);
                       return Captures{Collect(e.ra, 9)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       ASSERT_EQ(c[0].size(), 9u);
                       const int S = c[0][0].seq + 1;
                       // With one audio packet before the digit, S is 2 and the numbers are 2 2 2
                       // 3 4 5 5 5. SRTP protection has to accept the repeats, or fewer than nine
                       // packets would arrive.
                       const int seqs[8] = {S, S, S, S + 1, S + 2, S + 3, S + 3, S + 3};
                       for (int i = 0; i < 8; ++i) {
                           const Row& r = c[0][1 + i];
                           EXPECT_EQ(r.pt, 101);
                           EXPECT_EQ(r.seq, seqs[i]);
                           EXPECT_EQ(r.ts, c[0][0].ts);
                           EXPECT_EQ(r.payloadBytes, 4 + 10) << "payload and authentication tag";
                       }
                   }});
    all.push_back({"one PCM packet per two steps", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0);
                       // Far more audio than 40 steps can send, so the count of 20 shows that the
                       // steps set the pace and not the amount queued.
                       e.Queue(e.a, 1000);
                       e.Steps(40);
                       return Captures{Collect(e.ra)};
                   },
                   [](const std::vector<std::vector<Row>>& c) { EXPECT_EQ(c[0].size(), 20u); }});
    all.push_back({"keep-alives of two calls on one tick list", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0, true);
                       e.Steps(1);  // the second call joins the list one step later
                       e.Media(e.b, e.rb, kCodecG722, 9, true);
                       // Ten keep-alives at one per two steps take about 20 steps; the remaining
                       // ones show that nothing follows and that both calls leave the list.
                       e.Steps(40);
                       EXPECT_EQ(e.On([&] { return e.tickList.GetCount(); }), 0u)
                           << "a call never left the list";
                       return Captures{Collect(e.ra), Collect(e.rb)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       for (const auto& call : c) {
                           ASSERT_EQ(call.size(), 10u);
                           for (std::size_t i = 0; i < call.size(); ++i) {
                               EXPECT_TRUE(call[i].marker);
                               EXPECT_EQ(call[i].seq, static_cast<int>(1 + i));
                               EXPECT_EQ(call[i].ts, 160u * (1 + i));
                           }
                       }
                       EXPECT_EQ(c[1][0].pt, 9);
                       EXPECT_EQ(c[1][0].payloadBytes, 160);
                   }});
    all.push_back({"a writer started near both wraps", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecPCMU, 0);
                       // Replaces the writer after the media is set and before any audio is
                       // queued. The first packet carries these two numbers as given, without a
                       // step added.
                       e.On([&] {
                           e.a.GetWriter() = CRtpWriterRTP(65533, 0xFFFFFE00u);
                           return 0;
                       });
                       e.Queue(e.a, 120);
                       e.Steps(12);
                       return Captures{Collect(e.ra, 6)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       ASSERT_EQ(c[0].size(), 6u);
                       const int seqs[6] = {65533, 65534, 65535, 0, 1, 2};
                       for (int i = 0; i < 6; ++i) {
                           EXPECT_EQ(c[0][i].seq, seqs[i]);
                           // The start is 512 below the 32-bit wrap, so packet 4 is stamped 640 -
                           // 512 = 128 and packet 5 288. The sequence number wraps one packet
                           // earlier, at packet 3, so the two wraps are seen apart.
                           EXPECT_EQ(c[0][i].ts, 0xFFFFFE00u + 160u * static_cast<uint32_t>(i));
                       }
                       EXPECT_LT(c[0][5].ts, 0x400u) << "the timestamp wrapped";
                   }});
    all.push_back({"timestamp steps of G.722 and Opus", false,
                   [](SendEnv& e) {
                       e.Media(e.a, e.ra, kCodecG722, 9);
                       e.Media(e.b, e.rb, kCodecOpus24K, 107);
                       e.Queue(e.a, 60);
                       e.Queue(e.b, 60);
                       e.Steps(6);
                       return Captures{Collect(e.ra, 3), Collect(e.rb, 3)};
                   },
                   [](const std::vector<std::vector<Row>>& c) {
                       ASSERT_EQ(c[0].size(), 3u);
                       ASSERT_EQ(c[1].size(), 3u);
                       // RTP runs G.722 on an 8000 Hz clock although the codec samples at 16 kHz,
                       // so 20 ms is 160 units.
                       EXPECT_EQ(c[0][2].ts - c[0][1].ts, 160u);
                       // Opus uses a 48000 Hz RTP clock whatever its coding rate, so 20 ms is 960
                       // units here too.
                       EXPECT_EQ(c[1][2].ts - c[1][1].ts, 960u);
                       EXPECT_EQ(c[1][0].pt, 107);
                   }});
    return all;
}

}  // namespace rtptest
