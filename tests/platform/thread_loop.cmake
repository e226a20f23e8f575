kez_add_test(NAME platform_thread_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_loop_test.cpp
  LIBS kezplatform LABELS "runtime;tsan")
