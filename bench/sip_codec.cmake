# libosip2 is a reference for the figures only; the server never links it.
pkg_check_modules(KEZ_BENCH_OSIP2 REQUIRED IMPORTED_TARGET libosip2)
kez_add_bench(NAME bench_sip_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_codec.cpp
  LIBS kez_sipmsg PkgConfig::KEZ_BENCH_OSIP2)
