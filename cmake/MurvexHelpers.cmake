# Headers every area and test precompiles with MURVEX_PRECOMPILE_HEADERS (see MurvexBuildSpeed).
set(MURVEX_COMMON_HEADERS <algorithm> <functional> <map> <memory> <string> <vector> <Eigen/Core> <Eigen/Geometry>)

# murvex_add_area(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per subsystem area; the SDK shared library links them all.
function(murvex_add_area name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(murvex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(murvex_${name} PUBLIC
    "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_BINARY_DIR}/src")
  target_link_libraries(murvex_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY MURVEX_AREAS murvex_${name})
  if(MURVEX_UNITY_BUILD)
    set_target_properties(murvex_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MURVEX_UNITY_BATCH_SIZE})
  endif()
  if(MURVEX_PRECOMPILE_HEADERS)
    # One header for every area: the first area (util) builds it, the others reuse it.
    if(NOT TARGET murvex_util)
      message(FATAL_ERROR "murvex_util must be the first area when MURVEX_PRECOMPILE_HEADERS is on")
    endif()
    if(name STREQUAL "util")
      target_precompile_headers(murvex_util PRIVATE ${MURVEX_COMMON_HEADERS})
    else()
      target_precompile_headers(murvex_${name} REUSE_FROM murvex_util)
    endif()
  endif()
endfunction()

# murvex_add_test(<name> SOURCES ... LIBS ...): one gtest binary registered with CTest.
function(murvex_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  # Clone-specific paths live in a generated header, not on the command line, so that the
  # compiler cache serves clones in other folders.
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_BINARY_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(MURVEX_PRECOMPILE_HEADERS)
    # Every test reuses one header, built with a program that has the tests' compile flags.
    if(NOT TARGET murvex_test_headers)
      add_executable(murvex_test_headers "${PROJECT_SOURCE_DIR}/tests/support/precompiled_test_headers.cpp")
      target_link_libraries(murvex_test_headers PRIVATE Eigen3::Eigen GTest::gtest_main GTest::gmock)
      target_precompile_headers(murvex_test_headers PRIVATE ${MURVEX_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM murvex_test_headers)
    # The small support sources (allocation counters) would only pay for loading it.
    foreach(source IN LISTS ARG_SOURCES)
      if(source MATCHES "/support/")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
endfunction()

# murvex_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program (not run by CTest).
function(murvex_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_BINARY_DIR}/tests")
endfunction()
