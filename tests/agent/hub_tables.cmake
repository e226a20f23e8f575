kez_add_test(NAME agent_hub_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_tables_test.cpp
  LIBS kez_hub LABELS "agent")
