# The agent server's hub and facade under sipp's calls, beside the SIP core alone answering the
# same load (the core test kit's owner), and with AI sessions at the Realtime stand-in.
if(NOT TARGET kez_sipcore_testkit)
  include(${CMAKE_SOURCE_DIR}/tests/sipcore/testkit.cmake)
endif()
kez_add_bench(NAME bench_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub.cpp ${CMAKE_CURRENT_LIST_DIR}/answering_core.cpp
  LIBS kez_hub kez_sipcore_testkit)
target_compile_definitions(bench_hub PRIVATE KEZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
