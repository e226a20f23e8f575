kez_add_test(NAME runtime_containers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kez_hash_test.cpp ${CMAKE_CURRENT_LIST_DIR}/kez_list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/byte_buffers_test.cpp
  LIBS kez_runtime LABELS "runtime")
kez_add_test(NAME runtime_sys_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_lock_test.cpp
  LIBS kez_runtime LABELS "runtime;tsan")
