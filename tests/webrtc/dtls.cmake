kez_add_test(NAME webrtc_dtls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_test.cpp
  LIBS kez_webrtc kez::ssl kez::crypto LABELS "webrtc")
kez_add_test(NAME webrtc_dtls_srtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_srtp_test.cpp
  LIBS kez_webrtc kez_media kez::srtp2 kez::ssl kez::crypto LABELS "webrtc")
kez_add_test(NAME webrtc_dtls_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_thread_test.cpp
  LIBS kez_webrtc kez_runtime kez::ssl kez::crypto LABELS "webrtc;tsan")
