# GoogleTest for the test executables: the installed package for a native
# build; for a cross build, Debian's googletest source built for the target
# in the build tree (its installed libraries are for the build machine).
if(TARGET GTest::gtest)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(SORV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for cross builds")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SORV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The source names its targets GTest::gtest and GTest::gtest_main itself.
else()
  find_package(GTest REQUIRED)
endif()
