kez_add_bench(NAME bench_media_waves SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_waves.cpp LIBS kez_media kez_sipmsg)
