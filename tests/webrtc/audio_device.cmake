include(KezAudioServer)
kez_add_test(NAME webrtc_audio_packets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_packets_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/media/audio_sanitizer_options.cpp LIBS kez_webrtc LABELS "webrtc")
kez_audio_without_server(webrtc_audio_packets_test)
# Against the fixture's sound server; paplay, parec, pactl and sox come from scripts/bootstrap.
kez_add_test(NAME webrtc_audio_device_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_device_rtp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/media_device_openai_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/media/audio_sanitizer_options.cpp
  LIBS kez_webrtc kez_runtime LABELS "webrtc;audio;interop;tsan")
kez_audio_tests(webrtc_audio_device_test)
