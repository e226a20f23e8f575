// The call's RTP against GStreamer, an independent RTP stack started by the test: its
// sender feeds the receive path (tone in, the decoded frames measured), its receiver
// takes the send path (tone out, the written WAV measured by sox), and RFC 2833 goes
// both ways through its telephone-event elements.
#include "media/sdes_key.h"
#include "media/srtp_sip.h"

#include "tests/interop/rtp_peer_tools.h"
#include "tests/media/audio_signals.h"
#include "tests/media/rtp_call_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using namespace rtptest;
using namespace rtpinterop;

// Both directions use this one tone. The inbound check looks for the strongest frequency between
// 800 and 1200 Hz, so that window has to move along with any change here.
constexpr double kToneHz = 1000;

// A missing program is reported as a failure, not as a skip, so a machine without the tools cannot
// pass by running nothing.
void RequirePrograms() {
    if (!interop::ProgramExists("gst-launch-1.0"))
        FAIL() << "gst-launch-1.0 is missing (scripts/bootstrap installs gstreamer1.0-tools and its plugins)";
    if (!interop::ProgramExists("sox")) FAIL() << "sox is missing (scripts/bootstrap installs it)";
}

// Root mean square of the samples from index skip on, so a caller can leave out the start of a
// recording. The squares add up in a double, which long recordings do not overflow. With skip at
// or past the end nothing is counted and the result is 0 instead of a division by zero.
double Rms(const std::vector<int16_t>& x, std::size_t skip) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < x.size(); ++i, ++n) sum += double(x[i]) * x[i];
    return n ? std::sqrt(sum / double(n)) : 0;
}

// ---- GStreamer sends, the call receives ----

struct Inbound {
    const char* name;
    int samplesPerBuffer;  // 20 ms at the raw rate
    // This text is split at whitespace into the arguments of gst-launch-1.0, so no property value
    // in it may contain a space.
    const char* encode;    // raw caps, encoder and payloader
    int codec;
    // Has to be the number the payloader writes: 0, 8 and 9 are the static types of PCMU, PCMA and
    // G.722, while Opus has none and gets 107 through pt=107.
    int payloadType;
    bool srtp;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the struct would show up as raw bytes.
void PrintTo(const Inbound& c, std::ostream* os) {
    *os << c.name;
}

class GStreamerSends : public ::testing::TestWithParam<Inbound> {};

TEST_P(GStreamerSends, TheCallDecodesTheTone) {
    RequirePrograms();
    const Inbound& c = GetParam();
    LibrarySRTP library;
    TestKeySDES keys(0xA5);
    CallOnLoop call;
    ASSERT_TRUE(call.opened);
    // The peer's source port is not known beforehand: the call latches it once its
    // packets prove valid (remote media names a port nothing sends from).
    call.On([&] {
        // The seventh argument is the key for what the call receives; the sixth, null here, is the
        // one for what it sends. 101 is the payload type of telephone events.
        call.call.RemoteMedia(Ip("127.0.0.1"), 9, c.codec, c.payloadType, 101, nullptr,
                              c.srtp ? keys.text : nullptr, false);
        // Set before the sender starts, so the record consumer is already marked when the first
        // packet comes in.
        call.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, true);
        return 0;
    });
    TempDir dir;
    std::ostringstream cmd;
    // is-live makes the source follow the clock, so packets leave every 20 ms and not in one
    // burst. Each row's buffer lasts that long at its own rate (160/8000, 320/16000, 960/48000),
    // and 60 of them make 1.2 s.
    cmd << "audiotestsrc is-live=true num-buffers=60 samplesperbuffer=" << c.samplesPerBuffer
        << " wave=sine freq=" << kToneHz << " volume=0.25 ! " << c.encode;
    // The 30 bytes are the 16-byte AES master key followed by the 14-byte salt, written as 60 hex
    // digits.
    if (c.srtp) cmd << " ! srtpenc key=" << Hex(keys.key, 30);
    cmd << " ! udpsink host=127.0.0.1 port=" << call.Port();
    // Each element, property and "!" becomes an argument of its own, which is how gst-launch-1.0
    // reads a pipeline.
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    std::istringstream words(cmd.str());
    for (std::string w; words >> w;) argv.push_back(w);
    {
        // The call is stepped while the sender runs and through the short sleep after it. The
        // block closes before Samples() is read, so the clock is gone by then.
        PacedSteps clock(call.loop, [&] { call.call.Step10ms(); });
        interop::ChildProcess gst(argv, dir.File("gst.log"));
        ASSERT_TRUE(gst.Started());
        int status = 0;
        ASSERT_TRUE(gst.WaitExit(15000, &status)) << "GStreamer did not finish";
        // This is a raw wait status: it is 0 for a normal exit with code 0, so both an error code
        // and a death by signal fail here.
        ASSERT_EQ(status, 0) << gst.Output();
        usleep(400000);  // what is still in the jitter buffer
    }
    // A rate still at -1 means that nothing was decoded. Otherwise it is a code, not a frequency,
    // and RateFromRateCode turns it into Hz for the checks below.
    int32_t rate = -1;
    const std::vector<int16_t> pcm = call.call.Samples(&rate);
    ASSERT_GT(rate, -1) << "no audio reached the call";
    const int hz = RateFromRateCode(rate);
    // 1.2 s were sent; the four packets before the source was latched are dropped.
    EXPECT_GT(pcm.size(), static_cast<std::size_t>(hz) * 4 / 5) << "less than 0.8 s of audio";
    // Leaves the first 0.2 s out of both measurements, 1600 samples at 8000 Hz, so the start of
    // the stream does not distort pitch or level.
    const std::size_t skip = static_cast<std::size_t>(hz / 5);
    EXPECT_NEAR(testsig::DominantHz(pcm, hz, 800, 1200, skip), kToneHz, 5);
    // volume 0.25 of full scale: RMS 0.25 * 32767 / sqrt(2)
    EXPECT_NEAR(20 * std::log10(Rms(pcm, skip) / (0.25 * 32767 / std::sqrt(2.0))), 0, 2.5);
}

