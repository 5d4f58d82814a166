# Installs what users of the C library expect besides the files themselves:
# a CMake package (find_package(var CONFIG), target var::var) and a
# pkg-config file (pkg-config --cflags --libs var).
include(CMakePackageConfigHelpers)

set(VAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/var)

install(EXPORT varTargets NAMESPACE var:: DESTINATION ${VAR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varConfig.cmake INSTALL_DESTINATION ${VAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varConfig.cmake ${PROJECT_BINARY_DIR}/varConfigVersion.cmake
  DESTINATION ${VAR_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/var.pc.in ${PROJECT_BINARY_DIR}/var.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/var.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
