// The whole SIP side started and stopped many times by one host over the core's own server
// object and media engine, each run with a sipp phone that registers, calls and sends a
// MESSAGE: every run gets a server thread of its own and fresh line ids, and threads,
// descriptors and memory come back to where they started.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/sipcore/sipp_scenarios.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/pbx_sipp_fixture.h"

namespace siplayertest {
namespace {

using namespace std::chrono_literals;

// A text's lines replaced so: `from` by `to` wherever it stands.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A phone registering as "phone", calling the agent and hanging up, then sending a
// MESSAGE. sipp knows its messages by their Call-ID, which the three share; each has a
// From tag of its own.
std::string PhoneScenario() {
    std::string steps = sipcoretest::SippRegisterSteps("phone", "secret");
    // A registered phone's call is challenged.
    std::string call = sipcoretest::SippChallengedInvite("phone") +
                       sipcoretest::SippInviteWithOffer(
                           "phone", {0}, "      [authentication username=phone password=secret]\n", 2) +
                       "  <recv response=\"100\" optional=\"true\"/>\n"
                       "  <recv response=\"180\" optional=\"true\"/>\n"
                       "  <recv response=\"200\"/>\n" +
                       sipcoretest::SippInDialog("ACK", 2) + "  <pause milliseconds=\"100\"/>\n" +
                       sipcoretest::SippInDialog("BYE", 3) + "  <recv response=\"200\"/>\n";
    steps += ReplaceAll(call, "SIPpTag00", "SIPpCall00");
    sipcoretest::SippRequestParts parts;
    parts.to = "To: <sip:agent@[remote_ip]:[remote_port]>";
    parts.type = "text/plain";
    parts.body = "hello";
    steps += ReplaceAll(sipcoretest::SippSend("MESSAGE", 1, parts), "SIPpTag00", "SIPpChat00") +
             "  <recv response=\"202\"/>\n";
    return sipcoretest::SippScenario("cycle phone", steps);
}

int CountEntries(const char* dir) {
    int count = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++count;
        closedir(d);
    }
    return count;
}
long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The number after the last comma of an event line, or after its opening parenthesis
// for the first field.
int32_t LastField(const std::string& e) {
    return std::stoi(e.substr(e.rfind(',') + 1));
}
int32_t FirstField(const std::string& e) {
    return std::stoi(e.substr(e.find('(') + 1));
}

class CyclesSippTest : public PbxSippFixture {
  protected:
    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        dir_ = pbxsipp_fs::temp_directory_path() / ("kez_siplayer_cycles_" + std::to_string(::getpid()));
        pbxsipp_fs::create_directories(dir_);
        pbx_ = std::make_unique<CRecordingPBX>();
    }

    // One run: started, a phone's registration, call and message served, stopped. The
    // server thread's id, or 0.
    pid_t Cycle(int cycle) {
        Start();
        if (HasFatalFailure()) return 0;
        EXPECT_TRUE(pbx_->AddUser("phone", "secret", ""));
        pid_t server = 0;
        int32_t lineId = 0;
        EXPECT_TRUE(pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            CKezServerExLibSIP* adapter = CKezTeleServerRoot::Adapter();
            if (!adapter) return;
            if (const CLineRecordExSIP* line = adapter->FindLine("catch-all")) lineId = line->id;
            adapter->RunServerHook(
                [&](CServerDispatcherSIP&) { server = static_cast<pid_t>(::syscall(SYS_gettid)); });
        }));
        EXPECT_EQ(lineId, 11) << "cycle " << cycle;
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1) << "cycle " << cycle;

        auto phone = StartCaller("phone", PhoneScenario());
        EXPECT_TRUE(phone->Started());
        std::size_t seen = 0;
        int status = -1;
        const bool ended = PumpUntil(
            [&] {
                for (; seen < pbx_->events.size(); ++seen) {
                    const std::string& e = pbx_->events[seen];
                    if (e.rfind("RegisterUser(", 0) == 0) pbx_->AuthRegister(LastField(e));
                    if (e.rfind("IncomingCall(", 0) == 0)
                        pbx_->AcceptCallSession(FirstField(e), "", "", "", -1, "", 30, "");
                    if (e.rfind("ChatMessageText(", 0) == 0) pbx_->AcceptChatMessage(FirstField(e), -1, "");
                }
                return phone->WaitExit(0, &status);
            },
            60s);
        EXPECT_TRUE(ended) << "cycle " << cycle << ": the phone did not finish";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "cycle " << cycle << ":\n"
            << interop::FileText(File("phone.msg")).substr(0, 4000);
        EXPECT_EQ(pbx_->Named("RegisterUserSuccess").size(), 1u) << "cycle " << cycle;
        EXPECT_EQ(pbx_->Named("ChatMessageText").size(), 1u) << "cycle " << cycle;
        EXPECT_TRUE(PumpUntil([&] { return !pbx_->Named("CallSessionClosed").empty(); }, 10s))
            << "cycle " << cycle;
        pbx_->UnInitialize();
        // The layer rebuilds at once, with the next run's core: one server thread, never more.
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1) << "cycle " << cycle;
        pbx_->events.clear();
        return server;
    }
};

TEST_F(CyclesSippTest, ManyRunsWithRealTrafficLeaveNothingBehind) {
    // A first run warms what lives for the process (the allocator's arenas, the codec
    // and crypto libraries' tables); the figures are taken after it.
    std::set<pid_t> servers = {Cycle(0)};
    ASSERT_FALSE(HasFailure());
    const int threads = CountEntries("/proc/self/task");
    const int fds = CountEntries("/proc/self/fd");
    const long rss = RssKiB();
    // As many runs as fit a generous budget, a hundred at most.
    const auto until = std::chrono::steady_clock::now() + 50s;
    int cycles = 1;
    while (cycles < 100 && std::chrono::steady_clock::now() < until) {
        servers.insert(Cycle(cycles++));
        if (HasFailure()) break;
    }
    std::cout << "runs: " << cycles << "\n";
    EXPECT_GE(cycles, 20) << "too few runs to tell a leak";
    EXPECT_EQ(servers.size(), static_cast<std::size_t>(cycles)) << "a server thread of its own each run";
    EXPECT_EQ(servers.count(0), 0u);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_LE(CountEntries("/proc/self/fd"), fds);
    const long grown = RssKiB() - rss;
    std::cout << "resident memory grown: " << grown << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back (ASan's quarantine, TSan's shadow), so only a
    // plain build's figure tells; leaks there are LeakSanitizer's to report at exit.
    EXPECT_LT(grown, 16 * 1024) << "KiB grown over the runs";
#endif
}

}  // namespace
}  // namespace siplayertest
