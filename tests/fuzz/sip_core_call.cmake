# The core's call legs fed message sequences from one caller, with a host that answers.
set(_kez_sipcore_kit ${CMAKE_SOURCE_DIR}/tests/sipcore/testkit)
kez_add_fuzz(NAME sip_core_call_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_call_fuzz.cpp
  ${_kez_sipcore_kit}/fake_media_lib.cpp ${_kez_sipcore_kit}/fake_media_engine.cpp ${_kez_sipcore_kit}/call_arg.cpp
  ${_kez_sipcore_kit}/recording_owner.cpp LIBS kez_sipcore kez::rapidjson)
