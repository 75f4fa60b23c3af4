# Turns the key file NOL_KEY_FILE into the generated header protection/key_material.h, checked
# and rewritten whenever the key file changes. Only the cipher includes it.
get_filename_component(NOL_KEY_FILE_PATH "${NOL_KEY_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
if(NOT EXISTS "${NOL_KEY_FILE_PATH}" OR IS_DIRECTORY "${NOL_KEY_FILE_PATH}")
  message(FATAL_ERROR "NOL_KEY_FILE: key file ${NOL_KEY_FILE_PATH} does not exist")
endif()

set(NOL_KEY_HEADER_DIR "${CMAKE_BINARY_DIR}/generated")
set(NOL_KEY_HEADER "${NOL_KEY_HEADER_DIR}/protection/key_material.h")
set(NOL_KEY_HEADER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/generate_key_header.cmake")
add_custom_command(
  OUTPUT "${NOL_KEY_HEADER}"
  COMMAND "${CMAKE_COMMAND}" "-DKEY_FILE=${NOL_KEY_FILE_PATH}" "-DOUTPUT=${NOL_KEY_HEADER}"
          -P "${NOL_KEY_HEADER_SCRIPT}"
  DEPENDS "${NOL_KEY_FILE_PATH}" "${NOL_KEY_HEADER_SCRIPT}"
  COMMENT "Checking key file ${NOL_KEY_FILE_PATH}"
  VERBATIM)
target_sources(nol_protection PRIVATE "${NOL_KEY_HEADER}")
target_include_directories(nol_protection PRIVATE "${NOL_KEY_HEADER_DIR}")
