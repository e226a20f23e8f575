kez_add_test(NAME platform_thread_name_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_name_test.cpp
  LIBS kezplatform LABELS "runtime;tsan")
