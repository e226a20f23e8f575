# The SIP core bench drives the core through the test kit's double and owner, and the
# core's own server object with the kit's media stand-in for the transport figures.
if(NOT TARGET kez_sipcore_testkit)
  include(${CMAKE_SOURCE_DIR}/tests/sipcore/testkit.cmake)
endif()
kez_add_bench(NAME bench_sip_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sip_core_transport.cpp ${CMAKE_CURRENT_LIST_DIR}/sip_core_calls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answering_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sip_core_register.cpp LIBS kez_sipcore_testkit)
