include(${CMAKE_CURRENT_LIST_DIR}/recording.cmake)
kez_add_test(NAME agent_automation_methods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_methods_test.cpp
  LIBS kezplatform kez_agent_recording LABELS "agent;tsan")
target_compile_definitions(agent_automation_methods_test PRIVATE KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>")
add_dependencies(agent_automation_methods_test KezDeridAdedEDTest)
