kez_add_test(NAME sipcore_out_of_dialog_peers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_out_of_dialog_peers_test.cpp LIBS kez_sipcore_testkit
  LABELS "sipcore;tsan")
