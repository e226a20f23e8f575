kez_add_test(NAME webrtc_rtp_sender_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_sender_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
