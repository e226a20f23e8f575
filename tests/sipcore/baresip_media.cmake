# baresip as the phone against the default core and its media engine (scripts/bootstrap
# installs baresip and sox).
kez_add_test(NAME sipcore_baresip_media_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_baresip_media_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
