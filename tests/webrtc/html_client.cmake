kez_add_test(NAME webrtc_html_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_client_test.cpp
  LIBS kez_webrtc LABELS "webrtc;tsan")
