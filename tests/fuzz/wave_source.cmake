kez_add_fuzz(NAME wave_source_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_source_fuzz.cpp LIBS kez_media)
