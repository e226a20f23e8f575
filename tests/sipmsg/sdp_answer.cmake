kez_add_test(NAME sipmsg_sdp_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_answer_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
