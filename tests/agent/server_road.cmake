# The agent server's own module under a C++ host, with sipp, baresip and the Realtime stand-in.
if(TARGET KezDeridAdedED)
  kez_add_test(NAME agent_server_smoke_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_smoke_test.cpp
    LIBS kezplatform kez_agent_recording kez_runtime ${CMAKE_DL_LIBS} LABELS "agent;interop")
  target_compile_definitions(agent_server_smoke_test PRIVATE
    KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>"
    KEZ_SERVER_MODULE="$<TARGET_FILE:KezDeridAdedED>")
  add_dependencies(agent_server_smoke_test KezDeridAdedED)
endif()
if(TARGET KezDeridAdedED)
  kez_add_test(NAME agent_server_road_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_road_test.cpp
    LIBS kezplatform kez_agent_recording kez_runtime kez_media ${CMAKE_DL_LIBS} LABELS "agent;interop")
  target_compile_definitions(agent_server_road_test PRIVATE
    KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>"
    KEZ_SERVER_MODULE="$<TARGET_FILE:KezDeridAdedED>")
  add_dependencies(agent_server_road_test KezDeridAdedED)
endif()
