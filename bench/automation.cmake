# The automation class over the recording facade, activated from temporary records; the tests'
# host helpers and module are shared, so a build without tests includes their file here. Then
# the agent server's own module, beside its facade linked in.
if(NOT TARGET kez_agent_recording)
  include(${CMAKE_SOURCE_DIR}/tests/agent/recording.cmake)
endif()
kez_add_bench(NAME bench_automation SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation.cpp
  LIBS kezplatform kez_agent_recording kez_hub)
target_compile_definitions(bench_automation PRIVATE KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>")
add_dependencies(bench_automation KezDeridAdedEDTest)
if(TARGET KezDeridAdedED)
  target_compile_definitions(bench_automation PRIVATE KEZ_SERVER_MODULE="$<TARGET_FILE:KezDeridAdedED>")
  add_dependencies(bench_automation KezDeridAdedED)
endif()
