kez_add_fuzz(NAME sip_core_bodies_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_bodies_fuzz.cpp LIBS kez_sipcore)
