kez_add_fuzz(NAME rtp_payload_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_payload_fuzz.cpp LIBS kez_webrtc)
