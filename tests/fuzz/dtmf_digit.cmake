kez_add_fuzz(NAME dtmf_digit_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtmf_digit_fuzz.cpp LIBS kez_runtime)
kez_add_fuzz(NAME ring_buffer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ring_buffer_fuzz.cpp LIBS kez_runtime)
