kez_add_test(NAME interop_sip_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_streams_test.cpp
  LIBS kez_net LABELS "net;interop")
