# The demo host against the automation class over the recording facade (the test module,
# activated by class id from a temporary record).
include(${CMAKE_SOURCE_DIR}/tests/agent/recording.cmake)
foreach(t controller wrapper settings window)
  kez_add_test(NAME host_${t}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_${t}_test.cpp
    LIBS kezhost kez_agent_recording LABELS "host")
  target_compile_definitions(host_${t}_test PRIVATE KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>")
  add_dependencies(host_${t}_test KezDeridAdedEDTest)
endforeach()

# The window on an X server of its own (Xvfb).
find_package(Qt6 REQUIRED COMPONENTS Test)
kez_add_test(NAME host_xvfb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_xvfb_test.cpp
  LIBS kezhost kez_agent_recording Qt6::Test LABELS "host")
target_compile_definitions(host_xvfb_test PRIVATE KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>")
add_dependencies(host_xvfb_test KezDeridAdedEDTest)

# The tests that draw text load fontconfig, whose caches LeakSanitizer counts.
foreach(t host_window_test host_xvfb_test)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${t}_lsan.cmake)
  file(WRITE ${file}
    "if(${t}_TESTS)\n"
    "  set_tests_properties(\${${t}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/qt_lsan.supp:print_suppressions=0\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endforeach()

# Project itself, as a program over the test module.
kez_add_test(NAME host_console_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_console_test.cpp
  LIBS kezhost kez_agent_recording LABELS "host")
target_compile_definitions(host_console_test PRIVATE
  KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>" KEZ_PROJECT="$<TARGET_FILE:Project>")
add_dependencies(host_console_test KezDeridAdedEDTest Project)

# With the server library itself (the target KezDeridAdedED, libKezDeridAdedED.so) and the
# Realtime stand-in: Project --console end to end, sipp as the SIP peer.
if(TARGET KezDeridAdedED)
  include(KezAudioServer)
  kez_add_test(NAME host_end_to_end_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_end_to_end_test.cpp
    LIBS kezhost kez_agent_recording LABELS "host;interop")
  target_compile_definitions(host_end_to_end_test PRIVATE
    KEZ_TEST_MODULE="$<TARGET_FILE:KezDeridAdedEDTest>" KEZ_PROJECT="$<TARGET_FILE:Project>"
    KEZ_SERVER_MODULE="$<TARGET_FILE:KezDeridAdedED>" KEZ_REGSVR="$<TARGET_FILE:kez-regsvr>")
  add_dependencies(host_end_to_end_test KezDeridAdedED Project kez-regsvr)
  kez_audio_tests(host_end_to_end_test)
endif()
