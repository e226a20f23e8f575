kez_add_fuzz(NAME realtime_response_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_response_fuzz.cpp LIBS kez_webrtc)
