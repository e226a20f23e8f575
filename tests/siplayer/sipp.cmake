# Calls between the layer and sipp over the core's own server object and media engine.
kez_add_test(NAME siplayer_sipp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_sipp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;interop;tsan")
