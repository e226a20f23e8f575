// REGISTERs per second with full digest: sipp's phones (10,000 users from an injection
// file, each REGISTER challenged with 401, sent again with credentials, then refreshed
// once) against the core's server object, beside the same phones against kamailio's
// registrar (usrloc in memory, the password derived from the user name, one worker
// process like our one server thread) in the same run.
//
// In the core, each credentialed REGISTER becomes an OnRegisterUser event on the host's
// thread, whose AuthRegister comes back to the server thread, where the digest is checked
// and the 200 sent; the refresh from the bound phone is answered at once. kamailio checks
// the digest in its script and saves the binding itself, and accepts the refresh on the
// nonce it issued. Both climb the same rising rates in turn; the figure is the highest
// rate completed without a failed registration. Response times come from a capture of a
// run at one common rate below both figures.

#include "bench/sip_core_register.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/sip_core_peers.h"
#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/interop/child_process.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace kezbench {
namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 10000;

// The host: lets the core check the digest of every first registration.
class RegistrarHost final : public CRecordingOwnerSIP {
  public:
    RegistrarHost() : CRecordingOwnerSIP(DefaultServerFactorySIP()) {}
    std::atomic<int> failed{0};

  protected:
    void OnCallback(CallbackRecordSIP& r) override {
        if (r.name == "OnRegisterUser") {
            AuthRegister(static_cast<int32_t>(r.args[5].number));
        } else if (r.name == "OnRegisterUserFailed") {
            ++failed;
        }
    }
};

// One REGISTER of a phone; `auth` adds the credentials of the last challenge.
std::string Register(int cseq, bool auth, int rtd) {
    std::string text = "  <send retrans=\"500\" start_rtd=\"" + std::to_string(rtd) + "\">\n    <![CDATA[\n" +
                       R"(      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[field0]@[remote_ip]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[field0]@[remote_ip]>
      Call-ID: [call_id]
)" + "      CSeq: " + std::to_string(cseq) +
                       " REGISTER\n      Contact: <sip:[field0]@[local_ip]:[local_port]>\n";
    // The injection file's second field holds the user's whole authentication keyword:
    // sipp takes no keywords inside the keyword's own parameters.
    if (auth) text += "      [field1]\n";
    text += "      Expires: 300\n      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
    text += "  <recv response=\"100\" optional=\"true\"/>\n";
    return text;
}

std::string RegisterScenario() {
    return sipcoretest::SippScenario("register with digest",
                                     Register(1, false, 1) +
                                         "  <recv response=\"401\" auth=\"true\" rtd=\"1\"/>\n" +
                                         Register(2, true, 2) + "  <recv response=\"200\" rtd=\"2\"/>\n" +
                                         Register(3, true, 3) + "  <recv response=\"200\" rtd=\"3\"/>\n");
}

std::string UserName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05d", i);
    return name;
}

// kamailio as a registrar on 127.0.0.2, UDP only, one worker: every REGISTER without
// valid credentials for its To user is challenged (no qop, as the core's challenge),
// every other one saved in memory.
std::unique_ptr<interop::ChildProcess> StartKamailio(const fs::path& dir, int& port) {
    auto child = interop::StartOnFreePort(
        [&](int p) {
            const std::string cfg = (dir / "kamailio.cfg").string();
            std::ofstream(cfg)
                << "#!KAMAILIO\nchildren=1\ndisable_tcp=yes\nlog_stderror=yes\ndebug=2\nauto_aliases=no\n"
                   "listen=udp:127.0.0.2:"
                << p
                << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                   "loadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule "
                   "\"usrloc.so\"\n"
                   "loadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
                   "modparam(\"usrloc\", \"db_mode\", 0)\n"
                   "request_route {\n"
                   "  if (is_method(\"REGISTER\")) {\n"
                   "    $var(pw) = $tU + \"-pw\";\n"
                   "    if (!pv_auth_check(\"$td\", \"$var(pw)\", \"0\", \"1\")) {\n"
                   "      auth_challenge(\"$td\", \"0\");\n      exit;\n    }\n"
                   "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
                   "  sl_send_reply(\"405\", \"Method Not Allowed\");\n}\n";
            // Shared memory for every binding of the climb (each run binds all its users from
            // a new port, kept for the 300 s they asked for): the default runs out and
            // answers 500.
            return std::vector<std::string>{"kamailio", "-DD", "-E", "-m", "1024", "-f", cfg};
        },
        (dir / "kamailio.out").string(), "Aliases:", port, SOCK_DGRAM);
    // Its worker comes up just after the listening report.
    if (child) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return child;
}

struct Side {
    const char* name;
    std::string target;
    int port = -1;
    bool done = false;
    double best = 0;
    int bestRate = 0;
};

}  // namespace

