kez_add_test(NAME net_stream_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_socket_test.cpp
  LIBS kez_net LABELS "net;tsan")
