// Lines registered with a real upstream registrar: kamailio on 127.0.0.2 over UDP, TCP and
// TLS (a CA and a certificate made by openssl, trusted by the socket layer), with digest
// authentication offering qop=auth and a low maximum expiry, so that the line must
// re-register on its own; a wrong password fails after one credentialed try.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/tls_context.h"
#include "tests/interop/child_process.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;

// True only when openssl started, ended within 30 s and exited with 0. The order of the conditions
// matters: status is meaningful only after WaitExit has succeeded. The output stays in the file
// `out`.
bool OpenSsl(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    interop::ChildProcess child(argv, out);
    int status = -1;
    return child.Started() && child.WaitExit(30000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fixture that places the core between a test acting as its owner and a real kamailio acting as
// the upstream registrar. Tests call the core through OnOwner and OnServer, wait for callbacks in
// core_.log, and read the REGISTER texts the core sent from its diagnostic callbacks. The server's
// timer is held, so a test moves the line's time with Advance while the network exchange runs in
// real time.
class LinesInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_FAIL returns from SetUp and the test body is skipped, but TearDown still runs;
        // kamailio_ is then null.
        for (const char* program : {"kamailio", "openssl"})
            if (!interop::ProgramExists(program))
                GTEST_FAIL() << program << " is not installed (scripts/bootstrap)";
        dir_ = fs::temp_directory_path() / ("kez_sipcore_lines_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Must come before StartRegistrar, whose config names the certificate and key files.
        MakeCertificates();
        StartRegistrar();
        ASSERT_TRUE(kamailio_) << "kamailio did not start:\n" << interop::FileText(File("kamailio.out"));
        // Set before the core starts, so the CA is known by the time a TLS line connects to
        // kamailio. This is a free function, not part of core_, so TearDown has to call it again.
        SetTrustedCaFileTLS(File("ca.pem"));
        ASSERT_TRUE(core_.Start());
        ASSERT_GT(core_.Open(kTransportUDP), 0);
        ASSERT_GT(core_.Open(kTransportTCP), 0);
        ASSERT_GT(core_.Open(kTransportTLS, "127.0.0.1", File("both.pem").c_str()), 0);
        // Without the diagnostic callbacks SentRegisters would find nothing to read.
        core_.OnOwner([](CLoggingOwnerSIP& c) { c.EnableDiagnosticSIP(true, true); });
        // Holds the server's timer so that a re-registration comes when a test calls Advance, not
        // after a real wait.
        core_.OnServer([](CMainServerSIP& s) { s.HoldTimer(true); });
    }
    void TearDown() override {
        if (HasFailure())
            std::cout << "callbacks:\n"
                      << core_.log.Text() << "\nkamailio:\n"
                      << interop::FileText(File("kamailio.out")).substr(0, 6000);
        // The core stops first, while the registrar and the certificate files are still there.
        core_.Stop();
        SetTrustedCaFileTLS("");
        if (kamailio_) {
            // SIGTERM lets kamailio's main process end its workers in order; Kill is the fallback
            // when that takes more than 5 s.
            kamailio_->Signal(SIGTERM);
            if (!kamailio_->WaitExit(5000)) kamailio_->Kill();
        }
        fs::remove_all(dir_);
    }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }

    void MakeCertificates() {
        std::ofstream(File("ext.cnf")) << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n";
        ASSERT_TRUE(OpenSsl(
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             File("ca.key"), "-out", File("ca.pem"), "-days", "2", "-subj", "/CN=Kez Lines Test CA"},
            File("ca.out")));
        ASSERT_TRUE(
            OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     File("server.key"), "-out", File("server.csr"), "-subj", "/CN=127.0.0.2"},
                    File("csr.out")));
        ASSERT_TRUE(OpenSsl(
            {"x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
             "-CAcreateserial", "-out", File("server.pem"), "-days", "2", "-extfile", File("ext.cnf")},
            File("x509.out")));
        // The core takes certificate and key from one file, while kamailio's config names them
        // separately.
        std::ofstream(File("both.pem"))
            << interop::FileText(File("server.pem")) << interop::FileText(File("server.key"));
    }

    // kamailio as the registrar: passwords are the user name with "-pw", challenges offer
    // qop=auth, and no binding lasts more than 10 s. UDP and TCP on one port, TLS on the
    // next.
    void StartRegistrar() {
        // The lambda writes the config for the port it is handed, so the listen lines agree with
        // port_. For port 5070, UDP and TCP listen on 5070 and TLS on 5071.
        kamailio_ = interop::StartOnFreePort(
            [&](int port) {
                const std::string cfg = File("kamailio.cfg");
                // In the route, $rc is copied to $var(rc) at once, because the next function call
                // would overwrite it. A negative value means missing or wrong credentials and
                // leads to a new challenge; otherwise save stores the binding and sends the reply.
                std::ofstream(cfg)
                    << "#!KAMAILIO\nchildren=1\ntcp_children=1\nlog_stderror=yes\ndebug=2\nauto_aliases=no\n"
                       "enable_tls=yes\nlisten=udp:127.0.0.2:"
                    << port << "\nlisten=tcp:127.0.0.2:" << port << "\nlisten=tls:127.0.0.2:" << port + 1
                    << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                       "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
                       "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                       "loadmodule \"auth.so\"\nloadmodule \"tls.so\"\nloadmodule \"xlog.so\"\n"
                       "modparam(\"usrloc\", \"db_mode\", 0)\n"
                       "modparam(\"registrar\", \"max_expires\", 10)\n"
                       "modparam(\"registrar\", \"min_expires\", 1)\n"
                       "modparam(\"auth\", \"qop\", \"auth\")\n"
                       "modparam(\"tls\", \"certificate\", \""
                    << File("server.pem") << "\")\nmodparam(\"tls\", \"private_key\", \""
                    << File("server.key")
                    << "\")\nmodparam(\"tls\", \"verify_certificate\", 0)\n"
                       "modparam(\"tls\", \"require_certificate\", 0)\n"
                       "modparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
                       "request_route {\n"
                       "  if (is_method(\"REGISTER\")) {\n"
                       "    $var(pw) = $tU + \"-pw\";\n"
                       "    pv_auth_check(\"$td\", \"$var(pw)\", \"0\", \"1\");\n"
                       "    $var(rc) = $rc;\n"
                       "    if ($var(rc) < 0) {\n"
                       "      xlog(\"L_ERR\", \"auth check $var(rc)\\n\");\n"
                       "      auth_challenge(\"$td\", \"1\");\n      exit;\n    }\n"
                       "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
                       "  sl_send_reply(\"405\", \"Method Not Allowed\");\n}\n";
                // -DD keeps the main process in the foreground, so the child object holds the
                // process that TearDown has to signal. -E sends the log to stderr.
                return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", cfg};
            },
            File("kamailio.out"), "Aliases:", port_, SOCK_DGRAM);
        // Its workers come up just after the listening report.
        if (kamailio_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Waits in real time, not on the held clock, until at least `count` callbacks of this name
    // have been logged since the last Clear.
    bool WaitNamed(const char* name, std::size_t count, int ms = 8000) {
        return core_.log.WaitFor([&](const auto& r) { return Named(r, name) >= count; },
                                 std::chrono::milliseconds(ms));
    }
    // The REGISTER texts we sent.
    std::vector<std::string> SentRegisters() {
        std::vector<std::string> texts;
        // Only texts that begin with the method count, so a reply that names REGISTER in its CSeq
        // is left out.
        for (const auto& r : core_.log.Named("OnDiagnosticSendSIP"))
            if (r.args[0].text.rfind("REGISTER ", 0) == 0) texts.push_back(r.args[0].text);
        return texts;
    }
    void Advance(uint64_t ms) {
        core_.OnServer([&](CMainServerSIP& s) { s.AdvanceClock(ms); });
    }

    fs::path dir_;
    std::unique_ptr<interop::ChildProcess> kamailio_;
    // The UDP and TCP port; TLS is on the next one.
    int port_ = -1;
    ServerCore core_;
};

// Takes one line per transport through its whole life: a challenged registration, a
// re-registration the core starts by itself, and an un-registration after which the line has
// nothing left to remove.
TEST_F(LinesInterop, LinesRegisterReRegisterAndUnregisterOverEachTransport) {
    struct Row {
        const char* name;
        int32_t type;
        // Added to port_: 0 for UDP and TCP, 1 for TLS, as StartRegistrar lays out the ports.
        int portOffset;
    };
    const std::vector<Row> rows = {{"UDP", 0, 0}, {"TCP", 1, 0}, {"TLS", 2, 1}};
    int32_t id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the counts at zero for each row, so the exact numbers below belong to this line
        // alone.
        core_.log.Clear();
        ++id;
        // The UDP row uses "lineUDP" with password "lineUDP-pw", the form the registrar computes
        // from the To user.
        const std::string user = std::string("line") + row.name;
        bool ok = false;
        int32_t error = 0;
        // Both calls and the error code are taken in one visit to the owner, so no other call of
        // the test can come between them. If AddLine fails, RegisterLine isn't tried.
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.AddLine(id, row.type, "", user.c_str(), user.c_str(), (user + "-pw").c_str(), "127.0.0.2",
                           "127.0.0.2", port_ + row.portOffset, "", 0) &&
                 c.RegisterLine(id, 3600);
            error = c.GetLastErrorCode();
        });
        ASSERT_TRUE(ok) << error;
        ASSERT_TRUE(WaitNamed("OnLineRegisterSuccess", 1));
        EXPECT_EQ(core_.log.Named("OnLineRegisterSuccess")[0].args[0].number, id);
        // One challenge, answered once with qop=auth, the first nonce count and a cnonce.
        std::vector<std::string> sent = SentRegisters();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].find("Authorization:"), std::string::npos);
        const std::string auth = HeaderOf(sent[1], "Authorization");
        EXPECT_NE(auth.find("qop=auth"), std::string::npos) << auth;
        EXPECT_NE(auth.find("nc=00000001"), std::string::npos) << auth;
        EXPECT_NE(auth.find("cnonce=\""), std::string::npos) << auth;
        // The credentialed request continues the same registration, so it must keep the Call-ID.
        EXPECT_EQ(HeaderOf(sent[0], "Call-ID"), HeaderOf(sent[1], "Call-ID"));

        // kamailio grants at most 10 s: the line registers again 5 s before that, on the
        // same Call-ID.
        Advance(8000);
        // With 10 s granted and a refresh 5 s before the end, the line is due at 5 s; moving the
        // clock by 8 s passes that point.
        ASSERT_TRUE(WaitNamed("OnLineRegisterSuccess", 2));
        sent = SentRegisters();
        // At least three, not exactly: the refresh may be accepted at once or be challenged and
        // sent again.
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(HeaderOf(sent.back(), "Call-ID"), HeaderOf(sent[0], "Call-ID"));

        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.UnRegisterLine(id); });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(WaitNamed("OnLineUnRegisterSuccess", 1));
        EXPECT_EQ(core_.log.CountNamed("OnLineRegisterFailed"), 0u);
        // An expiry of 0 in the last request shows that the binding was taken back at the
        // registrar, not just forgotten locally.
        EXPECT_EQ(HeaderOf(SentRegisters().back(), "Expires"), "0");
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            // Its registration is gone with its un-REGISTER.
            EXPECT_FALSE(c.UnRegisterLine(id));
            EXPECT_EQ(c.GetLastErrorCode(), 242);
        });
    }
}

TEST_F(LinesInterop, AWrongPasswordFailsAfterOneCredentialedTry) {
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        // The registrar expects "line7-pw", so the credentials in the second request can't match.
        ok = c.AddLine(7, 0, "", "line7", "line7", "not-the-password", "127.0.0.2", "127.0.0.2", port_, "",
                       0) &&
             c.RegisterLine(7, 60);
    });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(WaitNamed("OnLineRegisterFailed", 1));
    const auto failed = core_.log.Named("OnLineRegisterFailed")[0].args;
    EXPECT_EQ(failed[0].number, 7);
    // The callback passes on the registrar's final status, the second 401.
    EXPECT_EQ(failed[1].number, 401);
    // No more tries come after the failure, whatever the clock does.
    Advance(20000);
    // Absence can't be waited for, so this real pause gives a stray REGISTER time to reach the log
    // before the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One request without credentials and one with them, even after the clock has moved 20 s.
    EXPECT_EQ(SentRegisters().size(), 2u);
    EXPECT_EQ(core_.log.CountNamed("OnLineRegisterFailed"), 1u);
    EXPECT_EQ(core_.log.CountNamed("OnLineRegisterSuccess"), 0u);
}

}  // namespace
}  // namespace sipcoretest
