# Windows outputs: nolpatch.dll under its plain name (MinGW would call it libnolpatch.dll, with
# libnolpatch.dll.a); a version resource in every binary that ships; the entry point of the DLLs,
# which frees at unload what the C++ runtime made on first use.
if(NOT WIN32)
  return()
endif()
enable_language(RC)
set(NOL_COMPANY_NAME "The nolpatch project" CACHE STRING
    "CompanyName in the version resource of the Windows binaries")
set(NOL_COPYRIGHT "Copyright (C) 2026 The nolpatch project" CACHE STRING
    "LegalCopyright in the version resource of the Windows binaries")

# nol_version_resource(TARGET FILE_NAME DESCRIPTION): the version resource of one binary.
function(nol_version_resource target file_name description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(NOL_RC_FILE_TYPE VFT_APP)
  else()
    set(NOL_RC_FILE_TYPE VFT_DLL)
  endif()
  set(NOL_RC_FILE_NAME ${file_name})
  set(NOL_RC_DESCRIPTION ${description})
  get_filename_component(NOL_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(rc ${PROJECT_BINARY_DIR}/version-resources/${file_name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

set_target_properties(nolpatch PROPERTIES PREFIX "" IMPORT_PREFIX "")
nol_version_resource(nolpatch nolpatch.dll "Pattern-set updates by binary differences")
nol_version_resource(pbld64 pbld64.dll "nolpatch difference engine: build side")
nol_version_resource(patchw64 patchw64.dll "nolpatch difference engine: apply side")
nol_version_resource(nolpatch_cli nolpatch.exe "nolpatch command-line tool")
nol_version_resource(nolpatch-keytool nolpatch-keytool.exe "nolpatch key-material tool")
foreach(dll nolpatch pbld64 patchw64)
  target_sources(${dll} PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/dll_entry.cpp)
endforeach()
