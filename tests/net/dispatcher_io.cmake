kez_add_test(NAME net_dispatcher_io_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_io_test.cpp
  LIBS kez_net LABELS "net;tsan")
