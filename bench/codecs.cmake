kez_add_bench(NAME bench_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs.cpp LIBS kez_media)
