# The layer's recording-server leg over the core's own server object, plain sockets as
# the dialled phone and the recording server.
if(EXISTS ${CMAKE_SOURCE_DIR}/sip/core/main_server_sip.h)
  kez_add_test(NAME siplayer_recording_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_recording_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
    LIBS kez_siplayer_testkit LABELS "siplayer;tsan")
endif()
