# The whole SIP side from a host thread over the core's own server object, against sipp.
kez_add_test(NAME siplayer_pbx_sipp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_pbx_sipp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;interop;tsan")
