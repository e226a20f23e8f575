kez_add_test(NAME webrtc_realtime_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_events_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
