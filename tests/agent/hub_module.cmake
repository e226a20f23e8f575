# The automation class over the real facade, activated from its module by class id.
if(TARGET KezDeridAdedED)
  kez_add_test(NAME agent_hub_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_module_test.cpp
    LIBS kezplatform kez_agent_recording ${CMAKE_DL_LIBS} LABELS "agent")
  target_compile_definitions(agent_hub_module_test PRIVATE
    KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>"
    KEZ_SERVER_MODULE="$<TARGET_FILE:KezDeridAdedED>")
  add_dependencies(agent_hub_module_test KezDeridAdedED)
endif()
