kez_add_test(NAME runtime_dispatcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_thread_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runnable_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/event_window_test.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_shift_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
