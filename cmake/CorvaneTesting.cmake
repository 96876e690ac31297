include(GoogleTest)
find_package(GTest REQUIRED)

# One test program per area: every *.cpp directly in tests/<area>/, and in the rooms named after
# the area (an area whose sources are in rooms has its tests in rooms of the same names), goes into
# corvane_<area>_tests.
function(corvane_area_tests area)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  foreach(room ${ARGN})
    file(GLOB room_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/${room}/*.cpp)
    list(APPEND sources ${room_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(target corvane_${area}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE corvane_core corvane_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  corvane_warnings(${target})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    # gtest_discover_tests splits every list it is given, so a property value cannot hold a ';':
    # each variable goes through a property of its own.
    PROPERTIES ENVIRONMENT "CORVANE_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data"
               ENVIRONMENT_MODIFICATION "CORVANE_BIN_DIR=set:${CMAKE_BINARY_DIR}/bin"
    DISCOVERY_TIMEOUT 60)
endfunction()

# A libFuzzer target: built only in the clang sanitizer build, run by ctest for CORVANE_FUZZ_SECONDS with its
# corpus folder (tests/<area>/fuzz/<name>_corpus) when there is one. Crash inputs found later
# belong in the corpus folder and in a regression test.
function(corvane_fuzz_target name source)
  if(NOT CORVANE_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE corvane_core)
  corvane_warnings(${name})
  get_filename_component(dir ${source} DIRECTORY)
  set(corpus ${dir}/${name}_corpus)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${work})
  set(args -max_total_time=${CORVANE_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 -artifact_prefix=${work}/ ${work})
  if(EXISTS ${corpus})
    list(APPEND args ${corpus})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${args})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()
