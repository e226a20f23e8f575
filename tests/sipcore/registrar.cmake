kez_add_test(NAME sipcore_registrar_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_registrar_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
