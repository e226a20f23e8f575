kez_add_bench(NAME bench_strings SOURCES ${CMAKE_CURRENT_LIST_DIR}/strings.cpp LIBS kez_runtime)
