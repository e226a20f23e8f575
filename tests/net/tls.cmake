kez_add_test(NAME net_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  LIBS kez_net LABELS "net")
