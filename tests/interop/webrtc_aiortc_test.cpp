// One AI peer's transport against an independent WebRTC stack: aiortc and aioice under
// /usr/bin/python3 take the service's roles (ICE controlling, DTLS server, SCTP INIT) on
// loopback. ICE, DTLS, the data channel both ways, and audio both ways with a tone's
// frequency measured at each end.

#include "tests/interop/child_process.h"
#include "tests/interop/python_lines.h"
#include "tests/media/audio_signals.h"
#include "tests/webrtc/transport_harness.h"

#include "media/srtp_library.h"
#include "media/web_codec_set.h"
#include "webrtc/dtls_fingerprint.h"
#include "webrtc/sctp_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KezTestWebRTC;

// Runs calls against a Python peer process that is steered through its input and watched through
// its output. StartPeer hands it our offer and collects its answer, RunCall then takes the
// transport through handshake, data channel and audio, and the fixture searches the peer's printed
// lines for what it saw. Progress is found by polling, so each search rereads the whole output
// from the start. The last test starts no peer process and only has our offer parsed by a script.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WebRtcAiortc : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!interop::PythonCanImport("aiortc") || !interop::PythonCanImport("numpy"))
            FAIL() << "python3-aiortc is missing: /usr/bin/python3 cannot import aiortc (scripts/bootstrap "
                      "installs it)";
        ASSERT_TRUE(harness.StartWithLibraries());
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kez_webrtc_aiortc_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        outputFile = std::string(dir) + "/peer.log";
    }
    void TearDown() override {
        // The peer is null when SetUp failed or the test never started one. Otherwise the end of
        // its input is its signal to leave, and it is killed only when it has not done so in time.
        if (peer) {
            peer->CloseInput();
            if (!peer->WaitExit(5000)) peer->Kill();
        }
        harness.Stop();
    }

    // Starts the peer on our offer and returns its answer.
    std::string StartPeer(const std::vector<std::string>& options) {
        const std::string offer = harness.Offer("2");
        EXPECT_FALSE(offer.empty());
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(KEZ_SOURCE_DIR) + "/tests/interop/webrtc_service_peer.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        peer = std::make_unique<interop::ChildProcess>(argv, outputFile);
        EXPECT_TRUE(peer->Started());
        // The input stays open until TearDown, so the END line is what tells the peer that the
        // offer is complete.
        peer->Write(offer + "END\n");
        std::string answer;
        const bool got = WaitFor(
            [&] {
                bool in = false;
                // Each poll reads the output from the beginning, so the text gathered by the
                // previous poll has to go or its lines would appear twice.
                answer.clear();
                for (const std::string& line : Lines(peer->Output())) {
                    if (line == "answer-end") return true;
                    // Standing between the two marker tests, this line adds neither "answer-begin"
                    // nor "answer-end" to the answer. Lines removed the newline, so the SDP line
                    // ending is put back.
                    if (in) answer += line + "\r\n";
                    if (line == "answer-begin") in = true;
                }
                return false;
            },
            20000);
        // ASSERT cannot be used in a function that returns a value. A failure is recorded here and
        // an empty answer returned, which the callers assert on.
        EXPECT_TRUE(got) << peer->Output();
        return got ? answer : std::string();
    }
    bool PeerSaid(const std::string& prefix) {
        for (const std::string& line : Lines(peer->Output()))
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The last report wins, and 0 means that there has been none yet, which is what RunCall waits
    // on.
    double HeardHz() {
        double hz = 0;
        for (const std::string& line : Lines(peer->Output()))
            if (line.rfind("heard ", 0) == 0) hz = std::stod(line.substr(6));
        return hz;
    }

    void RunCall(const std::vector<std::string>& options) {
        const std::string answer = StartPeer(options);
        ASSERT_FALSE(answer.empty());
        ASSERT_TRUE(harness.Answer(answer)) << answer;
        // The order of the waits follows the layers: the data channel's SCTP runs inside DTLS, so
        // it cannot open before the handshake is done.
        ASSERT_TRUE(WaitFor(
            [&] { return harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsDtlsDone(); }); }, 30000))
            << peer->Output();
        ASSERT_TRUE(WaitFor(
            [&] { return harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsChannelOpenSCTP(); }); },
            20000))
            << peer->Output();
        EXPECT_TRUE(PeerSaid("channel-open KezVoIP-Channel"));

        // The accented letter is one UTF-16 unit but two UTF-8 bytes, so the text is 19 units here
        // and 20 bytes at the peer. A length counted in the wrong unit would cut or overrun it.
        const std::u16string hello = u"hello from us, caf\u00e9";
        EXPECT_TRUE(harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
            return t.SendDataChannelText(hello.data(), static_cast<int>(hello.size()));
        }));
        EXPECT_TRUE(WaitFor(
            [&] {
                // The echo and the peer's own greeting may arrive in either order, so both are
                // looked up in the whole list.
                const auto texts = harness.owner.Texts();
                return std::find(texts.begin(), texts.end(), u"echo:" + hello) != texts.end() &&
                       std::find(texts.begin(), texts.end(), u"hello from service") != texts.end();
            },
            10000));
        EXPECT_TRUE(PeerSaid("text hello from us, caf\xc3\xa9"));

        SendPipeTone(harness, 1000.0, 100);
        ASSERT_TRUE(WaitFor([&] { return HeardHz() > 0; }, 10000)) << peer->Output();
        // We send 1000 Hz and the peer sends 440 Hz, so audio looped back to its sender cannot
        // pass for the other side's.
        EXPECT_NEAR(HeardHz(), 1000.0, 15.0);

        ASSERT_TRUE(WaitFor([&] { return harness.owner.Audio().size() >= 60; }, 10000));
        int others = 0;
        const auto pcm = DecodePipeOpus(harness.owner.Audio(), others);
        EXPECT_EQ(others, 0);
        ASSERT_GT(pcm.size(), 24000u);
        // The 440 is fixed here and matches the --tone option both callers pass; a call with
        // another tone would need it as a parameter.
        EXPECT_NEAR(testsig::DominantHz(pcm, 24000, 300, 600, 4800), 440.0, 5.0);
        // The count must be exactly 1, so an event reported twice fails just like a missing one.
        for (int id : {105, 107, 108, 110, 111, 112, 113, 117, 119, 121, 122, 123, 125, 127})
            EXPECT_EQ(harness.owner.Count(id), 1) << id;
    }

    CTransportHarness harness;
    std::unique_ptr<interop::ChildProcess> peer;
    std::string outputFile;
};

