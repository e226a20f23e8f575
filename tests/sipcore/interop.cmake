# The harness against sipp, openssl s_client and sipvicious (scripts/bootstrap installs them).
kez_add_test(NAME sipcore_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_interop_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
target_compile_definitions(sipcore_interop_test PRIVATE KEZ_SIPCORE_HARNESS="$<TARGET_FILE:sip_core_harness>")
add_dependencies(sipcore_interop_test sip_core_harness)
