kez_add_test(NAME runtime_thread_arena_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_arena_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