TEST_F(WebRtcAiortc, CallWithTheOfferedOpusPayloadType) {
    RunCall({"--tone", "440"});
}

// The answer names Opus 111: we send 111, and the pipe still sees 107 both ways.
TEST_F(WebRtcAiortc, AnotherOpusPayloadTypeStaysAudible) {
    RunCall({"--tone", "440", "--opus-pt", "111"});
    // The offer names Opus as 107, so 111 can only have come from the answer.
    EXPECT_EQ(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetNegotiatedPayloadType(); }), 111);
}

// The answer itself is still accepted; the wrong fingerprint shows only once the handshake has a
// certificate to compare it with.
TEST_F(WebRtcAiortc, AWrongFingerprintEndsInAFailedHandshakeWithoutKeys) {
    const std::string answer = StartPeer({"--bad-fingerprint"});
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(harness.Answer(answer));
    // Event 120 is absent from RunCall's list for a good call, while 121 is on it. Waiting for 120
    // first gives the checks below a finished handshake to look at.
    ASSERT_TRUE(WaitFor([&] { return harness.owner.Count(120) == 1; }, 30000)) << peer->Output();
    EXPECT_EQ(harness.owner.Count(121), 0);
    EXPECT_FALSE(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsDtlsDone(); }));
    EXPECT_EQ(harness.owner.SetupFailures().size(), 1u);
}

// aiortc's own SDP parser reads every item of our offer as it was meant.
TEST_F(WebRtcAiortc, AiortcReadsOurOffer) {
    const std::string offer = harness.Offer("2");
    ASSERT_FALSE(offer.empty());
    KezWebRTC::CAnswerWebRTC ours;  // our own credentials, read back from the offer
    ASSERT_EQ(KezWebRTC::ParseAnswerWebRTC(offer.c_str(), ours), KezWebRTC::AnswerResultWebRTC::Accepted);
    std::vector<std::string> input;
    for (const std::string& line : Lines(offer)) input.push_back(line);
    const auto out = interop::RunPythonLines("tests/interop/sdp_aiortc.py", "", input);
    const std::string port = std::to_string(harness.port);
    const std::string ssrc =
        std::to_string(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetAudioSsrc(); }));
    const std::string dtls = "dtls auto sha-256=" + KezWebDTLS::GetLocalFingerprintDTLS();
    const std::string ice = "ice " + ours.ufrag + " " + ours.password;
    // The whole list is compared, so an extra, missing or reordered item fails too. Both media
    // sections repeat the same ice and dtls lines because they are bundled on one transport. The
    // candidate priorities differ by one, since ICE adds 256 minus the component number: 255 for
    // component 1 and 254 for component 2.
    const std::vector<std::string> expected = {
        "group BUNDLE sdparta_0 sdparta_1",
        "media audio " + port + " RTP/AVP 107",
        "host 127.0.0.1",
        "mid sdparta_0",
        "direction sendrecv",
        "codec 107 audio/opus 48000 2",
        "ssrc " + ssrc + " {6530f785-97b6-46d2-9887-c30cc6cfec8c}",
        "rtcp-mux",
        ice,
        "candidate 1 UDP 127.0.0.1 " + port + " 2128609535 host",
        "candidate 2 UDP 127.0.0.1 " + std::to_string(harness.port + 1) + " 2128609534 host",
        dtls,
        "media application " + port + " UDP/DTLS/SCTP webrtc-datachannel",
        "host 127.0.0.1",
        "mid sdparta_1",
        "direction None",
        ice,
        dtls,
        "sctp-port 5000",
        "max-message-size 1073741823",
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ours.ufrag.size(), 8u);
    EXPECT_EQ(ours.password.size(), 32u);
    // Every offer has credentials of its own.
    KezWebRTC::CAnswerWebRTC again;
    // The second offer comes from the same running harness, so the new credentials are due to the
    // offer and not to a restart.
    ASSERT_EQ(KezWebRTC::ParseAnswerWebRTC(harness.Offer("2").c_str(), again),
              KezWebRTC::AnswerResultWebRTC::Accepted);
    EXPECT_NE(again.ufrag, ours.ufrag);
    EXPECT_NE(again.password, ours.password);
}

}  // namespace
