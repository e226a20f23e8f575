kez_add_test(NAME webrtc_peer_rtc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_rtc_test.cpp
  LIBS kez_webrtc kez_net LABELS "webrtc;tsan")
