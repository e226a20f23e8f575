#pragma once
// The call figures of bench_sip_core (sip_core_calls.cpp): whole calls per second from
// sipp's caller against the core, whose host answers every call and closes it on the
// caller's BYE, beside the same caller against sipp's own answering side in the same run.

namespace kezbench {
void RunSipCoreCallFigures();
// Calls held at once with RTP, answered by the core's real media engine.
void RunSipCoreHeldCallFigures();
}  // namespace kezbench
