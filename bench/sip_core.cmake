# The SIP core bench drives the core through the test kit's double and owner.
if(NOT TARGET kez_sipcore_testkit)
  include(${CMAKE_SOURCE_DIR}/tests/sipcore/testkit.cmake)
endif()
kez_add_bench(NAME bench_sip_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core.cpp LIBS kez_sipcore_testkit)
