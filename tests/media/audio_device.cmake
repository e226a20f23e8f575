include(KezAudioServer)
kez_add_test(NAME media_audio_ring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_stream_ring_test.cpp
  LIBS kez_media LABELS "media;tsan")
# Against the fixture's sound server; paplay, parec, pactl and sox come from scripts/bootstrap.
kez_add_test(NAME media_audio_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_device_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_sanitizer_options.cpp
  LIBS kez_media kez_runtime LABELS "media;audio;interop;tsan")
kez_audio_tests(media_audio_device_test)
