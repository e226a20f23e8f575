kez_add_bench(NAME bench_media SOURCES ${CMAKE_CURRENT_LIST_DIR}/media.cpp LIBS kez_media kez_sipmsg)
