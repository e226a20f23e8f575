# The harness program that stands in for the SIP layer, and its tests.
file(GLOB _kez_sipcore_harness CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/harness/*.cpp)
add_executable(sip_core_harness ${CMAKE_CURRENT_LIST_DIR}/sip_core_harness.cpp ${_kez_sipcore_harness})
target_link_libraries(sip_core_harness PRIVATE kez_sipcore_testkit Threads::Threads)

kez_add_test(NAME sipcore_harness_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sip_core_harness_test.cpp
  LIBS kez_sipcore_testkit LABELS "sipcore;tsan")
target_compile_definitions(sipcore_harness_test PRIVATE KEZ_SIPCORE_HARNESS="$<TARGET_FILE:sip_core_harness>")
add_dependencies(sipcore_harness_test sip_core_harness)
