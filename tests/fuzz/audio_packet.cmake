kez_add_fuzz(NAME audio_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_packet_fuzz.cpp LIBS kez_webrtc)
