kez_add_test(NAME sipmsg_identifiers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_identifiers_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
kez_add_test(NAME sipmsg_message_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_message_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sip_headers_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
kez_add_test(NAME sipmsg_torture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_torture_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
# libosip2 is an independent parser to compare with; the server never links it.
pkg_check_modules(KEZ_TEST_OSIP2 REQUIRED IMPORTED_TARGET libosip2)
kez_add_test(NAME sipmsg_osip_diff_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_osip_diff_test.cpp
  LIBS kez_sipmsg PkgConfig::KEZ_TEST_OSIP2 LABELS "sipmsg")
