kez_add_fuzz(NAME realtime_event_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_event_fuzz.cpp LIBS kez_webrtc)
