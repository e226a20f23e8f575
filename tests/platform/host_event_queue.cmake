kez_add_test(NAME platform_host_event_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_event_queue_test.cpp
  LIBS kezplatform LABELS "runtime;tsan")
