# The sound server of the audio-device tests (scripts/audio-server), as a CTest fixture:
# a start test before the first test that needs it, a stop test after the last. Each
# build folder has its own server, so parallel builds do not share one.
include_guard(GLOBAL)

# Every folder that includes this needs the same folder, so it is kept in the cache.
set(_kez_dir ${CMAKE_BINARY_DIR}/audio-server)
string(LENGTH "${_kez_dir}/native" _kez_socket_length)
if(_kez_socket_length GREATER 100)
  # A Unix socket path has room for 107 bytes only.
  string(MD5 _kez_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_kez_hash}" 0 16 _kez_hash)
  set(_kez_dir /tmp/kez-audio-${_kez_hash})
endif()
set(KEZ_AUDIO_SERVER_DIR ${_kez_dir} CACHE INTERNAL "folder of the audio tests' sound server")
# scripts/test reads it to stop the server should the run be interrupted.
file(WRITE ${CMAKE_BINARY_DIR}/audio-server.folder "${KEZ_AUDIO_SERVER_DIR}\n")

add_test(NAME audio_server_start
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/audio-server start ${KEZ_AUDIO_SERVER_DIR})
add_test(NAME audio_server_stop
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/audio-server stop ${KEZ_AUDIO_SERVER_DIR})
set_tests_properties(audio_server_start PROPERTIES FIXTURES_SETUP kez_audio_server LABELS "audio" TIMEOUT 60)
set_tests_properties(audio_server_stop PROPERTIES FIXTURES_CLEANUP kez_audio_server LABELS "audio" TIMEOUT 60)

# What every test that sets up PortAudio runs with: JACK's client library must not start a
# server, and LeakSanitizer must not count what ALSA's unloaded plugins left behind.
set(KEZ_AUDIO_TEST_ENV
  "JACK_NO_START_SERVER=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/media/audio_lsan.supp:print_suppressions=0"
  CACHE INTERNAL "environment of the audio tests")

# kez_audio_tests(<test binary of kez_add_test>): its tests need the server, run one at a
# time (they share its sinks and defaults) and find it through PULSE_SERVER.
function(kez_audio_tests target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_audio.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED kez_audio_server\n"
    "    RESOURCE_LOCK kez_audio_server\n"
    "    ENVIRONMENT \"PULSE_SERVER=unix:${KEZ_AUDIO_SERVER_DIR}/native;KEZ_AUDIO_SERVER_DIR=${KEZ_AUDIO_SERVER_DIR};${KEZ_AUDIO_TEST_ENV}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# kez_audio_without_server(<test binary>): tests that set up PortAudio but play and record
# nothing. They name a server that is not there, so that no client library starts one of
# its own (autospawn) and no desktop session's server is used.
function(kez_audio_without_server target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_no_audio.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT \"PULSE_SERVER=unix:/nonexistent/kez-no-sound-server;${KEZ_AUDIO_TEST_ENV}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
