kez_add_test(NAME net_socket_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_error_test.cpp
  LIBS kez_net LABELS "net;tsan")
