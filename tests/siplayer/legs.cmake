kez_add_test(NAME siplayer_legs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_legs_test.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
