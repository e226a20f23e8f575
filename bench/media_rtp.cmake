kez_add_bench(NAME bench_media_rtp SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_rtp.cpp LIBS kez_media kez::srtp2)
