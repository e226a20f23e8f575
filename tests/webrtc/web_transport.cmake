kez_add_test(NAME webrtc_transport_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_transport_test.cpp
  LIBS kez_webrtc kez_media kez_runtime kez::srtp2 kez::ssl kez::crypto LABELS "webrtc;tsan")
