#include "bench/answering_core.h"

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace kezbench {

class AnsweringOwner final : public CRecordingOwnerSIP {
  public:
    AnsweringOwner() : CRecordingOwnerSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make)) {}

  protected:
    void OnCallback(CallbackRecordSIP& r) override {
        const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnIncomingCallLine") {
            AcceptCall(call, "32", 0, "");
        } else if (r.name == "OnCallSessionHangup") {
            CloseCall(call);
        }
    }
};

AnsweringCore::AnsweringCore() {
    m_owner.StartThread("xKezSIPLayerExThreadUI", 0, true);
}

AnsweringCore::~AnsweringCore() {
    Stop();
    m_owner.StopThread();
}

int AnsweringCore::Start() {
    int port = -1;
    m_owner.Call([&] {
        m_core = std::make_unique<AnsweringOwner>();
        m_core->Initialize();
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

}  // namespace kezbench
