kez_add_test(NAME platform_com_runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_runtime_test.cpp
  LIBS kezplatform LABELS "runtime;tsan")
