kez_add_test(NAME webrtc_openai_rest_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/openai_rest_test.cpp
  LIBS kez_webrtc LABELS "webrtc;tsan")