// Opus is encoded from 48 kHz audio although the call uses kCodecOpus16K: an Opus stream can be
// decoded at a lower rate than its source had, and the test measures at whatever rate the call
// reports. The names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codecs, GStreamerSends,
    ::testing::Values(
        Inbound{"pcmu", 160, "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay", kCodecPCMU, 0,
                false},
        Inbound{"pcma", 160, "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay", kCodecPCMA, 8, false},
        Inbound{"g722", 320, "audio/x-raw,rate=16000,channels=1 ! avenc_g722 ! rtpg722pay", kCodecG722, 9,
                false},
        Inbound{"opus", 960, "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=107", kCodecOpus16K,
                107, false},
        Inbound{"pcmu_srtp", 160, "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay", kCodecPCMU, 0,
                true},
        Inbound{"opus_srtp", 960, "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=107",
                kCodecOpus16K, 107, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the call sends, GStreamer receives ----

struct Outbound {
    const char* name;
    // udpsrc delivers bare datagrams, so the depayloader learns the encoding, clock rate and
    // payload type from these caps. The payload number must equal payloadType.
    const char* caps;    // RTP caps after the optional SRTP ones
    const char* decode;  // depayloader and decoder
    int codec;
    int payloadType;
    bool srtp;
};

void PrintTo(const Outbound& c, std::ostream* os) {
    *os << c.name;
}

class GStreamerReceives : public ::testing::TestWithParam<Outbound> {};

TEST_P(GStreamerReceives, ItsWavHoldsTheToneAtRealTime) {
    RequirePrograms();
    const Outbound& c = GetParam();
    LibrarySRTP library;
    TestKeySDES keys(0xA5);
    TempDir dir;
    const std::string wav = dir.File("out.wav");
    CallOnLoop call;
    ASSERT_TRUE(call.opened);
    // Needed before the receiver starts, because the SRTP caps tie the key to this one SSRC.
    const uint32_t ssrc = call.On([&] { return call.call.GetWriter().GetSsrc(); });

    std::unique_ptr<interop::ChildProcess> gst;
    int port = -1;
    // FreeUdpPort has closed its socket again by the time it returns, so another program can take
    // the port before GStreamer binds it. Each attempt therefore picks a new port, and gst stays
    // null if all three fail.
    for (int attempt = 0; attempt < 3 && !gst; ++attempt) {
        port = FreeUdpPort();
        std::ostringstream caps;
        // The receiver cannot negotiate a key, so the caps carry it along with the ciphers. The
        // rollover counter starts at 0 because the receiver sees the stream from its first packet.
        if (c.srtp)
            caps << "application/x-srtp,ssrc=(uint)" << ssrc << ",srtp-key=(buffer)" << Hex(keys.key, 30)
                 << ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-80"
                 << ",srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80,roc=(uint)0,";
        else
            caps << "application/x-rtp,";
        caps << c.caps;
        // reuse=false stops udpsrc from sharing the port with another socket, so a port taken in
        // the meantime makes the start fail instead of splitting the packets.
        std::vector<std::string> argv = {
            "gst-launch-1.0",     "-q", "-e", "udpsrc", "port=" + std::to_string(port), "reuse=false",
            "caps=" + caps.str(), "!"};
        if (c.srtp) argv.insert(argv.end(), {"srtpdec", "!"});
        // The caps before wavenc fix the file to 16-bit mono, whatever format the decoder puts
        // out.
        std::istringstream words(
            std::string("rtpjitterbuffer latency=500 ! ") + c.decode +
            " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! filesink location=" + wav);
        for (std::string w; words >> w;) argv.push_back(w);
        auto child = std::make_unique<interop::ChildProcess>(argv, dir.File("gst.log"));
        if (!child->Started()) continue;
        // WaitExit(0) only polls, so a child that has already died ends the wait early. The second
        // PortTaken then tells a bound port from such an exit or a timeout; if it fails, the child
        // is dropped and the next attempt begins.
        if (WaitFor([&] { return PortTaken(port) || child->WaitExit(0); }, 10000) && PortTaken(port))
            gst = std::move(child);
    }
    ASSERT_TRUE(gst) << "GStreamer's receiver did not start";

    // The call learns where to send only once the receiver holds the port; earlier packets would
    // be lost and the WAV would come out short. This time the key goes in as the sending one.
    call.On([&] {
        call.call.RemoteMedia(Ip("127.0.0.1"), port, c.codec, c.payloadType, 101,
                              c.srtp ? keys.text : nullptr, nullptr, false);
        return 0;
    });
    // 1.5 s of tone at 8000 Hz into the PCM queue.
    const auto tone = testsig::Tone(8000, kToneHz, 12000, 8000);
    // The length is in bytes: 12000 samples of two bytes are 24000.
    call.On([&] {
        return call.call.QueueBlockPCM(reinterpret_cast<const uint8_t*>(tone.data()),
                                       static_cast<int32_t>(tone.size() * 2));
    });
    const auto start = std::chrono::steady_clock::now();
    {
        PacedSteps clock(call.loop, [&] { call.call.Step10ms(); });
        // The queue is read through On, like the other accesses to the running call, while the
        // clock drains it.
        ASSERT_TRUE(
            WaitFor([&] { return call.On([&] { return call.call.GetQueuedBytesPCM(); }) == 0; }, 10000));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The queue holds 1.5 s, so draining it in less than 1.3 s would mean that packets were not
    // paced. A slow machine may take longer, up to the 10 s limit of the wait.
    EXPECT_GT(took, 1.3) << "the queue left faster than real time";
    // Gives the last packets time to reach the receiver before it is told to stop.
    usleep(300000);
    gst->Signal(SIGINT);  // gst-launch-1.0 -e ends its stream cleanly on SIGINT
    // wavenc fills in the length in the file's header when the stream ends, so the file is not
    // measured until the program has exited.
    ASSERT_TRUE(gst->WaitExit(10000)) << "GStreamer did not finish its file";
    // sox gives the RMS as a fraction of full scale. The tone should read about 0.173, and 2.5 dB
    // either way allows roughly 0.129 to 0.230.
    const SoxStat stat = ReadSoxStat(wav);
    ASSERT_TRUE(stat.ok) << gst->Output();
    EXPECT_NEAR(stat.seconds, 1.5, 0.3);
    EXPECT_NEAR(stat.frequency, kToneHz, 30);
    // The tone's RMS: 8000 / sqrt(2) of full scale.
    EXPECT_NEAR(20 * std::log10(stat.rms / (8000 / 32768.0 / std::sqrt(2.0))), 0, 2.5);
}

// G.722 is listed with a clock rate of 8000 although it carries 16 kHz audio: its RTP clock is
// defined that way, and 16000 would not match the depayloader.
INSTANTIATE_TEST_SUITE_P(
    Codecs, GStreamerReceives,
    ::testing::Values(
        Outbound{"pcmu", "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0",
                 "rtppcmudepay ! mulawdec", kCodecPCMU, 0, false},
        Outbound{"pcma", "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMA,payload=(int)8",
                 "rtppcmadepay ! alawdec", kCodecPCMA, 8, false},
        Outbound{"g722", "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)G722,payload=(int)9",
                 "rtpg722depay ! avdec_g722", kCodecG722, 9, false},
        Outbound{"opus",
                 "media=(string)audio,clock-rate=(int)48000,encoding-name=(string)OPUS,payload=(int)107",
                 "rtpopusdepay ! opusdec", kCodecOpus16K, 107, false},
        Outbound{"pcmu_srtp",
                 "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0",
                 "rtppcmudepay ! mulawdec", kCodecPCMU, 0, true},
        Outbound{"g722_srtp",
                 "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)G722,payload=(int)9",
                 "rtpg722depay ! avdec_g722", kCodecG722, 9, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- RFC 2833 both ways ----

bool PeerHasBindings() {
    // Asks the same interpreter that later runs the peer script, since another Python might have
    // other modules. A failed import or a missing 1.0 version gives a nonzero exit.
    return std::system(
               "/usr/bin/python3 -c 'import gi; gi.require_version(\"Gst\", \"1.0\"); "
               "from gi.repository import Gst' >/dev/null 2>&1") == 0;
}

std::string PeerScript() {
    return std::string(KEZ_SOURCE_DIR) + "/tests/interop/rtp_dtmf_peer.py";
}

TEST(GStreamerDtmf, EachDigitOfTheirsIsReportedOnce) {
    if (!PeerHasBindings())
        FAIL() << "/usr/bin/python3 cannot load GStreamer's bindings (scripts/bootstrap installs "
                  "python3-gst-1.0)";
    CallOnLoop call;
    ASSERT_TRUE(call.opened);
    call.On([&] {
        call.call.RemoteMedia(Ip("127.0.0.1"), 9, kCodecPCMU, 0, 101, nullptr, nullptr, false);
        return 0;
    });
    TempDir dir;
    // The list holds event codes, not characters: 11 is the # key and 10 the * key. No PacedSteps
    // runs while the peer sends.
    interop::ChildProcess peer(
        {"/usr/bin/python3", PeerScript(), "send", "127.0.0.1", std::to_string(call.Port()), "1,5,9,0,11,10"},
        dir.File("peer.log"));
    int status = 0;
    ASSERT_TRUE(peer.WaitExit(20000, &status)) << "the RFC 2833 sender did not finish";
    ASSERT_EQ(status, 0) << peer.Output();
    call.Steps(0);
    // An event arrives as several packets with the same timestamp. Comparing the whole list
    // catches a digit reported twice as well as one lost or out of order.
    EXPECT_EQ(call.call.DigitsRFC2833(), (std::vector<int32_t>{1, 5, 9, 0, 11, 10})) << peer.Output();
}

TEST(GStreamerDtmf, OurDigitsReachTheirDepayloader) {
    if (!PeerHasBindings())
        FAIL() << "/usr/bin/python3 cannot load GStreamer's bindings (scripts/bootstrap installs "
                  "python3-gst-1.0)";
    CallOnLoop call;
    ASSERT_TRUE(call.opened);
    TempDir dir;
    std::unique_ptr<interop::ChildProcess> peer;
    int port = -1;
    for (int attempt = 0; attempt < 3 && !peer; ++attempt) {
        port = FreeUdpPort();
        auto child = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", PeerScript(), "receive", std::to_string(port), "15",
                                     "5"},
            dir.File("peer.log"));
        // The script's "ready" line marks it as able to receive. An early exit also ends the wait,
        // so the output is searched once more before the child is accepted.
        if (WaitFor([&] { return child->Output().find("ready") != std::string::npos || child->WaitExit(0); },
                    10000) &&
            child->Output().find("ready") != std::string::npos)
            peer = std::move(child);
    }
    ASSERT_TRUE(peer) << "the RFC 2833 receiver did not start";
    call.On([&] {
        call.call.RemoteMedia(Ip("127.0.0.1"), port, kCodecPCMU, 0, 101, nullptr, nullptr, false);
        return 0;
    });
    const std::vector<int> digits = {2, 4, 6, 8, 11};
    {
        // This clock steps the tick list as well as the call, because the wait after each digit
        // ends only when the call has left that list.
        PacedSteps clock(call.loop, [&] {
            call.tickList.Step();
            call.call.Step10ms();
        });
        for (int d : digits) {
            call.On([&] { return call.call.SendDigit(d); });
            // One digit's packets and pause, then the next.
            ASSERT_TRUE(WaitFor([&] { return call.On([&] { return !call.call.IsInTickList(); }); }, 5000));
        }
    }
    ASSERT_TRUE(peer->WaitExit(15000));
    std::vector<int> got;
    // Other output of the script is passed over. The number starts after the six characters of the
    // prefix, so "digit 11" gives 11.
    for (const std::string& line : Split(peer->Output(), '\n'))
        if (line.rfind("digit ", 0) == 0) got.push_back(std::atoi(line.c_str() + 6));
    EXPECT_EQ(got, digits) << peer->Output();
}

}  // namespace
