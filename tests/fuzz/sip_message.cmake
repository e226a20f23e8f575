kez_add_fuzz(NAME sip_message_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_message_fuzz.cpp LIBS kez_sipmsg)
