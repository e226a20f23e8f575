kez_add_test(NAME sipmsg_identifiers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_identifiers_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
