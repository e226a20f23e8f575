kez_add_fuzz(NAME dtls_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtls_fuzz.cpp LIBS kez_webrtc)
