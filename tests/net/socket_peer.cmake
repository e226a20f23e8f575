kez_add_test(NAME net_socket_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_peer_test.cpp
  LIBS kez_net LABELS "net;tsan")
