# A whole call with media from sipp's caller to the default core (scripts/bootstrap
# installs sip-tester).
kez_add_test(NAME sipcore_media_call_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_media_call_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
