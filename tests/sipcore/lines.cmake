# Lines against kamailio as the upstream registrar (scripts/bootstrap installs it).
kez_add_test(NAME sipcore_lines_interop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_lines_interop_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;interop")
kez_add_test(NAME sipcore_lines_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_lines_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
