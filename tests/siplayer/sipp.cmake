# Calls between the layer and sipp need the core's own server object with its calls and
# its media engine. Until those are part of the core the runs stay out of the build;
# -DKEZ_SIPLAYER_SIPP=ON builds them.
option(KEZ_SIPLAYER_SIPP "Build the SIP layer's sipp runs (needs the core's server object with calls)" OFF)
if(KEZ_SIPLAYER_SIPP)
  kez_add_test(NAME siplayer_sipp_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/siplayer_sipp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_core.cpp
    LIBS kez_siplayer_testkit LABELS "siplayer;interop")
endif()
