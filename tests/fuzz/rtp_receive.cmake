kez_add_fuzz(NAME rtp_receive_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_receive_fuzz.cpp LIBS kez_media)
