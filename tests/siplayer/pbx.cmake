# The PBX interface over the layer thread, its features and the core's own server object.
if(EXISTS ${CMAKE_SOURCE_DIR}/sip/core/main_server_sip.h)
  kez_add_test(NAME siplayer_pbx_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_pbx_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
    LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
endif()
