kez_add_test(NAME webrtc_stun_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
