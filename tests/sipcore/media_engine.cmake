# The server object with the media engine it is built with by default.
kez_add_test(NAME sipcore_media_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_media_engine_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
