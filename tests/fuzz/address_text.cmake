kez_add_fuzz(NAME address_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_text_fuzz.cpp LIBS kez_net)