void RunSipCoreRegisterFigures() {
    for (const char* program : {"sipp", "kamailio", "dumpcap", "tshark"}) {
        if (!interop::ProgramExists(program)) {
            std::printf("registers_per_second: skipped (%s is needed: scripts/bootstrap)\n", program);
            return;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_sip_register_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string scenario = (dir / "register.xml").string();
    std::ofstream(scenario) << RegisterScenario();
    const std::string users = (dir / "users.csv").string();
    {
        std::ofstream f(users);
        f << "SEQUENTIAL\n";
        for (int i = 0; i < kUsers; ++i)
            f << UserName(i) << ";[authentication username=" << UserName(i) << " password=" << UserName(i)
              << "-pw]\n";
    }

    KezTest::FnThread host;
    host.StartThread("xKezSIPLayerExThreadUI", 0, true);
    std::unique_ptr<RegistrarHost> core;
    Side ours{"ours", ""}, theirs{"kamailio", ""};
    bool added = true;
    host.Call([&] {
        core = std::make_unique<RegistrarHost>();
        core->Initialize();
        core->OpenNetworkUDP("127.0.0.1", 0);
        for (int i = 0; i < kUsers; ++i)
            added = core->AddUser(UserName(i).c_str(), (UserName(i) + "-pw").c_str(), "") && added;
        core->RunServerHook([&](CServerDispatcherSIP& d) {
            auto& s = dynamic_cast<CMainServerSIP&>(*d.Server());
            ours.port = s.ListenPort(kTransportUDP);
            // Every REGISTER of the climb keeps its record until the minute's sweeps: the
            // table holds them all, as a registrar sized for this many phones would.
            s.Registrations().SetLimit(1u << 17);
        });
    });
    ours.target = "127.0.0.1:" + std::to_string(ours.port);
    auto kamailio = StartKamailio(dir, theirs.port);
    if (!kamailio) std::printf("registers_per_second: kamailio did not start (see %s)\n", dir.c_str());
    theirs.target = "127.0.0.2:" + std::to_string(theirs.port);
    if (!added || ours.port < 0) std::printf("registers_per_second: the core did not take its users\n");

    auto run = [&](Side& side, int rate, int calls) {
        return RunSipp(dir, side.target, rate, calls, {"-sf", scenario, "-inf", users},
                       (std::string("register_") + side.name + ".out").c_str());
    };
    static constexpr int kRates[] = {250, 500, 1000, 2000, 3000, 4000, 6000, 8000, 12000, 16000};
    for (int rate : kRates) {
        for (Side* side : {&ours, &theirs}) {
            if (side->done || side->port < 0 || (side == &theirs && !kamailio)) continue;
            const int calls = std::min(rate * 2, kUsers);
            SippRun r = run(*side, rate, calls);
            if (!r.ok) r = run(*side, rate, calls);
            if (!r.ok) {
                side->done = true;
                continue;
            }
            if (r.perSecond > side->best) {
                side->best = r.perSecond;
                side->bestRate = rate;
            }
        }
    }
    std::printf(
        "registers_per_second_udp: %.0f registrations/s  (kamailio_registrar: %.0f registrations/s, "
        "ratio %.2f)\n",
        ours.best, theirs.best, theirs.best > 0 ? ours.best / theirs.best : 0.0);
    std::printf(
        "(a registration: REGISTER, 100 from the core only, 401, credentialed REGISTER, the host's "
        "AuthRegister on its own thread for the core, 200, then a refresh answered 200; sipp at "
        "rising rates, 2 s each, the highest completed without a failed registration)\n");

    // Response times at one rate both sides complete.
    const int common =
        std::max(100, static_cast<int>(std::min(ours.best, theirs.best > 0 ? theirs.best : ours.best) / 2));
    std::map<std::string, std::vector<double>> times[2];
    int index = 0;
    for (Side* side : {&ours, &theirs}) {
        const int i = index++;
        if (side->port < 0 || (side == &theirs && !kamailio)) continue;
        const fs::path pcap = dir / (std::string("register_") + side->name + ".pcap");
        {
            LoopbackCapture capture(pcap, "udp port " + std::to_string(side->port));
            if (!run(*side, common, std::min(common * 2, kUsers)).ok)
                std::printf("register_response_times: the %s run at %d/s had failed registrations\n",
                            side->name, common);
        }
        times[i] = ResponseTimes(pcap.string(), (dir / "tshark.out").string());
    }
    std::printf("register_response_times at %d registrations/s, from capture timestamps:\n", common);
    PrintTimesBeside("register_to_401", times[0]["1:401"], "kamailio", times[1]["1:401"]);
    PrintTimesBeside("credentialed_register_to_200", times[0]["2:200"], "kamailio", times[1]["2:200"]);
    PrintTimesBeside("refresh_to_200", times[0]["3:200"], "kamailio", times[1]["3:200"]);
    if (core && core->failed.load())
        std::printf("register_failed_digest: %d (expected none)\n", core->failed.load());

    host.Call([&] { core.reset(); });
    if (kamailio) {
        kamailio->Signal(SIGTERM);
        if (!kamailio->WaitExit(5000)) kamailio->Kill();
    }
    if (!std::getenv("KEZ_BENCH_KEEP")) fs::remove_all(dir);
}

}  // namespace kezbench
