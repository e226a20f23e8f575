kez_add_test(NAME interop_tls_openssl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_openssl_test.cpp
  LIBS kez_net LABELS "net;interop")
