kez_add_test(NAME sipmsg_text_codec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_arena_test.cpp ${CMAKE_CURRENT_LIST_DIR}/uri_codec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/header_codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sdp_codec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/other_headers_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
