kez_add_fuzz(NAME utf_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf_text_fuzz.cpp LIBS kez_runtime)
