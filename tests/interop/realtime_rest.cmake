kez_add_test(NAME interop_realtime_rest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_rest_test.cpp
  LIBS kez_webrtc LABELS "webrtc;interop;tsan")
