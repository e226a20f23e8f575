kez_add_bench(NAME bench_srtp SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp.cpp
  LIBS kez_media kez_webrtc kez::srtp2 kez::ssl kez::crypto)
