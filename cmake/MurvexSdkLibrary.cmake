# The SDK shared library libmurvex.so, its public headers and its CMake package.
# The api area holds the exported interface: it goes in whole; the other areas contribute what
# it uses. None of the areas' third-party packages reach the caller: the public headers need
# only the standard library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(murvex SHARED "${PROJECT_SOURCE_DIR}/cmake/murvex_sdk.cpp")
target_link_libraries(murvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,murvex_api>" murvex_odometry)
# Vio::Builder::build, which makes the real controller. Its area (murvex_api_build) links
# murvex_api without the whole-archive feature, which CMake does not allow next to it here, so
# the library compiles the one source itself.
target_sources(murvex PRIVATE "${PROJECT_SOURCE_DIR}/src/api/builder_build.cpp")
target_link_options(murvex PRIVATE "LINKER:--no-undefined")
target_include_directories(murvex INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
set_target_properties(murvex PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_compile_features(murvex INTERFACE cxx_std_17)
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
