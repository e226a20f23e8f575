# The SIP layer test kit: recording roots at every server and per-call index, over the
# SIP core's test kit (its recording double of the server object).
if(NOT TARGET kez_sipcore_testkit)
  include(${CMAKE_SOURCE_DIR}/tests/sipcore/testkit.cmake)
endif()
if(NOT TARGET kez_siplayer_testkit)
  file(GLOB _kez_siplayer_testkit CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/testkit/*.cpp)
  add_library(kez_siplayer_testkit STATIC ${_kez_siplayer_testkit})
  target_link_libraries(kez_siplayer_testkit PUBLIC kez_siplayer kez_sipcore_testkit)
endif()
