/*
 * Gives layer tests the core's server factories, with the default or a fake media engine, and
 * reads a live server's port.
 */
#include "tests/siplayer/real_core.h"

#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/sipcore/testkit/fake_media_engine.h"

MainServerFactorySIP RealServerFactoryForLayerSIP() {
    return DefaultServerFactorySIP();
}

MainServerFactorySIP CoreServerFactoryForLayerSIP() {
    return CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make);
}

int32_t RealServerListenPortSIP(CServerDispatcherSIP& dispatcher, int32_t transport) {
    // Any other server object fails this cast and yields -1.
    auto* server = dynamic_cast<CMainServerSIP*>(dispatcher.Server());
    return server ? server->ListenPort(transport) : -1;
}
