kez_add_test(NAME sipmsg_sdp_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_list_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto_media_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_sdp_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg")
# libxml2 checks that the recording metadata stays well-formed; only this test links it.
pkg_check_modules(KEZ_TEST_XML2 REQUIRED IMPORTED_TARGET libxml-2.0)
kez_add_test(NAME sipmsg_recording_body_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_body_test.cpp
  LIBS kez_sipmsg PkgConfig::KEZ_TEST_XML2 LABELS "sipmsg")
# sofia-sip's SDP parser reads every body we build; only this test links it.
pkg_check_modules(KEZ_TEST_SOFIA REQUIRED IMPORTED_TARGET sofia-sip-ua)
kez_add_test(NAME sipmsg_sdp_sofia_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_sofia_test.cpp
  LIBS kez_sipmsg PkgConfig::KEZ_TEST_SOFIA LABELS "sipmsg")
kez_add_test(NAME sipmsg_addr_sip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/addr_sip_test.cpp
  LIBS kez_sipmsg LABELS "sipmsg;tsan")
