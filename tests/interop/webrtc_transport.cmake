kez_add_test(NAME interop_stun_aioice_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_aioice_test.cpp
  LIBS kez_webrtc LABELS "webrtc;interop")
kez_add_test(NAME interop_transcoder_pylibsrtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcoder_pylibsrtp_test.cpp
  LIBS kez_webrtc kez_media kez_runtime kez::srtp2 LABELS "webrtc;interop")
kez_add_test(NAME interop_webrtc_aiortc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_aiortc_test.cpp
  LIBS kez_webrtc kez_media kez_runtime LABELS "webrtc;interop")
kez_add_test(NAME interop_webrtc_stand_in_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_stand_in_test.cpp
  LIBS kez_webrtc kez_media kez_runtime kez::curl kez::rapidjson LABELS "webrtc;interop")
