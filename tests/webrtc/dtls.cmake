kez_add_test(NAME webrtc_dtls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_test.cpp
  LIBS kez_webrtc kez::ssl kez::crypto LABELS "webrtc")
