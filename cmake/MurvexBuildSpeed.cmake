# Switches that shorten a cold build without changing what is tested. All off by default (the test
# script turns them on): the combined sources and precompiled headers hold the clone's absolute
# paths, so with them on clones in other folders stop sharing the compiler cache. Precompiled
# headers hit the compiler cache only with
# CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime (scripts/build.sh).

# The standard library, Eigen and gtest would otherwise be parsed again by every source.
option(MURVEX_PRECOMPILE_HEADERS "Precompile the common headers of the library areas and the tests" OFF)

option(MURVEX_UNITY_BUILD "Compile each library area and the Python module as a few combined sources" OFF)
set(MURVEX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per combined source of a library area or the Python module")

# Each CTest test still runs by its own name, with only its own suites (MurvexHelpers).
option(MURVEX_COMBINE_TESTS "One test program per test folder, compiled as one source" OFF)

option(MURVEX_LINE_TABLES_ONLY "Debug information as line tables only (-g1): stack traces keep file and line" OFF)
if(MURVEX_LINE_TABLES_ONLY)
  # After the build type's own -g, so this one wins.
  add_compile_options(-g1)
endif()

set(MURVEX_LINKER "" CACHE STRING "Linker passed as -fuse-ld (lld, gold); empty keeps the compiler's default")
if(MURVEX_LINKER)
  add_link_options(-fuse-ld=${MURVEX_LINKER})
endif()
