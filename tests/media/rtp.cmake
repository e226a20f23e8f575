kez_add_test(NAME media_rtp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_port_pool_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtp_packet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/jitter_buffer_test.cpp
  LIBS kez_media LABELS "media")
kez_add_test(NAME media_rtp_socket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_receive_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtp_send_test.cpp
  LIBS kez_media kez::srtp2 LABELS "media;tsan")
