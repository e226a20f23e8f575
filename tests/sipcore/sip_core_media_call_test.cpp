// A whole call from sipp's caller to the default core over UDP with RTP: the host
// answers with the AI peer's pipe, the AI peer speaks, the caller echoes what it hears
// (sipp's -rtp_echo), and the AI peer hears itself back through the caller, payload for
// payload; the caller's BYE ends the call and sipp reports success.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;
using enginetest::AiPeer;
using enginetest::Bytes;

// Builds the AI peer's packet number `i`: 160 mu-law samples, or 20 ms at 8 kHz. Sequence numbers
// start at 1 and timestamps grow by 160, so i = 3 gives sequence 4 and timestamp 480. The last
// flag before the payload is set for the first packet only.
Bytes AiTone(uint16_t i) {
    return rtptest::MakePacket(0, static_cast<uint16_t>(1 + i), 160u * i, 0xA1, i == 0,
                               enginetest::MuLawTone(700, 160, 160 * i));
}

TEST(MediaEngineCall, TheAiPeersAudioGoesToASippCallerAndComesBackThroughItsEcho) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    // The process id keeps the directories of parallel runs apart.
    const fs::path dir = fs::temp_directory_path() / ("kez_sipcore_media_call_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // The pipe must exist before a call comes in, because the host's answer passes its name to
    // AcceptCall.
    AiPeer ai(enginetest::PipeName("sipp"));
    ASSERT_TRUE(ai.Created());
    ServerCore core(DefaultServerFactorySIP());
    // The host answers with the pipe and closes the call when the caller hangs up.
    core.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        // Both events handled here carry the call's id as their first argument; -1 stands in for
        // callbacks without arguments.
        const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnIncomingCallLine") o.AcceptCall(call, "3", 0, ai.Name().c_str());
        if (r.name == "OnCallSessionHangup") o.CloseCall(call);
    };
    ASSERT_TRUE(core.Start());
    // sipp calls without any registration, so a catch-all line has to take the call.
    ASSERT_TRUE(core.CatchAllLine());
    const int port = core.Open(kTransportUDP);
    ASSERT_GT(port, 0);

    std::unique_ptr<interop::ChildProcess> sipp;
    // A port found free can be taken by another program before sipp binds it, so the start is
    // tried up to five times.
    for (int attempt = 0; attempt < 5 && !sipp; ++attempt) {
        // Clearing the lowest bit gives an even port, as is usual for RTP: 40001 becomes 40000.
        const int mediaPort = interop::FreeLoopbackPort(SOCK_DGRAM) & ~1;
        // sipp makes one call (-m 1) and holds it for 4000 ms before its BYE, which is the time
        // the audio has to go out and back. The 60-second limit with -timeout_error turns a
        // hanging call into a failed exit.
        sipp = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"sipp",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-sn",
                                     "uac",
                                     "-m",
                                     "1",
                                     "-d",
                                     "4000",
                                     "-t",
                                     "u1",
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)),
                                     "-mi",
                                     "127.0.0.1",
                                     "-mp",
                                     std::to_string(mediaPort),
                                     "-rtp_echo",
                                     "-nostdin",
                                     "-timeout",
                                     "60",
                                     "-timeout_error"},
            (dir / "sipp.out").string());
        ASSERT_TRUE(sipp->Started());
        // The wait also ends when sipp exits, so a failed start does not cost the full 20 seconds.
        // Only a taken port leads to another try; any other failure keeps sipp and its output for
        // the assertions below.
        if (KezTest::Eventually(
                [&] { return core.log.CountNamed("OnIncomingCallConnected") == 1 || !sipp->Running(); },
                20000) &&
            core.log.CountNamed("OnIncomingCallConnected") == 0 && interop::TakenPortSaid(sipp->Output()))
            sipp.reset();
    }
    ASSERT_TRUE(sipp);
    ASSERT_EQ(core.log.CountNamed("OnIncomingCallConnected"), 1u) << core.log.Text() << sipp->Output();
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); })) << "the answer connected no pipe";

    std::vector<Bytes> spoken;
    for (uint16_t i = 0; i < 10; ++i) {
        // Each packet is kept so that its payload can be compared with what comes back.
        spoken.push_back(AiTone(i));
        ai.Send(spoken.back());
    }
    // What came back from the caller, the keep-alive silence aside.
    const Bytes silence(160, 0xFF);
    // Reads all messages again on each call and keeps their order, so that packet `i` of the
    // result can be compared with packet `i` spoken.
    auto heard = [&] {
        std::vector<Bytes> out;
        for (const Bytes& m : ai.Messages())
            if (enginetest::Payload(m) != silence) out.push_back(enginetest::Payload(m));
        return out;
    };
    EXPECT_TRUE(KezTest::Eventually([&] { return heard().size() >= spoken.size(); }, 10000))
        << "the caller's echo did not reach the pipe: " << heard().size() << " packets";
    // One copy is compared, and the loop stops at the shorter list, so missing packets fail the
    // check above without an index out of range.
    const auto back = heard();
    for (std::size_t i = 0; i < spoken.size() && i < back.size(); ++i)
        EXPECT_EQ(back[i], enginetest::Payload(spoken[i])) << i;

    int status = -1;
    ASSERT_TRUE(sipp->WaitExit(60000, &status)) << "sipp did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sipp->Output().substr(0, 4000);
    // sipp can exit before the host's CloseCall has been carried out, so the closing is waited for
    // too.
    EXPECT_TRUE(KezTest::Eventually([&] { return core.log.CountNamed("OnCallClosed") == 1; }))
        << core.log.Text();
    // A fatal assertion returns before this line, which leaves sipp.out in place for a look at the
    // failure.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace sipcoretest
