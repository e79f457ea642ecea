# What `cmake --install` puts under the prefix: the header, the shared
# library with its soname links, the tools, a CMake package, a pkg-config
# file, the documents and the manual pages.
include(CMakePackageConfigHelpers)

set(vz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vizedururid)
set(vz_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vizedururid EXPORT vizedururidTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/vizedururid.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vizedururidTargets NAMESPACE vizedururid:: DESTINATION ${vz_cmake_dir})
if(TARGET vizedururid_static)
  install(TARGETS vizedururid_static EXPORT vizedururidStaticTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT vizedururidStaticTargets NAMESPACE vizedururid:: DESTINATION ${vz_cmake_dir})
endif()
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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vizedururid.pc DESTINATION ${vz_pc_dir})
if(TARGET vizedururid_static)
  configure_file(cmake/vizedururid-static.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vizedururid-static.pc
                 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vizedururid-static.pc DESTINATION ${vz_pc_dir})
endif()

# The tools find the library beside them, wherever the tree is installed.
if(TARGET qvr)
  set_target_properties(qvr PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS qvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(NOT WIN32)  # vsh installs from tools/
  install(PROGRAMS tools/vsh-local DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A folder whose vsh is vsh-local: first on PATH, it sends every server
  # call to a local store, without SSH. A relative link, so the tree moves.
  set(vz_local_dir ${CMAKE_INSTALL_LIBEXECDIR}/vizedururid/local)
  file(RELATIVE_PATH vz_local_to_bin /${vz_local_dir} /${CMAKE_INSTALL_BINDIR})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vz_local_dir}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${dir}/vsh -> ${vz_local_to_bin}/vsh-local\")
    file(CREATE_LINK \"${vz_local_to_bin}/vsh-local\" \"\${dir}/vsh\" SYMBOLIC)")
endif()

# The documents the header and the README name, and the .def file the MSVC
# route makes its import library from.
install(FILES README.md LICENSE CHANGELOG.md docs/format.md src/api/vizedururid.def
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(vz_man_pages docs/man/qvr.1 docs/man/vsh.1)
if(VZ_SERVER)
  list(APPEND vz_man_pages docs/man/zkqvrctl.1)
endif()
install(FILES ${vz_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# zkqvrctl, when the server is built, installs from server/.
