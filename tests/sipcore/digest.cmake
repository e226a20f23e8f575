kez_add_test(NAME sipcore_digest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_digest_test.cpp
  LIBS kez_sipcore_testkit kez::crypto LABELS "sipcore")
