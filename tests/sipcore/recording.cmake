# Legs to a recording server: plain sockets as the caller and the server, then sipp
# playing the recording server (scripts/bootstrap installs sip-tester).
kez_add_test(NAME sipcore_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_recording_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
kez_add_test(NAME sipcore_recording_sipp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_recording_sipp_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
# The same leg with the media engine the core is built with: the recorded call's RTP
# reaches the recording server.
kez_add_test(NAME sipcore_recording_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_recording_media_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore")
