kez_add_bench(NAME bench_media_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_io.cpp LIBS kez_net)
