# Helpers that every folder uses to declare its tests, fuzz targets and benchmarks.
include(GoogleTest)

# kez_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
# One GoogleTest binary; each test case becomes a CTest test carrying the labels.
function(kez_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE KEZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
  # The discovery script cannot pass a list-valued property, so labels are set by a
  # second include that runs after it over the discovered names. The same include marks
  # a GoogleTest skip as a CTest skip: otherwise CTest counts it as a pass.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_file}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"\n    SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# kez_add_fuzz(NAME <what>_fuzz SOURCES <files...> LIBS <targets...>)
# Built only with -DKEZ_FUZZ=ON under clang. The seed corpus is tests/fuzz/corpus/<name>/.
function(kez_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KEZ_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
endfunction()

# kez_add_bench(NAME bench_<area> SOURCES <files...> LIBS <targets...>)
function(kez_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kez_add_library(NAME <target> [SHARED] LIBS <targets...>)
# A subsystem library made of every .cpp of the calling folder. Folders are worked on
# side by side, so sources are picked up by glob rather than listed.
function(kez_add_library)
  cmake_parse_arguments(L "SHARED" "NAME" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(L_SHARED)
    add_library(${L_NAME} SHARED ${srcs})
  elseif(srcs)
    add_library(${L_NAME} STATIC ${srcs})
  else()
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS})
    return()
  endif()
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
endfunction()

# Folders whose CMakeLists only pull in the fragments (*.cmake) that each piece of work adds.
macro(kez_include_fragments)
  file(GLOB _frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _frags)
  foreach(_f ${_frags})
    include(${_f})
  endforeach()
endmacro()
