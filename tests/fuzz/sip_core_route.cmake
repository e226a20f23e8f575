# The core with the test kit's media stand-in and an owner of its callbacks; only the
# kit's sources the target needs.
set(_kez_sipcore_kit ${CMAKE_SOURCE_DIR}/tests/sipcore/testkit)
kez_add_fuzz(NAME sip_core_route_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_route_fuzz.cpp
  ${_kez_sipcore_kit}/fake_media_lib.cpp ${_kez_sipcore_kit}/fake_media_engine.cpp ${_kez_sipcore_kit}/call_arg.cpp
  ${_kez_sipcore_kit}/recording_owner.cpp LIBS kez_sipcore kez::rapidjson)
