# Runs against the Realtime stand-in; bench/aiortc_bridge.py (python3-aiortc) is its reference.
kez_add_bench(NAME bench_webrtc SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc.cpp
  LIBS kez_webrtc kez_media kez_runtime kez::srtp2 kez::opus kez::speexdsp)
target_compile_definitions(bench_webrtc PRIVATE KEZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
