# Installation: the two shared libraries, their public headers, the tools,
# a CMake package (find_package(sorv) -> sorv::sorv, sorv::mesk) and a
# pkg-config file. Everything is relocatable: the package files find the
# prefix from where they are installed.
include(CMakePackageConfigHelpers)

set(SORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorv)

# libsorv finds libmesk beside itself; the tools find both in ../lib.
set_target_properties(sorv PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS sorv mesk EXPORT sorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/sorv.h
  ${PROJECT_SOURCE_DIR}/include/sorv_errors.h
  ${PROJECT_SOURCE_DIR}/mesk/include/mesk_standin.h
  ${PROJECT_SOURCE_DIR}/mesk/include/mesk_session.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Windows: the module-definition file beside the import libraries, for
# MSVC's lib tool.
if(WIN32)
  install(FILES $<TARGET_FILE_DIR:sorv>/sorv.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
foreach(tool sorvcat sorvperf)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The tools' manual pages (made from their --help; none in a cross build),
# sorvplot beside sorvperf, and the Wireshark dissector.
if(SORV_MAN_PAGES)
  install(FILES ${SORV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET sorvperf)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/sorvplot DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/sorv.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/sorv/wireshark)

install(EXPORT sorvTargets NAMESPACE sorv:: DESTINATION ${SORV_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sorvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sorvConfig.cmake INSTALL_DESTINATION ${SORV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sorvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sorvConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/sorvConfigVersion.cmake DESTINATION ${SORV_CMAKE_DIR})

# The .pc file names the prefix relative to its own folder.
file(RELATIVE_PATH SORV_PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" SORV_PC_PREFIX_FROM_PCDIR "${SORV_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sorv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sorv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
