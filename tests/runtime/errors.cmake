kez_add_test(NAME runtime_errors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_table_test.cpp ${CMAKE_CURRENT_LIST_DIR}/system_error_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
