kez_add_fuzz(NAME sip_msg_object_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_msg_object_fuzz.cpp LIBS kez_sipmsg)
