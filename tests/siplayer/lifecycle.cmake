kez_add_test(NAME siplayer_lifecycle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_lifecycle_test.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
