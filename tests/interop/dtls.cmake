kez_add_test(NAME interop_dtls_openssl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_openssl_test.cpp
  LIBS kez_webrtc kez::ssl kez::crypto LABELS "webrtc;interop")
