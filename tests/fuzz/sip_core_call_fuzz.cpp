// Arbitrary sequences of SIP messages from one caller through the core's call legs: every
// INVITE comes from a served caller (challenged when bit 0 of the first byte is set), the
// host answers every offered call (bit 1: rings it instead) and closes every call that
// ended, and bit 2 moves the server's clock 2 s after each message, so retransmission,
// give-ups and sweeps run between them. The rest is the messages, separated by zero
// bytes. The peer has no socket behind it, so answers go nowhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace {

bool g_ring = false;

// Answers or rings every offered call and closes every call the caller ended.
class HostOwner final : public CRecordingOwnerSIP {
  public:
    HostOwner() : CRecordingOwnerSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make)) {}

  protected:
    void OnCallback(CallbackRecordSIP& r) override {
        const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnIncomingCallLine") {
            bool final = false;
            if (g_ring) {
                SendStatusResponse(call, 183, "Session Progress", "", &final, "");
            } else {
                AcceptCall(call, "32", 0, "");
            }
        } else if (r.name == "OnCallSessionHangup" || r.name == "OnCallSessionCancelled" ||
                   r.name == "OnIncomingCallTimeout") {
            CloseCall(call);
        } else if (r.name == "OnTransferCallBlind") {
            AcceptTransferCall(call);
        }
    }
};

struct Core {
    KezTest::FnThread owner;
    std::unique_ptr<HostOwner> facade;
    bool challenge = false;

    Core() {
        owner.StartThread("xKezSIPLayerExThreadUI", 0, true);
        owner.Call([&] {
            facade = std::make_unique<HostOwner>();
            facade->Initialize();
            facade->OpenNetworkUDP("127.0.0.1", 0);
        });
        OnServer([&](CMainServerSIP& s) {
            s.HoldTimer(true);
            s.SetIncomingAccountHook([this](const CMsgSIP&, CCallAccountSIP& account) {
                account.kind = CCallAccountSIP::kLine;
                account.lineId = 1;
                if (challenge) {
                    account.login.AssignText("phone");
                    account.password.AssignText("secret");
                }
                return true;
            });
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
    void Settle() {
        for (bool idle = false; !idle;)
            OnServer([&](CMainServerSIP& s) { idle = s.ReceivedInFlight() == 0 && s.BuildsInFlight() == 0; });
        // The host's answers to the callbacks of this message.
        owner.Call([] {});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once and kept for the whole run; reachable to the end, so never a leak.
    static Core* core = new Core();
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    core->challenge = (flags & 1) != 0;
    g_ring = (flags & 2) != 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const void* zero = std::memchr(text, 0, left);
        const size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : left;
        if (length > 0) {
            core->OnServer([&](CMainServerSIP& s) {
                auto* record = new CSocketPeerRecord(0x0100007F, "127.0.0.1", 5060, kTransportUDP, nullptr);
                const CSocketPeerHandle peer(record, 1);
                static_cast<CKezSocketLibSIP&>(s).OnSocketData(kTransportUDP, text, static_cast<int>(length), peer);
            });
            core->Settle();
            if (flags & 4) {
                core->OnServer([](CMainServerSIP& s) { s.AdvanceClock(2000); });
                core->Settle();
            }
        }
        text += length + (zero ? 1 : 0);
        left -= length + (zero ? 1 : 0);
    }
    // Every call of this input ends before the next: the sweeps run until none is left.
    core->OnServer([](CMainServerSIP& s) {
        for (int i = 0; i < 40 && s.Calls().CallIdCount() > 0; ++i) s.AdvanceClock(20000);
    });
    core->Settle();
    return 0;
}
