kez_add_test(NAME webrtc_engine_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_events_test.cpp
  LIBS kez_webrtc LABELS "webrtc;tsan")
kez_add_test(NAME webrtc_openai_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/openai_engine_test.cpp
  LIBS kez_webrtc LABELS "webrtc;tsan")
