kez_add_bench(NAME bench_streams SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams.cpp LIBS kez_net)
