# Windows outputs: nolpatch.dll under its plain name (MinGW would call it libnolpatch.dll, with
# libnolpatch.dll.a), with a version resource.
if(NOT WIN32)
  return()
endif()
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/nolpatch.rc.in ${PROJECT_BINARY_DIR}/nolpatch.rc @ONLY)
set_target_properties(nolpatch PROPERTIES PREFIX "" IMPORT_PREFIX "")
target_sources(nolpatch PRIVATE ${PROJECT_BINARY_DIR}/nolpatch.rc)
