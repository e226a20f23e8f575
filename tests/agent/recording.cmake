# The recording facade, shared (one log for the test program and the modules it loads), and the
# automation module built over it. The benchmark includes this file too when tests are off.
if(NOT TARGET kez_agent_recording)
  add_library(kez_agent_recording SHARED ${CMAKE_CURRENT_LIST_DIR}/recording_facade.cpp)
  target_link_libraries(kez_agent_recording PUBLIC kezplatform)

  add_library(KezDeridAdedEDTest MODULE ${CMAKE_CURRENT_LIST_DIR}/test_module.cpp)
  target_link_libraries(KezDeridAdedEDTest PRIVATE kezagent kez_agent_recording)
  target_link_options(KezDeridAdedEDTest PRIVATE -Wl,--version-script=${KEZ_AGENT_MODULE_MAP})
  set_target_properties(KezDeridAdedEDTest PROPERTIES LINK_DEPENDS ${KEZ_AGENT_MODULE_MAP})
endif()
