// Arbitrary datagrams and stream messages through the SIP core's receive path (the
// parser on the receive thread) and its routing table on the server thread, with the
// answers built on the build thread. The first byte picks the setting: bit 0 TCP, bit 1
// diagnostic copies, bit 2 a scan domain, bit 3 a flood limit of 2; the rest is the text.
// The peers have no socket behind them, so answers go nowhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace {

class QuietOwner final : public CRecordingOwnerSIP {
  public:
    QuietOwner() : CRecordingOwnerSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make)) {}

  protected:
    void OnCallback(CallbackRecordSIP&) override {}
};

struct Core {
    KezTest::FnThread owner;
    std::unique_ptr<QuietOwner> facade;

    Core() {
        owner.StartThread("xKezSIPLayerExThreadUI", 0, true);
        owner.Call([&] {
            facade = std::make_unique<QuietOwner>();
            facade->Initialize();
            facade->OpenNetworkUDP("127.0.0.1", 0);
            // A local user, so that REGISTERs reach the registrar's every step.
            facade->AddUser("phone", "pw", "");
        });
    }
    bool OnServer(const std::function<void(CMainServerSIP&)>& fn) {
        bool ran = false;
        owner.Call([&] {
            ran = facade->RunServerHook([&](CServerDispatcherSIP& d) {
                if (auto* s = dynamic_cast<CMainServerSIP*>(d.Server())) fn(*s);
            });
        });
        return ran;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and kept for the whole run; reachable to the end, so never a leak.
    static Core* core = new Core();
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const int transport = (flags & 1) ? kTransportTCP : kTransportUDP;
    core->OnServer([&](CMainServerSIP& s) {
        s.EnableDiagnosticSIP((flags & 2) != 0, (flags & 2) != 0);
        s.AttackDetectScanSIP((flags & 4) ? "example.com" : "");
        s.AttackDetectFloodSIP((flags & 8) ? 2 : 0);
        auto* record =
            new CSocketPeerRecord(0x0100007F, "127.0.0.1", 5060 + (flags >> 4), transport, nullptr);
        const CSocketPeerHandle peer(record, 1);
        static_cast<CKezSocketLibSIP&>(s).OnSocketData(transport, reinterpret_cast<const char*>(data + 1),
                                                       static_cast<int>(size - 1), peer);
    });
    // Until the text was parsed, routed, and every answer it caused was built and sent.
    for (bool idle = false; !idle;) {
        core->OnServer(
            [&](CMainServerSIP& s) { idle = s.ReceivedInFlight() == 0 && s.BuildsInFlight() == 0; });
    }
    return 0;
}
