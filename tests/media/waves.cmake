# Waves and recording: wave sources, WAV writers, playback, call recording and forking.
kez_add_test(NAME media_wave_writer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_writer_test.cpp
  LIBS kez_media kez::sndfile LABELS "media;interop")
kez_add_test(NAME media_wave_source_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wave_source_test.cpp
  LIBS kez_media kez::sndfile LABELS "media")
kez_add_test(NAME media_waves_engine_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_waves_test.cpp
  LIBS kez_media kez_sipmsg kez::sndfile LABELS "media;interop;tsan")
