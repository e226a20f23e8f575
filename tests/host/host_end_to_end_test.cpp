// The demo host with the real server library and the Realtime stand-in, headless: Project
// --console, with sipp as the SIP peer. A call to 101 is answered by the product-order agent
// (180, then 200), greets through the stand-in and ends by BYE; 103 is refused with 404;
// registrations need the demo's password; a burst of requests is reported as a flood; no output
// shows the key; the settings file is private.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/host/host_fixture.h"
#include "tests/interop/child_process.h"
#include "tests/interop/realtime_stand_in.h"
#include "tests/interop/sipp_calls.h"

namespace KezHostTest {
namespace {

constexpr const char* kKey = "sk-MARKED-end-to-end-0042";

using interop::SippHeader;
using interop::SippScenarioText;
using interop::SippSend;

std::string CallScenario(const std::string& number, bool answered) {
    interop::SippCall call;
    call.number = number;
    call.answered = answered;
    return interop::SippCallScenario(call);
}

// The server challenges every REGISTER first; the host decides on the answered challenge: 200
// when the demo has a password, 403 when it has none.
std::string RegisterScenario(bool withPassword) {
    const std::string reg =
        "REGISTER sip:[remote_ip]:[remote_port] SIP/2.0\n" +
        SippHeader("REGISTER", "bob", 1).substr(SippHeader("REGISTER", "bob", 1).find('\n') + 1) +
        "Expires: 300\nContent-Length: 0\n";
    const std::string trying = "<recv response=\"100\" optional=\"true\"/>\n";
    std::string again = reg;
    again.replace(again.find("CSeq: 1"), 7, "CSeq: 2");
    again.insert(again.find("Content-Length"), "[authentication username=bob password=pw-MARKED-e2e]\n");
    return SippScenarioText(SippSend(reg) + trying + "<recv response=\"401\" auth=\"true\"/>\n" +
                            SippSend(again) + trying +
                            (withPassword ? "<recv response=\"200\"/>\n" : "<recv response=\"403\"/>\n"));
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sipp"}) ASSERT_TRUE(interop::ProgramExists(p)) << p << " is not installed";
        m_folder = KezTest::MakeTempFolder("e2e");
        ASSERT_EQ(std::system((std::string(KEZ_REGSVR) + " --user " +
                               KezTest::PrivateCopy(KEZ_SERVER_MODULE) + " >/dev/null")
                                  .c_str()),
                  0);
        ASSERT_TRUE(standIn.Start(interop::FreshStandInDir("host_e2e", "standin")))
            << "the stand-in did not start:\n"
            << standIn.Output();
        Set("XDG_CONFIG_HOME", m_folder + "/config");
        Set("OPENAI_BASE_URL", standIn.Url() + "/v1");
        Set("KEZ_OPENAI_CA_FILE", standIn.Dir() + "/ca.pem");
        Set("OPENAI_API_KEY", kKey);
        Set("KEZ_DEMO_USERPASSWORD", "pw-MARKED-e2e");
        Set("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        if (project) {
            project->Signal(SIGTERM);
            EXPECT_TRUE(project->WaitExit(20000)) << "Project did not stop";
            EXPECT_EQ(project->Output().find("MARKED"), std::string::npos) << project->Output();
        }
        standIn.Stop();
        for (auto& [name, value] : m_saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    void Set(const std::string& name, const std::string& value) {
        const char* v = std::getenv(name.c_str());
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Project --console on a free port.
    void StartProject() {
        project = interop::StartOnFreePort(
            [](int port) {
                return std::vector<std::string>{KEZ_PROJECT, "--console", "--port", std::to_string(port)};
            },
            m_folder + "/project.out", "Server is running successfully.", sipPort, SOCK_DGRAM);
        ASSERT_NE(project, nullptr) << "Project did not start";
    }
    // sipp with a scenario; its exit status.
    int Sipp(const std::string& name, const std::string& scenario,
             const std::vector<std::string>& extra = {}) {
        auto sipp = interop::StartSipp(m_folder, name, scenario, sipPort, extra);
        const int status = interop::SippStatus(*sipp);
        EXPECT_NE(status, -1) << name << " did not end";
        return status;
    }
    bool WaitLine(const std::string& line, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (("\n" + project->Output()).find("\n" + line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Log() const { return interop::FileText(standIn.Dir() + "/log.jsonl"); }

    std::string m_folder;
    KezTest::TempRegistry registry;
    interop::RealtimeStandIn standIn;
    std::unique_ptr<interop::ChildProcess> project;
    int sipPort = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(EndToEnd, Call101IsAnsweredByTheAgent) {
    StartProject();
    EXPECT_EQ(Sipp("call101", CallScenario("101", true)), 0) << interop::FileText(m_folder + "/call101.out");
    ASSERT_TRUE(WaitLine("OnCallSessionClosed()")) << project->Output();
    // The lines in their order, up to the model's reply to the greeting and the end.
    const std::string out = project->Output();
    std::size_t at = 0;
    for (const char* line : {"AI endpoint: ", "Server is running successfully.", "OnCallSessionCreated()",
                             "OnSessionConnectedOpenAI()", "OnCallSessionConnected()",
                             "Stand-in reply to: Hello", "OnCallSessionHangup()", "OnCallSessionClosed()"}) {
        const std::size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " missing after offset " << at << ":\n" << out;
        at = next + 1;
    }
    // The agent's hangup request may reach the stand-in just after the call's last line.
    std::string log = Log();
    for (int i = 0; i < 200 && log.find("\"kind\":\"hangup\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = Log();
    }
    for (const char* tool : {"verify_product", "transfer_to_operator", "create_product_order"})
        EXPECT_NE(log.find(tool), std::string::npos) << tool;
    EXPECT_NE(log.find("Hello"), std::string::npos);
    std::size_t hangups = 0;
    for (std::size_t p = log.find("\"kind\":\"hangup\""); p != std::string::npos;
         p = log.find("\"kind\":\"hangup\"", p + 1))
        ++hangups;
    EXPECT_EQ(hangups, 1u);
    EXPECT_EQ(log.find("MARKED"), std::string::npos) << "the stand-in records no key";
}

TEST_F(EndToEnd, OtherNumbersRegistrationsAndFloods) {
    StartProject();
    EXPECT_EQ(Sipp("call103", CallScenario("103", false)), 0) << interop::FileText(m_folder + "/call103.out");
    EXPECT_EQ(Sipp("register", RegisterScenario(true)), 0) << interop::FileText(m_folder + "/register.out");
    EXPECT_TRUE(WaitLine("OnRegisterUserSuccess(bob)")) << project->Output();
    // A burst far above the limit of 50 a second.
    Sipp("flood", SippScenarioText(SippSend(SippHeader("OPTIONS", "agent", 1) + "Content-Length: 0\n")),
         {"-m", "400", "-r", "400", "-l", "400"});
    EXPECT_TRUE(WaitLine("OnAttackDetectedFloodSIP(127.0.0.1:")) << project->Output();
    struct stat st {};
    ASSERT_EQ(stat((m_folder + "/config/KezDeridAdedED/Project.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a password every registration is refused.
    project->Signal(SIGTERM);
    ASSERT_TRUE(project->WaitExit(20000));
    unsetenv("KEZ_DEMO_USERPASSWORD");
    StartProject();
    EXPECT_EQ(Sipp("register403", RegisterScenario(false)), 0)
        << interop::FileText(m_folder + "/register403.out");
}

// The local audio device: with the test sound server (scripts/audio-server), --audio-device
// connects the default microphone to the product-order agent's session, and the stand-in hears
// a tone played into kez_mic.
TEST_F(EndToEnd, AudioDeviceReachesTheModel) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the test sound server";
    project = interop::StartOnFreePort(
        [](int port) {
            return std::vector<std::string>{KEZ_PROJECT, "--console", "--audio-device", "--port",
                                            std::to_string(port)};
        },
        m_folder + "/project.out", "Server is running successfully.", sipPort, SOCK_DGRAM);
    ASSERT_NE(project, nullptr);
    ASSERT_TRUE(WaitLine("OnSessionConnectedOpenAI()")) << project->Output();
    const std::string tone = m_folder + "/tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 " + tone + " synth 3 sine 440 gain -12").c_str()), 0);
    interop::ChildProcess play({"paplay", "-d", "kez_mic", tone}, m_folder + "/paplay.out");
    EXPECT_TRUE(play.WaitExit(20000)) << "paplay did not end";
    project->Signal(SIGTERM);
    ASSERT_TRUE(project->WaitExit(20000));
    EXPECT_EQ(project->Output().find("MARKED"), std::string::npos);
    project.reset();
    // The call's audio record: what the stand-in heard.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string log;
    while (std::chrono::steady_clock::now() < end &&
           (log = Log()).find("\"kind\":\"audio\"") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t at = log.find("\"kind\":\"audio\"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string record = log.substr(at, log.find('\n', at) - at);
    const std::size_t f = record.find("\"frequency\":");
    ASSERT_NE(f, std::string::npos) << record;
    const double hz = std::atof(record.c_str() + f + 12);
    EXPECT_NEAR(hz, 440.0, 30.0) << record;
}

}  // namespace
}  // namespace KezHostTest
