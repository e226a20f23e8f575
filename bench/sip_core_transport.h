#pragma once
// The transport figures of bench_sip_core (sip_core_transport.cpp): OPTIONS answered per
// second over UDP and TCP by the core beside kamailio answering statelessly, and the p99
// of a direct operation while the core is flooded beside its idle p99.

namespace kezbench {
void RunSipCoreTransportFigures();
}
