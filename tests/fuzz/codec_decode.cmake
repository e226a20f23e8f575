kez_add_fuzz(NAME codec_decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_decode_fuzz.cpp LIBS kez_media)
