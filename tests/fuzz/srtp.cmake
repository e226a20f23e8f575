kez_add_fuzz(NAME srtp_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_fuzz.cpp LIBS kez_media)
