# Installs what users of the C libraries expect besides the files themselves:
# a CMake package (find_package(var CONFIG), targets var::var and
# var::client) and pkg-config files (pkg-config --cflags --libs var, and
# var-client for the client library).
include(CMakePackageConfigHelpers)

set(VAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/var)

install(EXPORT varTargets NAMESPACE var:: DESTINATION ${VAR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varConfig.cmake INSTALL_DESTINATION ${VAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varConfig.cmake ${PROJECT_BINARY_DIR}/varConfigVersion.cmake
  DESTINATION ${VAR_CMAKE_DIR})

foreach(package var var-client)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${package}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${package}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${package}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
