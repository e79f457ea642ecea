# What `cmake --install` puts under the prefix: the headers, the shared
# library and its companion with their soname links, the tools, a CMake
# package for both (vizedururid::vizedururid, vizedururid::ext) and a
# pkg-config file for each.
include(CMakePackageConfigHelpers)

set(vz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vizedururid)
set(vz_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(vizedururid_ext PROPERTIES EXPORT_NAME ext)
install(TARGETS vizedururid vizedururid_ext EXPORT vizedururidTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/vizedururid.h include/vizedururid_ext.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vizedururidTargets NAMESPACE vizedururid:: DESTINATION ${vz_cmake_dir})
configure_package_config_file(cmake/vizedururidConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vizedururidConfig.cmake INSTALL_DESTINATION ${vz_cmake_dir})
# 0.x releases promise nothing across minor versions; from 1.0 the major
# version is the promise.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(vz_compat SameMinorVersion)
else()
  set(vz_compat SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vizedururidConfigVersion.cmake
  COMPATIBILITY ${vz_compat})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vizedururidConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vizedururidConfigVersion.cmake
        DESTINATION ${vz_cmake_dir})

file(RELATIVE_PATH VZ_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${vz_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VZ_PC_TO_PREFIX "${VZ_PC_TO_PREFIX}")
configure_file(cmake/vizedururid.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vizedururid.pc @ONLY)
configure_file(cmake/vizedururid_ext.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vizedururid_ext.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vizedururid.pc ${CMAKE_CURRENT_BINARY_DIR}/vizedururid_ext.pc
        DESTINATION ${vz_pc_dir})

# The tools find the library beside them, wherever the tree is installed.
if(TARGET qvr)
  set_target_properties(qvr PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS qvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT WIN32)  # vsh installs from tools/
  install(PROGRAMS tools/vsh-local DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# zkqvrctl, when the server is built, installs from server/.
