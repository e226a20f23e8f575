kez_add_bench(NAME bench_webrtc_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_transport.cpp
  LIBS kez_webrtc kez_media kez_runtime kez::srtp2 kez::opus kez::speexdsp)
