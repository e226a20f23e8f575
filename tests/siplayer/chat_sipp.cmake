# Chat relays through the whole SIP side over the core's own server object, against sipp.
kez_add_test(NAME siplayer_chat_sipp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_chat_sipp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;interop;tsan")
