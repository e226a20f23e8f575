kez_add_test(NAME media_srtp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_sip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/srtp_webrtc_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sdes_key_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media")
kez_add_test(NAME media_srtp_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_threads_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media;tsan")
