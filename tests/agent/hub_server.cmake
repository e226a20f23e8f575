# The facade over the real SIP side and engine.
kez_add_test(NAME agent_hub_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_server_test.cpp
  LIBS kez_hub kez_sipcore_testkit LABELS "agent;tsan")
