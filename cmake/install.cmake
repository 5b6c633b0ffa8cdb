# SPDX-License-Identifier: MIT
# Install rules of the library and its companion: the shared libraries with
# their SONAME links, the headers, one CMake package exporting
# quendle_csv::quendle_csv and quendle_csv::quendle_csv_parts, and a
# pkg-config file for each, all under the prefix chosen at install time.
include(CMakePackageConfigHelpers)

set(QUENDLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quendle_csv)

install(TARGETS quendle_csv quendle_csv_parts EXPORT quendle_csvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quendle_csv.h
  ${PROJECT_SOURCE_DIR}/include/quendle_csv_parts.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quendle_csvTargets NAMESPACE quendle_csv:: DESTINATION ${QUENDLE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quendle_csvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quendle_csvConfig.cmake INSTALL_DESTINATION ${QUENDLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quendle_csvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quendle_csvConfig.cmake
  ${PROJECT_BINARY_DIR}/quendle_csvConfigVersion.cmake DESTINATION ${QUENDLE_CMAKE_DIR})

# The pkg-config file names absolute directories, so it is written at install
# time, when the prefix given to `cmake --install --prefix` is known, straight
# into that prefix: installs into several prefixes at once never share it.
# It is listed in install_manifest.txt like every installed file.
foreach(pc quendle_csv quendle_csv_parts)
  install(CODE "
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc\")
    message(STATUS \"Installing: \${pc_file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in\" \"\${pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")")
endforeach()
