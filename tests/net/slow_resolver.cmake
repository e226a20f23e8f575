kez_add_test(NAME net_slow_resolver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/slow_resolver_test.cpp
  LIBS kez_net ${CMAKE_DL_LIBS} LABELS "net;tsan")
