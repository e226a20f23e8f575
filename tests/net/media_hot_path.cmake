kez_add_test(NAME net_media_hot_path_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_hot_path_test.cpp
  LIBS kez_net LABELS "net;tsan")
