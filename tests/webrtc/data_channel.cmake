kez_add_test(NAME webrtc_data_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_channel_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
