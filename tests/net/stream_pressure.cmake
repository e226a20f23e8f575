kez_add_test(NAME net_stream_pressure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_pressure_test.cpp
  LIBS kez_net LABELS "net;tsan")
