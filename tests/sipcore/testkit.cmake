# The SIP core test kit: the recording double of the server object, the recording owner,
# the invoker tables, the stand-in media engine and the harness policy. The bench of the
# core shares it, so a build without tests includes this file from bench/ as well.
if(NOT TARGET kez_sipcore_testkit)
  file(GLOB _kez_sipcore_testkit CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/testkit/*.cpp)
  add_library(kez_sipcore_testkit STATIC ${_kez_sipcore_testkit})
  target_link_libraries(kez_sipcore_testkit PUBLIC kez_sipcore kez::rapidjson)
endif()
