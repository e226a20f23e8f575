# The SIP layer bench drives the PBX interface over the core's own server object with the
# core test kit's media stand-in.
if(NOT TARGET kez_sipcore_testkit)
  include(${CMAKE_SOURCE_DIR}/tests/sipcore/testkit.cmake)
endif()
kez_add_bench(NAME bench_sip_layer SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_layer.cpp LIBS kez_siplayer kez_sipcore_testkit)
