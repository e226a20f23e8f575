// The agent server's module: the automation class over the real facade.
#include "agent/deridaded_object.h"

#if __has_include("sip/layer/server_lib_pbx.h")
KEZ_AUTOMATION_MODULE(KezServerCOM::CKezServerLib)
#endif
