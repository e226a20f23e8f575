// `Project --console` as a program: started by itself over the test module, stopped by SIGINT or
// SIGTERM with its closing line, the help lines when the class is not registered, refused
// options, the endpoint line, a private settings file, and no secret in its output.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/host/host_fixture.h"
#include "tests/interop/child_process.h"

namespace KezHostTest {
namespace {

// A program's output file, a private settings folder, and the variables the host reads.
class ConsoleTest : public ::testing::Test {
  protected:
    // Both the key and the password contain the word MARKED, so one search of the output covers
    // the two of them.
    void SetUp() override {
        m_folder = KezTest::MakeTempFolder("console");
        ASSERT_FALSE(m_folder.empty());
        Set("XDG_CONFIG_HOME", m_folder + "/config");
        Set("OPENAI_API_KEY", "sk-MARKED-console-key-4242");
        Set("KEZ_DEMO_USERPASSWORD", "pw-MARKED-console-77");
        Set("OPENAI_BASE_URL", "https://127.0.0.1:9/v1");
        Set("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        // A variable that did not exist before is removed again, not left behind as empty text.
        for (auto& [name, value] : m_saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    void Set(const std::string& name, const std::string& value) {
        const char* v = std::getenv(name.c_str());
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::unique_ptr<interop::ChildProcess> Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KEZ_PROJECT};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<interop::ChildProcess>(argv, m_folder + "/out.txt");
    }
    // Polls the collected output every 20 ms until the text appears or the time is up. It does not
    // notice that the program has ended, so an early exit costs the whole wait.
    static bool WaitFor(interop::ChildProcess& p, const std::string& text, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (p.Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Lies under the XDG_CONFIG_HOME given in SetUp, so the user's own settings are not touched.
    std::string SettingsFile() const { return m_folder + "/config/KezDeridAdedED/Project.ini"; }

    std::string m_folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(ConsoleTest, StartsAndStopsOnASignal) {
    // Must outlive both runs below, since each started program looks the class up anew.
    KezTest::TempRegistry registry;
    ASSERT_EQ(registry.RegisterTestModule(), S_OK);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Chosen by itself under the offscreen platform: no --console.
        auto p = Run({"--port", std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM))});
        // Waiting for this line first makes the signal meet a running server and not one still
        // starting.
        ASSERT_TRUE(WaitFor(*p, "Server is running successfully.\n")) << p->Output();
        ASSERT_TRUE(p->Signal(sig));
        int status = -1;
        ASSERT_TRUE(p->WaitExit(20000, &status)) << p->Output();
        // WIFEXITED tells a program that ended by itself from one killed by the signal's default
        // action, which would have no exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << p->Output();
        const std::string out = p->Output();
        EXPECT_NE(out.find("AI endpoint: https://127.0.0.1:9/v1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Server stopped.\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("MARKED"), std::string::npos) << "a secret in the output:\n" << out;
    }
    struct stat st {};
    // The mask leaves the nine permission bits; 0600 means read and write for the owner and
    // nothing for group or others.
    ASSERT_EQ(stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConsoleTest, UnregisteredClassAndBadOptions) {
    KezTest::TempRegistry registry;  // nothing registered
    auto p = Run({"--console"});
    int status = -1;
    ASSERT_TRUE(p->WaitExit(20000, &status)) << p->Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string out = p->Output();
    const std::size_t help =
        out.find("OnErrorLog(, Unable to load libKezDeridAdedED.so automation component.)\n");
    const std::size_t example = out.find("OnErrorLog(, e.g. kez-regsvr --user libKezDeridAdedED.so)\n");
    const std::size_t failed = out.find("Server is not running [Failed]\n");
    // npos is the largest size_t, so a missing help or example line already breaks one of the
    // order checks. A missing last line would pass them, which is why it is checked separately.
    EXPECT_NE(help, std::string::npos) << out;
    EXPECT_LT(help, example);
    EXPECT_LT(example, failed);
    EXPECT_NE(failed, std::string::npos) << out;

    // 70000 is above the highest port, 65535, and the other option is unknown. Both must end with
    // status 2 and the usage text, apart from the status 1 of a server that could not start.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "70000"}, std::vector<std::string>{"--frobnicate"}}) {
        auto bad = Run(args);
        ASSERT_TRUE(bad->WaitExit(20000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(bad->Output().find("usage: Project"), std::string::npos) << bad->Output();
    }
}

}  // namespace
}  // namespace KezHostTest
