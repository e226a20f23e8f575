include(${CMAKE_CURRENT_LIST_DIR}/recording.cmake)
add_library(kez_not_a_server MODULE ${CMAKE_CURRENT_LIST_DIR}/not_a_server.cpp)
kez_add_test(NAME agent_automation_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_module_test.cpp
  LIBS kezplatform kez_agent_recording ${CMAKE_DL_LIBS} LABELS "agent;tsan")
target_compile_definitions(agent_automation_module_test PRIVATE
  KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>"
  KEZ_NOT_A_SERVER="$<TARGET_FILE:kez_not_a_server>"
  KEZ_REGSVR="$<TARGET_FILE:kez-regsvr>")
add_dependencies(agent_automation_module_test KezDeridAdedEDTest kez_not_a_server kez-regsvr)
