# libosip2 serves as an independent reference parser; only this test links it.
pkg_check_modules(KEZ_TEST_OSIP2 REQUIRED IMPORTED_TARGET libosip2)
kez_add_test(NAME sipmsg_osip_differential_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/osip_differential_test.cpp
  LIBS kez_sipmsg PkgConfig::KEZ_TEST_OSIP2 LABELS "sipmsg")
