#pragma once
// The registrar figures of bench_sip_core (sip_core_register.cpp): REGISTERs per second
// with full digest from sipp's phones against the core, whose host decides each first
// registration, beside the same phones against kamailio's registrar in the same run.

namespace kezbench {
void RunSipCoreRegisterFigures();
}
