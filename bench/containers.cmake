kez_add_bench(NAME bench_containers SOURCES ${CMAKE_CURRENT_LIST_DIR}/containers.cpp LIBS kez_runtime)
