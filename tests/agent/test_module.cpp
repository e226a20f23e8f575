// The automation module over the recording facade: what the tests and the benchmark activate by
// class id in place of the agent server.
#include "agent/deridaded_object.h"
#include "tests/agent/recording_facade.h"

KEZ_AUTOMATION_MODULE(KezTest::RecordingFacade)
