# Chat relays and DTMF collection through the whole layer over the core's recording double.
kez_add_test(NAME siplayer_chat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_chat_test.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
kez_add_test(NAME siplayer_digits_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_digits_test.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
