// The agent server's module: the automation class over the real facade.
#include "agent/deridaded_object.h"

KEZ_AUTOMATION_MODULE(KezServerCOM::CKezServerLib)
