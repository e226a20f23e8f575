kez_add_test(NAME sipcore_calls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_calls_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
# sipp's callers against the server object (scripts/bootstrap installs sip-tester).
kez_add_test(NAME sipcore_calls_sipp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_calls_sipp_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
# Calls through the core's lines and users, with sipp as the phone.
kez_add_test(NAME sipcore_accounts_sipp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_accounts_sipp_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
