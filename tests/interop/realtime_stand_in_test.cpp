// The local stand-in for the Realtime service, started the way the client's tests start
// it, and driven by realtime_stand_in_smoke.py: curl and Python clients over HTTPS, and an
// aiortc client in the voice-agent client's roles over WebRTC.
#include "tests/interop/realtime_stand_in.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string FreshDir(const std::string& name) {
    return interop::FreshStandInDir("kez_standin", name);
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class RealtimeStandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string missing = interop::MissingForStandIn({"curl"}); !missing.empty())
            GTEST_FAIL() << missing;
    }

    // Starts the stand-in, runs one group of the smoke script against it, stops it by
    // closing its input and checks it ended cleanly.
    void RunSmoke(const std::string& group, const std::vector<std::string>& extra) {
        const std::string dir = FreshDir(group);
        interop::RealtimeStandIn standIn;
        ASSERT_TRUE(standIn.Start(dir, extra)) << "the stand-in did not get ready:\n" << standIn.Output();
        const std::string script = std::string(KEZ_SOURCE_DIR) + "/tests/interop/realtime_stand_in_smoke.py";
        interop::ChildProcess smoke({interop::RealtimeStandIn::kPython, script, group, "--port",
                                     std::to_string(standIn.Port()), "--dir", dir, "--seconds", "200"},
                                    dir + "/smoke.out");
        int status = -1;
        const bool ended = smoke.WaitExit(230000, &status);
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "smoke test " << group << ":\n"
            << smoke.Output() << "\nstand-in output:\n"
            << standIn.Output();
        if (!ended) smoke.Kill();
        int standInStatus = -1;
        ASSERT_TRUE(standIn.Stop(25000, &standInStatus)) << "the stand-in did not end when its input closed";
        EXPECT_TRUE(WIFEXITED(standInStatus) && WEXITSTATUS(standInStatus) == 0) << standIn.Output();
        lines = standIn.LogLines();
        EXPECT_TRUE(Contains(lines, "\"kind\":\"stopped\"")) << "no stopped record";
        if (!HasFailure()) fs::remove_all(dir);
    }

    std::vector<std::string> lines;
};

// Mutated session documents, events, offers, bodies and search bodies only ever raise the
// checks' own refusal.
TEST_F(RealtimeStandInTest, ChecksTakeHostileInput) {
    const std::string dir = FreshDir("checks");
    const std::string script = std::string(KEZ_SOURCE_DIR) + "/tests/interop/realtime_stand_in_smoke.py";
    interop::ChildProcess p({interop::RealtimeStandIn::kPython, script, "checks"}, dir + "/checks.out");
    int status = -1;
    ASSERT_TRUE(p.WaitExit(120000, &status)) << p.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.Output();
    if (!HasFailure()) fs::remove_all(dir);
}

TEST_F(RealtimeStandInTest, HttpsScenariosAndHostileClients) {
    RunSmoke("https", {});
}

TEST_F(RealtimeStandInTest, OneCallInTheClientsRoles) {
    RunSmoke("call", {});
}

TEST_F(RealtimeStandInTest, WorkersLoadManyCallsAndAVanishingClient) {
    RunSmoke("workers", {"--workers", "2", "--idle-seconds", "3"});
    for (const char* process :
         {"\"process\":\"front\"", "\"process\":\"worker-1\"", "\"process\":\"worker-2\""})
        EXPECT_TRUE(Contains(lines, process)) << "no CPU record of " << process;
}

// It ends on SIGTERM as on a closed input, and refuses to start, with a clear message,
// on a port that is taken or next to an aiortc it was not written against.
TEST_F(RealtimeStandInTest, StartAndStop) {
    const std::string dir = FreshDir("life");
    {
        interop::RealtimeStandIn standIn;
        ASSERT_TRUE(standIn.Start(dir)) << standIn.Output();
        int status = -1;
        ASSERT_TRUE(standIn.Terminate(25000, &status)) << "the stand-in did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << standIn.Output();
    }
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        interop::RealtimeStandIn standIn;
        EXPECT_FALSE(standIn.Start(dir, {"--port", std::to_string(ntohs(a.sin_port))}));
        EXPECT_TRUE(WIFEXITED(standIn.StartStatus()) && WEXITSTATUS(standIn.StartStatus()) == 2);
        EXPECT_NE(standIn.Output().find("cannot listen on 127.0.0.1"), std::string::npos) << standIn.Output();
        close(fd);
    }
    {
        const fs::path fake = fs::path(dir) / "fake" / "aiortc";
        fs::create_directories(fake);
        std::ofstream(fake / "__init__.py") << "__version__ = \"0.0.1\"\n";
        interop::ChildProcess p(
            {"/usr/bin/env", "PYTHONPATH=" + fake.parent_path().string(), interop::RealtimeStandIn::kPython,
             interop::RealtimeStandIn::ScriptPath(), "--dir", dir},
            dir + "/fake.out");
        int status = -1;
        ASSERT_TRUE(p.WaitExit(30000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
        EXPECT_NE(p.Output().find("refusing to run: aiortc 0.0.1 is installed, the stand-in needs 1.4.0"),
                  std::string::npos)
            << p.Output();
    }
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
