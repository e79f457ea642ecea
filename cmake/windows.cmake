# Windows build settings: Windows 10 API names (the newer CNG ones among
# them), and the C++ runtime, libgcc and winpthread linked statically so that
# the programs and the DLL need nothing beside them but system DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# Programs and the DLL in one folder: Windows finds a DLL beside the program.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

if(VZ_TESTS)
  # GoogleTest from the sources Debian's googletest package ships, built with
  # the same compilers and linked statically into each test program.
  set(VZ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VZ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
