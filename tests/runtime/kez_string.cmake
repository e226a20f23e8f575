kez_add_test(NAME runtime_kez_string_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kez_string_test.cpp ${CMAKE_CURRENT_LIST_DIR}/string_list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plain_text_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
