kez_add_fuzz(NAME media_call_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_call_fuzz.cpp LIBS kez_media)
