kez_add_fuzz(NAME sdp_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_session_fuzz.cpp LIBS kez_sipmsg)
