// The program that stands in for the SIP layer in the tests of the SIP core: it owns the
// core's facade on a dispatcher thread of our runtime, writes every callback (and every
// action its policy takes) as one JSON line, follows a scripted policy, and serves a
// control socket that carries every operation of the facade and the test hooks.
//
//   sip_core_harness --log FILE [--policy JSON] [--server core|double]
//
// It runs the core's server object (with the media stand-in until the engine is plugged
// in), or with --server double the recording double. Once ready it prints one JSON line
// on standard output with the control port, the server object it runs and the media
// engine it runs. It ends on SIGTERM or SIGINT, on
// the "quit" hook, or when its parent dies.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "runtime/dispatcher_thread.h"
#include "sip/core/main_server_sip.h"
#include "tests/sipcore/harness/control_server.h"
#include "tests/sipcore/harness/harness_hooks.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/harness_policy.h"
#include "tests/sipcore/testkit/recording_server.h"

namespace {

// The thread of the SIP layer, in the harness: it builds the owner and the control socket
// when it starts and destroys them when it stops, so both live on it alone.
class CHarnessThreadSIP final : public CKezThreadUILib {
  public:
    CHarnessThreadSIP(FILE* log, std::string policy, bool useDouble)
        : log_(log), policy_(std::move(policy)), double_(useDouble) {}
    ~CHarnessThreadSIP() override { StopThread(); }

    uint16_t Port() const { return port_; }
    const std::string& Error() const { return error_; }

    void OnThreadStart() override {
        script_ = std::make_shared<CServerScriptSIP>();
        MainServerFactorySIP factory = double_ ? CRecordingServerSIP::Factory(script_)
                                               : CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make);
        owner_ = std::make_unique<CPolicyOwnerSIP>(std::move(factory), [this](const std::string& line) {
            std::fputs(line.c_str(), log_);
            std::fputc('\n', log_);
            std::fflush(log_);
        });
        if (!policy_.empty()) {
            rapidjson::Document d;
            d.Parse(policy_.c_str());
            if (d.HasParseError() || !owner_->Policy().Merge(d)) error_ = "--policy is not a JSON object";
        }
        context_ = std::make_unique<HarnessContextSIP>(
            HarnessContextSIP{*owner_, script_, [] { ::kill(::getpid(), SIGTERM); }});
        RegisterCoreHooksSIP(hooks_);
        RegisterServerHooksSIP(hooks_);
        control_ = std::make_unique<CControlServerSIP>(*context_, hooks_);
        std::string error;
        if (control_->Open(error)) {
            port_ = control_->Port();
        } else if (error_.empty()) {
            error_ = "control socket: " + error;
        }
    }
    void OnThreadStop() override {
        control_.reset();
        context_.reset();
        owner_.reset();
    }
    void OnThreadMessage(int32_t, void*, uint64_t) override {}

  private:
    FILE* log_;
    std::string policy_;
    bool double_;
    std::shared_ptr<CServerScriptSIP> script_;
    std::unique_ptr<CPolicyOwnerSIP> owner_;
    std::unique_ptr<HarnessContextSIP> context_;
    CHarnessHooksSIP hooks_;
    std::unique_ptr<CControlServerSIP> control_;
    uint16_t port_ = 0;
    std::string error_;
};

int Usage() {
    std::fprintf(stderr, "usage: sip_core_harness --log FILE [--policy JSON] [--server core|double]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string logPath, policy, server = "core";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
            logPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--policy") && i + 1 < argc) {
            policy = argv[++i];
        } else if (!std::strcmp(argv[i], "--server") && i + 1 < argc) {
            server = argv[++i];
            if (server != "core" && server != "double") return Usage();
        } else {
            return Usage();
        }
    }
    if (logPath.empty()) return Usage();
    FILE* log = std::fopen(logPath.c_str(), "w");
    if (!log) {
        std::fprintf(stderr, "cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
        return 1;
    }
    // The harness never outlives the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits it

    int status = 0;
    {
        CHarnessThreadSIP thread(log, policy, server == "double");
        if (!thread.StartThread("xKezSIPLayerExThreadUI", 4000000, true) || !thread.Error().empty() ||
            thread.Port() == 0) {
            std::fprintf(stderr, "harness did not start: %s\n", thread.Error().c_str());
            status = 1;
        } else {
            std::printf("{\"ready\":true,\"control_port\":%u,\"server\":\"%s\",\"media\":\"%s\"}\n",
                        static_cast<unsigned>(thread.Port()), server.c_str(), CFakeMediaLayerLib::kKind);
            std::fflush(stdout);
            int signal = 0;
            sigwait(&stop, &signal);
        }
    }
    std::fclose(log);
    return status;
}
