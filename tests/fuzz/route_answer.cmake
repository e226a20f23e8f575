kez_add_fuzz(NAME route_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_answer_fuzz.cpp LIBS kez_net)
