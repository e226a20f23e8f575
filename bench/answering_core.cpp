/*
 * Runs a SIP core on a dedicated owner thread and counts what happens to its calls. Start builds
 * the core there and reads back its port; from then on AnsweringOwner reacts to the core's
 * callbacks by name, and Stop destroys the core on that same thread. The counters are atomics, so
 * a bench can read them without a trip to the owner thread.
 */
#include "bench/answering_core.h"

#include <atomic>

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace kezbench {

class AnsweringOwner final : public CRecordingOwnerSIP {
  public:
    AnsweringOwner(MainServerFactorySIP factory, std::vector<std::string> pipes)
        : CRecordingOwnerSIP(std::move(factory)), pipes_(std::move(pipes)) {}
    std::atomic<int> connected{0}, hungUp{0}, refused{0};

  protected:
    void OnCallback(CallbackRecordSIP& r) override {
        const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnIncomingCallLine") {
            // A pipe name is used up even when AcceptCall then refuses the call; after the last
            // one, calls get an empty name.
            const char* pipe = next_ < pipes_.size() ? pipes_[next_++].c_str() : "";
            if (!AcceptCall(call, "32", 0, pipe)) refused.fetch_add(1);
        } else if (r.name == "OnIncomingCallConnected") {
            connected.fetch_add(1);
        } else if (r.name == "OnCallSessionHangup") {
            hungUp.fetch_add(1);
            CloseCall(call);
        }
    }

  private:
    std::vector<std::string> pipes_;
    std::size_t next_ = 0;
};

AnsweringCore::AnsweringCore(MainServerFactorySIP factory, std::vector<std::string> pipes)
    : m_factory(factory ? std::move(factory) : CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make)),
      m_pipes(std::move(pipes)) {
    m_owner.StartThread("xKezSIPLayerExThreadUI", 0, true);
}

AnsweringCore::~AnsweringCore() {
    // Needs the owner thread still running, as the core is destroyed on it.
    Stop();
    m_owner.StopThread();
}

int AnsweringCore::Start() {
    int port = -1;
    m_owner.Call([&] {
        m_core = std::make_unique<AnsweringOwner>(m_factory, m_pipes);
        m_core->Initialize();
        // Port 0 lets the system choose, so the real port is asked of the server below.
        m_core->OpenNetworkUDP("127.0.0.1", 0);
        m_core->RunServerHook([&](CServerDispatcherSIP& d) {
            auto& s = dynamic_cast<CMainServerSIP&>(*d.Server());
            port = s.ListenPort(kTransportUDP);
            s.SetIncomingAccountHook([](const CMsgSIP&, CCallAccountSIP& account) {
                account.kind = CCallAccountSIP::kLine;
                account.lineId = 1;
                return true;
            });
        });
    });
    return port;
}

void AnsweringCore::Stop() {
    if (m_core) m_owner.Call([&] { m_core.reset(); });
}

int AnsweringCore::Connected() const {
    // The counters go with the core, so this reads 0 after Stop; take the figures first.
    return m_core ? m_core->connected.load() : 0;
}

int AnsweringCore::HungUp() const {
    return m_core ? m_core->hungUp.load() : 0;
}

int AnsweringCore::Refused() const {
    return m_core ? m_core->refused.load() : 0;
}

}  // namespace kezbench
