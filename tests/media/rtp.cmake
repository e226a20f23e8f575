kez_add_test(NAME media_rtp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_port_pool_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtp_packet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/jitter_buffer_test.cpp
  LIBS kez_media LABELS "media")
