kez_add_test(NAME runtime_utilities_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcm_samples_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dtmf_digit_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/random_test.cpp ${CMAKE_CURRENT_LIST_DIR}/system_info_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
