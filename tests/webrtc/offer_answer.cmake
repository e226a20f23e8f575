kez_add_test(NAME webrtc_offer_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/offer_answer_test.cpp
  LIBS kez_webrtc LABELS "webrtc")
