kez_add_fuzz(NAME stun_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_fuzz.cpp LIBS kez_webrtc)
kez_add_fuzz(NAME webrtc_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_answer_fuzz.cpp LIBS kez_webrtc)
kez_add_fuzz(NAME webrtc_datagram_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_datagram_fuzz.cpp LIBS kez_webrtc)
kez_add_fuzz(NAME dcep_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcep_fuzz.cpp LIBS kez_webrtc)
