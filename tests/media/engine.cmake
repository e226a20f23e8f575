# The media engine: clock and media threads, call objects, the pipe bridge, DTMF and the
# facade. The facade's header reads the SIP side's codec list and SDES state.
kez_add_test(NAME media_engine_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_clock_test.cpp
  LIBS kez_media LABELS "media;tsan")
kez_add_test(NAME media_engine_facade_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_facade_test.cpp
  LIBS kez_media kez_sipmsg LABELS "media;tsan")
kez_add_test(NAME media_engine_pipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_pipe_test.cpp
  LIBS kez_media kez_sipmsg LABELS "media;tsan")
kez_add_test(NAME media_engine_dtmf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_dtmf_test.cpp
  LIBS kez_media kez_sipmsg kez::spandsp LABELS "media;tsan")
