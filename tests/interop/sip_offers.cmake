kez_add_test(NAME interop_sip_offers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_offers_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg;interop")
