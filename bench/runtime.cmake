kez_add_bench(NAME bench_runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp LIBS kez_runtime)
