kez_add_test(NAME net_sip_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_socket_test.cpp
  LIBS kez_net LABELS "net;tsan")
