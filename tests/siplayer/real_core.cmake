# The layer over the core's own server object, built once the core has one.
if(EXISTS ${CMAKE_SOURCE_DIR}/sip/core/main_server_sip.h)
  kez_add_test(NAME siplayer_real_core_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_real_core_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
    LIBS kez_siplayer_testkit LABELS "siplayer;interop")
endif()
