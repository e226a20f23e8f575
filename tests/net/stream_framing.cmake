kez_add_test(NAME net_stream_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_framing_test.cpp
  LIBS kez_net LABELS "net")
