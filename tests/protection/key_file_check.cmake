# The key tool's files pass the key-file check of the build, and the check turns down every
# kind of bad file with a message that names the fault.
#   cmake -DKEYTOOL=<nolpatch-keytool> -DGENERATOR=<generate_key_header.cmake>
#         [-DEMULATOR=<what runs a cross-built KEYTOOL, e.g. wine>]
#         -DWORK_DIR=<scratch folder> -P key_file_check.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(good "${WORK_DIR}/good.keys")

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

function(generate key_file output result_var error_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DKEY_FILE=${key_file}" "-DOUTPUT=${output}"
                          -P "${GENERATOR}"
                  RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  set(${result_var} "${result}" PARENT_SCOPE)
  string(REGEX REPLACE "[ \t\n]+" " " error "${error}")  # messages arrive wrapped
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

# ---- The key tool ---------------------------------------------------------------------------

execute_process(COMMAND ${EMULATOR} "${KEYTOOL}" "${good}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("keytool failed to write ${good}: ${result}")
endif()
file(READ "${good}" first)

execute_process(COMMAND ${EMULATOR} "${KEYTOOL}" "${good}" RESULT_VARIABLE result ERROR_VARIABLE error)
file(READ "${good}" again)
if(result EQUAL 0 OR NOT error MATCHES "--force" OR NOT first STREQUAL again)
  fail("keytool touched an existing key file without --force (${result}): ${error}")
endif()

execute_process(COMMAND ${EMULATOR} "${KEYTOOL}" --force "${good}" RESULT_VARIABLE result)
file(READ "${good}" forced)
if(NOT result EQUAL 0 OR first STREQUAL forced OR EXISTS "${good}.part")
  fail("keytool --force did not write a new key file in place: ${result}")
endif()

execute_process(COMMAND ${EMULATOR} "${KEYTOOL}" OUTPUT_VARIABLE printed RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT printed MATCHES "^#")
  fail("keytool to standard output failed: ${result}")
endif()
file(WRITE "${WORK_DIR}/printed.keys" "${printed}")

foreach(file IN ITEMS "${good}" "${WORK_DIR}/printed.keys")
  generate("${file}" "${WORK_DIR}/key_material.h" result error)
  if(NOT result EQUAL 0)
    fail("keytool output ${file} fails the check: ${error}")
  endif()
endforeach()
file(READ "${WORK_DIR}/key_material.h" header)
if(NOT header MATCHES "kKeyTextA\\[\\] = \"!CRYPT!")
  fail("generated header lacks keyTextA")
endif()

# ---- Accepted variations ---------------------------------------------------------------------

file(READ "${good}" content)

function(accepted name text)
  set(file "${WORK_DIR}/${name}.keys")
  file(WRITE "${file}" "${text}")
  generate("${file}" "${WORK_DIR}/${name}.h" result error)
  if(NOT result EQUAL 0)
    fail("${name}: a valid key file was refused: ${error}")
  endif()
endfunction()

string(REPLACE "\n" "\r\n" crlf "${content}")
accepted(crlf "${crlf}")
string(REGEX REPLACE "\nmixSeed([^\n]*)" "\n  # a comment; with [brackets]\n\n  mixSeed \\1   # trailing"
       commented "${content}")
accepted(comments "${commented}")

# ---- Refused files ---------------------------------------------------------------------------

# refused(<name> <message regex> <regex> <replacement>): the good file with one change.
function(refused name message regex replacement)
  string(REGEX REPLACE "${regex}" "${replacement}" text "${content}")
  if(text STREQUAL content)
    message(SEND_ERROR "${name}: the change did not apply")
    return()
  endif()
  set(file "${WORK_DIR}/${name}.keys")
  set(header "${WORK_DIR}/${name}.h")
  file(WRITE "${file}" "${text}")
  generate("${file}" "${header}" result error)
  if(result EQUAL 0 OR EXISTS "${header}")
    fail("${name}: a bad key file was accepted")
  elseif(NOT error MATCHES "${message}")
    fail("${name}: message does not match \"${message}\": ${error}")
  endif()
endfunction()

refused(missing "plainMask is missing" "\nplainMask[^\n]*" "")
refused(twice "mixSeed is given twice" "(plainMask[^\n]*\n)" "\\1mixSeed = 0x1\n")
refused(unknown "unknown name \"colour\"" "(plainMask[^\n]*\n)" "\\1colour = 0x1\n")
refused(no_value "expected \"name = value\"" "(plainMask[^\n]*\n)" "\\1just some text\n")
refused(block_short "initialKeyBlock must be exactly 16 hexadecimal digits"
        "(initialKeyBlock *= *)[0-9a-f]" "\\1")
refused(block_letter "initialKeyBlock must be exactly 16 hexadecimal digits"
        "(initialKeyBlock *= *)[0-9a-f]" "\\1g")
refused(seed_long "mixSeed must be 0x followed by 1 to 4 hexadecimal digits"
        "(mixSeed *= *0x)" "\\11")
refused(mask_decimal "mixMask must be 0x followed by 1 to 4 hexadecimal digits"
        "(mixMask *= *)0x" "\\1")
refused(checksum_seed_long "tokenChecksumSeed must be 0x followed by 1 to 8 hexadecimal digits"
        "(tokenChecksumSeed *= *0x)" "\\1f")
refused(plain_mask_long "plainMask must be 0x followed by 1 to 2 hexadecimal digits"
        "(plainMask *= *0x)" "\\11")
refused(low_short "lowPhrase must be exactly 16 letters or digits" "(lowPhrase *= *).(.*)\n"
        "\\1\\2\n")
refused(high_symbol "highPhrase must be exactly 17 letters or digits" "(highPhrase *= *).(.*)\n"
        "\\1-\\2\n")
refused(text_prefix "keyTextA must be \"!CRYPT!\" followed by 59 characters"
        "(keyTextA *= *)!CRYPT!" "\\1!CRYPT?")
refused(text_long "keyTextB must be \"!CRYPT!\" followed by 43 characters"
        "(keyTextB *= *[^\n]*)\n" "\\10\n")
refused(text_symbol "keyTextA must hold only hexadecimal tokens" "(keyTextA *= *[^\n]*).\n"
        "\\1#\n")
refused(text_semicolon "keyTextA must hold only hexadecimal tokens" "(keyTextA *= *[^\n]*).\n"
        "\\1;\n")
refused(text_count "keyTextB has a token whose length field does not match"
        "(keyTextB *= *!CRYPT!)2" "\\13")
# A token whose length field claims more plain characters (64) than the token holds (43).
refused(text_claims_more
        "keyTextB has a token \"840[0-9A-Fa-f]+\" whose length field claims 64 plain characters but that holds only 43 characters"
        "(keyTextB *= *!CRYPT!)..." "\\1840")
refused(text_checksum_case "keyTextB has a malformed token" "(keyTextB *= *[^\n]*)[0-9A-F]\n"
        "\\1a\n")

generate("${WORK_DIR}/absent.keys" "${WORK_DIR}/absent.h" result error)
if(result EQUAL 0 OR NOT error MATCHES "does not exist")
  fail("an absent key file was accepted: ${error}")
endif()
