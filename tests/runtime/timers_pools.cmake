kez_add_test(NAME runtime_timers_pools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_timer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_pool_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
