kez_add_fuzz(NAME stream_framing_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_framing_fuzz.cpp LIBS kez_net)
