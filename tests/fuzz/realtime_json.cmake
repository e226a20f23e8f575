kez_add_fuzz(NAME realtime_json_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_json_fuzz.cpp LIBS kez_webrtc)
