kez_add_test(NAME net_named_pipe_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_pipe_test.cpp
  LIBS kez_net LABELS "net;tsan")
