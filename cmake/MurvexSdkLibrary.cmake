# The SDK shared library libmurvex.so, its public headers and its CMake package.
# The api and replay areas hold the exported interface: they go in whole; the other areas contribute what
# it uses. Of the areas' third-party packages only OpenCV's core reaches the caller, for the
# cv::Mat of murvex::Bitmap::asOpenCV; the rest of the public headers need only the standard
# library. The library exports the murvex namespace alone (murvex.map).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The builders' build functions are compiled here (not taken from their *_build areas, which
# tests replace with stand-ins) so that the whole-archive areas and the odometry link once.
add_library(murvex SHARED
  "${PROJECT_SOURCE_DIR}/src/api/builder_build.cpp" "${PROJECT_SOURCE_DIR}/src/recording/replay_build.cpp")
target_include_directories(murvex PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(murvex PRIVATE murvex_replay murvex_api murvex_odometry murvex_slam_optimization murvex_slam_map)
# Every exported class goes in whole, once: the archives are named ahead of the link line, so
# their later plain occurrences (the api area sits in a dependency cycle through the SLAM mapper,
# which CMake repeats) add nothing a second time.
target_link_options(murvex PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:murvex_replay>"
  "$<TARGET_FILE:murvex_api>" "LINKER:--no-whole-archive")
target_link_options(murvex PRIVATE "LINKER:--no-undefined")
# Everything outside namespace murvex stays local to the library, so the areas' internals and
# their third-party code can neither clash with nor be reached by a caller's own copies.
target_link_options(murvex PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/murvex.map")
set_target_properties(murvex PROPERTIES LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/murvex.map")
# The public bitmap (murvex/bitmap.hpp) is built in the util_opencv area, and nothing in the api
# area calls its factory: ask for it so that its object, with the class's type information, is in.
target_link_options(murvex PRIVATE "LINKER:--undefined=_ZN6murvex6Bitmap6createEiiNS_11ColorFormatE")
target_include_directories(murvex INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
set_target_properties(murvex PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_compile_features(murvex INTERFACE cxx_std_17)
target_link_libraries(murvex INTERFACE opencv_core)
add_library(murvex::murvex ALIAS murvex)

install(TARGETS murvex EXPORT murvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/murvex" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT murvexTargets NAMESPACE murvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/murvex)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/murvexConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/murvexConfig.cmake" INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/murvex)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/murvexConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/murvexConfig.cmake" "${PROJECT_BINARY_DIR}/murvexConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/murvex)
