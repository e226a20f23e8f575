kez_add_fuzz(NAME sip_uri_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_uri_fuzz.cpp LIBS kez_sipmsg)
kez_add_fuzz(NAME sip_header_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_header_fuzz.cpp LIBS kez_sipmsg)
kez_add_fuzz(NAME sdp_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_fuzz.cpp LIBS kez_sipmsg)
