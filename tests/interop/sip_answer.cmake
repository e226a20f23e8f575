kez_add_test(NAME interop_sip_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_answer_test.cpp
  LIBS kez_sipmsg kez_net LABELS "sipmsg;interop")
