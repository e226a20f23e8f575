# DTMF through the whole SIP side over the core's own server object, from baresip and sipp.
kez_add_test(NAME siplayer_digits_peers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_digits_peers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;interop;tsan")
