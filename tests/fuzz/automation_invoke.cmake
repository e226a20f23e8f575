kez_add_fuzz(NAME automation_invoke_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_invoke_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/agent/recording_facade.cpp
  LIBS kezagent)
