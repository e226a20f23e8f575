kez_add_bench(NAME bench_https SOURCES ${CMAKE_CURRENT_LIST_DIR}/https.cpp LIBS kez_webrtc)
