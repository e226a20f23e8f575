kez_add_test(NAME siplayer_adapter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_adapter_test.cpp
  LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
