kez_add_test(NAME interop_realtime_stand_in_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_stand_in_test.cpp
  LABELS "webrtc;interop")
