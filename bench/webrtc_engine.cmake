kez_add_bench(NAME bench_webrtc_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_engine.cpp LIBS kez_webrtc)
