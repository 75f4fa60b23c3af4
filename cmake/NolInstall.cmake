# Installation: the library with its header, the CMake package and the pkg-config file for
# hosts, the two tools, and the engine libraries in the folder the nolpatch tool looks in.
#
#   <prefix>/lib/libnolpatch.so{,.1,.1.0.0.2062}      the library (hosts link it)
#   <prefix>/include/nolpatch/nolpatch.h              its header
#   <prefix>/lib/nolpatch/engine/{pbld64,patchw64}.dll the difference engine (libFolder)
#   <prefix>/bin/nolpatch, <prefix>/bin/nolpatch-keytool
#   <prefix>/lib/cmake/nolpatch/                      find_package(nolpatch) -> nolpatch::nolpatch
#   <prefix>/lib/pkgconfig/nolpatch.pc                pkg-config --cflags --libs nolpatch
#   <prefix>/share/man/man1/nolpatch.1                the tool's man page
#   <prefix>/share/bash-completion/completions/nolpatch
include(CMakePackageConfigHelpers)

set(NOL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nolpatch)
set(NOL_INSTALL_ENGINEDIR ${CMAKE_INSTALL_LIBDIR}/nolpatch/engine)
set(NOL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS nolpatch EXPORT nolpatchTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/nolpatch/nolpatch.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nolpatch)

foreach(tool nolpatch_cli nolpatch-keytool)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The tool's man page and bash completion (not made in a cross build).
get_property(NOL_CLI_MAN_PAGE GLOBAL PROPERTY NOL_CLI_MAN_PAGE)
get_property(NOL_CLI_COMPLETION GLOBAL PROPERTY NOL_CLI_COMPLETION)
if(NOL_CLI_MAN_PAGE)
  install(FILES ${NOL_CLI_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${NOL_CLI_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME nolpatch)
endif()

# An installation or package made with the public development key protects nothing: say so
# when it is made (a package is made through the same installation step).
get_property(NOL_DEVELOPMENT_KEY GLOBAL PROPERTY NOL_DEVELOPMENT_KEY)
if(NOL_DEVELOPMENT_KEY)
  install(CODE "message(WARNING \"This installation holds the public development key \"
                \"(keys/development.keys): the pattern files it writes can be read by anyone. \"
                \"Build with -DNOL_KEY_FILE=<your key file> (made by nolpatch-keytool) for \"
                \"anything you ship.\")")
endif()

# The engine is loaded by path at run time, never linked: plain module files in their folder.
foreach(engine pbld64 patchw64)
  if(TARGET ${engine})
    install(TARGETS ${engine}
            LIBRARY DESTINATION ${NOL_INSTALL_ENGINEDIR}
            RUNTIME DESTINATION ${NOL_INSTALL_ENGINEDIR})
  endif()
endforeach()

install(EXPORT nolpatchTargets NAMESPACE nolpatch:: FILE nolpatchTargets.cmake
        DESTINATION ${NOL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nolpatchConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/nolpatchConfig.cmake
                              INSTALL_DESTINATION ${NOL_INSTALL_CMAKEDIR}
                              PATH_VARS NOL_INSTALL_ENGINEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nolpatchConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nolpatchConfig.cmake
              ${PROJECT_BINARY_DIR}/nolpatchConfigVersion.cmake
        DESTINATION ${NOL_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from its own place, so that an installation moved or
# made with `cmake --install --prefix DIR` stays right (absolute install folders stay as set).
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NOL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NOL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${NOL_INSTALL_PKGCONFIGDIR}")
  set(NOL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH NOL_PC_PREFIX "/prefix/${NOL_INSTALL_PKGCONFIGDIR}" "/prefix")
  string(REGEX REPLACE "/$" "" NOL_PC_PREFIX "\${pcfiledir}/${NOL_PC_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nolpatch.pc.in ${PROJECT_BINARY_DIR}/nolpatch.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nolpatch.pc DESTINATION ${NOL_INSTALL_PKGCONFIGDIR})
