kez_add_test(NAME media_codecs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/g711_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/codec_roundtrip_test.cpp
  LIBS kez_media LABELS "media")
# Speech from espeak-ng and sox's G.711 as references; scripts/bootstrap installs both.
kez_add_test(NAME media_codecs_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_speech_test.cpp
  LIBS kez_media LABELS "media;interop")
kez_add_test(NAME media_pcm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resampler_test.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_frame_test.cpp
  LIBS kez_media LABELS "media")
