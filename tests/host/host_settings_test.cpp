// The demo's settings file and environment, the program's options, and the masking of secrets.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/debug_output.h"
#include "host/demo_settings.h"
#include "host/project_program.h"
#include "tests/host/host_fixture.h"

namespace KezHostTest {
namespace {

using KezHost::TKezDemoSettings;

// A private XDG_CONFIG_HOME and no demo variables for the length of a test.
class SettingsTest : public ::testing::Test {
  protected:
    // Saves each listed variable before removing it, so that TearDown can put the caller's
    // environment back. The config home is set after the loop because it is in the list itself:
    // set any earlier, it would be removed again.
    void SetUp() override {
        m_root = KezTest::MakeTempFolder("settings");
        ASSERT_FALSE(m_root.empty());
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            // An unset variable is kept as no value and an empty one as an empty string, as the
            // restore treats the two differently. The text is copied, since getenv's pointer need
            // not survive the unsetenv below.
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
    }
    void TearDown() override {
        for (auto& [name, value] : m_saved)
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    std::string File() const { return m_root + "/KezDeridAdedED/Project.ini"; }
    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // closed before chmod runs. The mode is set outright and does not depend on the umask.
    void Write(const std::string& text) {
        std::filesystem::create_directories(m_root + "/KezDeridAdedED");
        std::ofstream(File()) << text;
        chmod(File().c_str(), 0600);
    }
    // Masks off the file type bits, so a regular file with mode 0600 compares equal to 0600. When
    // stat fails, the zeroed struct gives 0 and the comparison in the test fails.
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    // A variable that a test of this fixture sets must be in this list, or its value would stay
    // behind for the tests that run after it.
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME",
                                                 "OPENAI_API_KEY",
                                                 "KEZ_DEMO_USERPASSWORD",
                                                 "KEZ_DEMO_TESTLINESERVERADDR",
                                                 "KEZ_DEMO_TESTLINEAUTHLOGIN",
                                                 "KEZ_DEMO_TESTLINEAUTHPWD",
                                                 "KEZ_DEMO_LISTENADDRESS",
                                                 "KEZ_DEMO_ATTACKFLOODREQLIMIT",
                                                 "KEZ_DEMO_ATTACKBRUTEFORCECOUNT",
                                                 "KEZ_DEMO_ATTACKBRUTEFORCEINTERVAL",
                                                 "QT_QPA_PLATFORM",
                                                 "DISPLAY",
                                                 "WAYLAND_DISPLAY"};
    std::string m_root;
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

TEST_F(SettingsTest, AMissingFileIsMadePrivateWithTheShippedValues) {
    TKezDemoSettings s;
    QString error;
    ASSERT_TRUE(KezHost::LoadDemoSettings(s, error)) << error.toStdString();
    EXPECT_EQ(KezHost::DemoSettingsPath().toStdString(), File());
    EXPECT_EQ(Mode(File()), 0600u);
    EXPECT_EQ(Mode(m_root + "/KezDeridAdedED"), 0700u);
    EXPECT_EQ(s.KeyOpenAI, "YOUR-OPEN-AI-KEY");
    EXPECT_FALSE(s.HasKey()) << "the placeholder is no key";
    EXPECT_EQ(s.UserPassword, "");
    EXPECT_EQ(s.ListenAddress, "127.0.0.1");
    EXPECT_EQ(s.AttackFloodReqLimit, 50);
    EXPECT_EQ(s.AttackBruteForceCount, 5);
    EXPECT_EQ(s.AttackBruteForceInterval, 60);
    // Read again, the file gives the same.
    TKezDemoSettings again;
    ASSERT_TRUE(KezHost::LoadDemoSettings(again, error));
    EXPECT_EQ(again.KeyOpenAI, s.KeyOpenAI);
    EXPECT_EQ(again.ListenAddress, s.ListenAddress);
}

TEST_F(SettingsTest, FileThenEnvironment) {
    // The text picks awkward cases: a value with a comma, a key that is present but empty, and a
    // number that does not parse.
    Write(
        "[General]\nKeyOpenAI=sk-file\nUserPassword=a,b c\nTestLineServerAddr=10.0.0.5\n"
        "TestLineAuthLogin=me\nTestLineAuthPwd=secret\nListenAddress=\nAttackFloodReqLimit=7\n"
        "AttackBruteForceCount=x\n");
    // Write leaves the file at 0600, so it must be opened up here for the check of the mode to
    // show anything.
    chmod(File().c_str(), 0644);
    TKezDemoSettings s;
    QString error;
    ASSERT_TRUE(KezHost::LoadDemoSettings(s, error));
    EXPECT_EQ(Mode(File()), 0600u) << "a file others could read is made private";
    EXPECT_TRUE(s.HasKey());
    EXPECT_EQ(s.KeyOpenAI, "sk-file");
    EXPECT_EQ(s.UserPassword, "a,b c") << "a comma does not make a list";
    EXPECT_EQ(s.TestLineServerAddr, "10.0.0.5");
    EXPECT_EQ(s.TestLineAuthLogin, "me");
    EXPECT_EQ(s.TestLineAuthPwd, "secret");
    EXPECT_EQ(s.ListenAddress, "") << "empty: the server's default";
    EXPECT_EQ(s.AttackFloodReqLimit, 7);
    EXPECT_EQ(s.AttackBruteForceCount, 5) << "not a number: the shipped value";

    setenv("OPENAI_API_KEY", "sk-env", 1);
    setenv("KEZ_DEMO_USERPASSWORD", "envpw", 1);
    setenv("KEZ_DEMO_LISTENADDRESS", "127.0.0.2", 1);
    setenv("KEZ_DEMO_ATTACKBRUTEFORCEINTERVAL", "30", 1);
    // The same object is loaded again; the four variables win over the file or, for the interval
    // that the file leaves out, over the shipped value 60.
    ASSERT_TRUE(KezHost::LoadDemoSettings(s, error));
    EXPECT_EQ(s.KeyOpenAI, "sk-env");
    EXPECT_EQ(s.UserPassword, "envpw");
    EXPECT_EQ(s.ListenAddress, "127.0.0.2");
    EXPECT_EQ(s.AttackBruteForceInterval, 30);
    // An empty key variable leaves the file's key.
    setenv("OPENAI_API_KEY", "", 1);
    // `s` still holds the key from the environment here, so getting the file's key back shows that
    // a load starts afresh.
    ASSERT_TRUE(KezHost::LoadDemoSettings(s, error));
    EXPECT_EQ(s.KeyOpenAI, "sk-file");
}

TEST_F(SettingsTest, WhatCannotBeUsedIsRefused) {
    std::filesystem::create_directories(m_root + "/KezDeridAdedED/Project.ini");  // a folder, not a file
    TKezDemoSettings s;
    QString error;
    setenv("OPENAI_API_KEY", "sk-env", 1);
    // A false result does not mean that `s` was left alone: defaults and environment are filled in
    // as well.
    EXPECT_FALSE(KezHost::LoadDemoSettings(s, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(s.KeyOpenAI, "sk-env") << "the environment still applies";
    EXPECT_EQ(s.ListenAddress, "127.0.0.1");
}

TEST(ProjectOptions, Parsing) {
    struct Case {
        QStringList args;
        bool ok;
        KezHost::TKezProjectOptions::Mode mode;
        int port;
        bool addLine, audio;
    };
    using M = KezHost::TKezProjectOptions::Mode;
    // Ports 0 and 65536 lie just outside the range 1 to 65535, and 80x has digits followed by
    // other text. In rows with ok false the remaining columns are fillers that are not compared.
    const Case cases[] = {
        {{}, true, M::kAuto, 8060, false, false},
        {{"--console", "--port", "5062"}, true, M::kConsole, 5062, false, false},
        {{"--gui", "--port=5070", "--add-line", "--audio-device"}, true, M::kGui, 5070, true, true},
        {{"--port"}, false, M::kAuto, 8060, false, false},
        {{"--port", "0"}, false, M::kAuto, 8060, false, false},
        {{"--port", "65536"}, false, M::kAuto, 8060, false, false},
        {{"--port", "80x"}, false, M::kAuto, 8060, false, false},
        {{"--call"}, false, M::kAuto, 8060, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        KezHost::TKezProjectOptions o;
        QString error;
        EXPECT_EQ(KezHost::ParseProjectOptions(c.args, o, error), c.ok);
        EXPECT_EQ(error.isEmpty(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.addLine, c.addLine);
        EXPECT_EQ(o.audioDevice, c.audio);
    }
}

TEST_F(SettingsTest, ConsoleIsChosenWithoutADisplay) {
    KezHost::TKezProjectOptions o;
    EXPECT_TRUE(KezHost::RunsInConsole(o)) << "no display";
    setenv("DISPLAY", ":99", 1);
    EXPECT_FALSE(KezHost::RunsInConsole(o));
    // DISPLAY is still set, so the offscreen platform outweighs an available display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_TRUE(KezHost::RunsInConsole(o));
    o.mode = KezHost::TKezProjectOptions::Mode::kGui;
    EXPECT_FALSE(KezHost::RunsInConsole(o)) << "--gui forces the window";
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    // Back to the automatic choice, as kGui would give false by itself and hide whether the
    // Wayland variable counts.
    o.mode = KezHost::TKezProjectOptions::Mode::kAuto;
    EXPECT_FALSE(KezHost::RunsInConsole(o));
}

// Masking the first secret after the second call shows that secrets add up instead of replacing
// one another. The short text also occurs inside the long one, which must still be replaced as a
// whole.
TEST(Secrets, MaskedInEveryLine) {
    KezHost::SetSecretText("sk-abcdef-SECRET");
    KezHost::SetSecretText("abc");  // too short to mask
    EXPECT_EQ(KezHost::Redacted("key sk-abcdef-SECRET, again sk-abcdef-SECRET; abc"),
              "key ***, again ***; abc");
}

}  // namespace
}  // namespace KezHostTest
