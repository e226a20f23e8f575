#pragma once
// The core's own server object for the layer's tests against real peers, and the port a
// transport of it listens on.

#include <cstdint>

#include "sip/core/main_server_api.h"

class CServerDispatcherSIP;

// With the media engine the core is built with by default (calls with media).
MainServerFactorySIP RealServerFactoryForLayerSIP();
// With the core test kit's stand-in media engine (signalling only).
MainServerFactorySIP CoreServerFactoryForLayerSIP();
// On the server thread: the port of transport 0 (UDP), 1 (TCP) or 2 (TLS); -1 when the
// server object is not the core's own or the transport is closed.
int32_t RealServerListenPortSIP(CServerDispatcherSIP& dispatcher, int32_t transport);
