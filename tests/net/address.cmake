kez_add_test(NAME net_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/route_netns_test.cpp LIBS kez_net LABELS "net")
