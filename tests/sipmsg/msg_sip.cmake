kez_add_test(NAME sipmsg_msg_object_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msg_sip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/request_builders_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg;tsan")
