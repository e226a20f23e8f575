# The whole SIP side started and stopped many times with real traffic, against sipp.
kez_add_test(NAME siplayer_cycles_sipp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_cycles_sipp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;interop;tsan")
