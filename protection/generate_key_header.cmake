# Checks a key-material file and writes the C++ header that the cipher is built with.
#   cmake -DKEY_FILE=<key file> -DOUTPUT=<header> -P generate_key_header.cmake
# Without OUTPUT the file is only checked. Any fault stops with a message naming the file, the
# line and the value, and nothing is written.
#
# Format: one "name = value" per line; a line whose first non-blank character is "#" is a
# comment, and a value may be followed by blanks and a "#" comment.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED KEY_FILE)
  message(FATAL_ERROR "generate_key_header.cmake: KEY_FILE is not set")
endif()
if(NOT EXISTS "${KEY_FILE}" OR IS_DIRECTORY "${KEY_FILE}")
  message(FATAL_ERROR "Key file ${KEY_FILE} does not exist")
endif()

set(key_names initialKeyBlock mixSeed mixMask lowPhrase highPhrase keyTextA keyTextB
              tokenChecksumSeed plainMask)

function(key_fail text)
  message(FATAL_ERROR "Key file ${KEY_FILE}: ${text}")
endfunction()

# ---- Reading --------------------------------------------------------------------------------

file(READ "${KEY_FILE}" content)
string(REPLACE "\r" "" content "${content}")
# Characters that CMake's list handling treats specially never belong to a valid value; they
# are neutralised so that comments may hold them.
string(REPLACE ";" "?" content "${content}")
string(REPLACE "[" "?" content "${content}")
string(REPLACE "]" "?" content "${content}")
string(REPLACE "\\" "?" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+#.*$" "" line "${line}")
  if(NOT line MATCHES "^([A-Za-z]+)[ \t]*=[ \t]*(.*)$")
    key_fail("line ${line_number}: expected \"name = value\", found \"${line}\"")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(NOT name IN_LIST key_names)
    key_fail("line ${line_number}: unknown name \"${name}\"")
  endif()
  if(DEFINED key_${name})
    key_fail("line ${line_number}: ${name} is given twice (first on line ${key_line_${name}})")
  endif()
  set(key_${name} "${value}")
  set(key_line_${name} ${line_number})
endforeach()

foreach(name IN LISTS key_names)
  if(NOT DEFINED key_${name})
    key_fail("${name} is missing")
  endif()
endforeach()

# ---- Checking -------------------------------------------------------------------------------

function(key_value_fail name text)
  key_fail("line ${key_line_${name}}: ${name} ${text}, found \"${key_${name}}\"")
endfunction()

# A 0x-prefixed hexadecimal number of 1 to max_digits digits; sets <name>_hex to its digits.
function(check_hex_number name max_digits)
  set(value "${key_${name}}")
  string(LENGTH "${value}" length)
  math(EXPR digits "${length} - 2")
  if(NOT value MATCHES "^0[xX][0-9A-Fa-f]+$" OR digits GREATER max_digits)
    key_value_fail(${name} "must be 0x followed by 1 to ${max_digits} hexadecimal digits")
  endif()
  string(SUBSTRING "${value}" 2 -1 hex)
  set(${name}_hex "${hex}" PARENT_SCOPE)
endfunction()

function(check_phrase name chars)
  set(value "${key_${name}}")
  string(LENGTH "${value}" length)
  if(NOT value MATCHES "^[A-Za-z0-9]+$" OR NOT length EQUAL chars)
    key_value_fail(${name} "must be exactly ${chars} letters or digits")
  endif()
endfunction()

# "!CRYPT!" followed by body_chars characters of tokens separated by "!"; every token must be
# well formed: n (0-8), L (two hex digits, at most 64, n = (L+7)/8), n blocks of 16 hex digits
# and an upper-case hexadecimal checksum of 8 digits.
function(check_key_text name body_chars)
  set(value "${key_${name}}")
  string(LENGTH "${value}" length)
  math(EXPR expected "${body_chars} + 7")
  string(SUBSTRING "${value}" 0 7 prefix)
  if(NOT prefix STREQUAL "!CRYPT!" OR NOT length EQUAL expected)
    key_value_fail(${name} "must be \"!CRYPT!\" followed by ${body_chars} characters")
  endif()
  string(SUBSTRING "${value}" 7 -1 body)
  if(NOT body MATCHES "^[0-9A-Za-z!]+$")
    key_value_fail(${name} "must hold only hexadecimal tokens separated by \"!\"")
  endif()
  string(REPLACE "!" ";" tokens "${body}")
  set(plain_total 0)
  foreach(token IN LISTS tokens)
    if(token STREQUAL "")
      continue()
    endif()
    string(LENGTH "${token}" token_length)
    if(NOT token MATCHES "^[0-8][0-9A-Fa-f][0-9A-Fa-f]")
      key_value_fail(${name} "has a token without block count and length: \"${token}\"")
    endif()
    string(SUBSTRING "${token}" 0 1 blocks)
    string(SUBSTRING "${token}" 1 2 plain_hex)
    math(EXPR plain "0x${plain_hex}")
    math(EXPR expected_blocks "(${plain} + 7) / 8")
    math(EXPR expected_length "11 + 16 * ${blocks}")
    if(plain GREATER 64 OR NOT blocks EQUAL expected_blocks)
      key_value_fail(${name} "has a token whose length field does not match its blocks: \"${token}\"")
    endif()
    # The decoder passes a token whose checksum does not match through as its own first L
    # characters; a token shorter than L has fewer, so the key would rest on how that shortfall
    # is decoded. (Such a token is never well formed; it gets its own message.)
    if(token_length LESS plain)
      key_value_fail(${name} "has a token \"${token}\" whose length field claims ${plain} plain characters but that holds only ${token_length} characters")
    endif()
    math(EXPR hex_chars "16 * ${blocks}")
    string(SUBSTRING "${token}" 3 ${hex_chars} block_text)
    if(blocks EQUAL 0)
      set(block_text "0")  # an empty token has no blocks to check
    endif()
    math(EXPR checksum_at "3 + ${hex_chars}")
    if(token_length EQUAL expected_length)
      string(SUBSTRING "${token}" ${checksum_at} 8 checksum)
    else()
      set(checksum "")
    endif()
    if(NOT token_length EQUAL expected_length OR NOT block_text MATCHES "^[0-9A-Fa-f]+$"
       OR NOT checksum MATCHES "^[0-9A-F]+$")
      key_value_fail(${name} "has a malformed token \"${token}\" (expected ${expected_length} characters, all hexadecimal digits, the last 8 in upper case)")
    endif()
    math(EXPR plain_total "${plain_total} + ${plain}")
  endforeach()
  if(plain_total LESS_EQUAL 3)
    key_value_fail(${name} "decodes to an empty text")
  endif()
endfunction()

set(value "${key_initialKeyBlock}")
string(LENGTH "${value}" length)
if(NOT value MATCHES "^[0-9A-Fa-f]+$" OR NOT length EQUAL 16)
  key_value_fail(initialKeyBlock "must be exactly 16 hexadecimal digits")
endif()
check_hex_number(mixSeed 4)
check_hex_number(mixMask 4)
check_hex_number(tokenChecksumSeed 8)
check_hex_number(plainMask 2)
check_phrase(lowPhrase 16)
check_phrase(highPhrase 17)
check_key_text(keyTextA 59)
check_key_text(keyTextB 43)

if(NOT DEFINED OUTPUT)
  return()
endif()

# ---- Writing --------------------------------------------------------------------------------

string(TOLOWER "${key_initialKeyBlock}" block)
string(REGEX REPLACE "(..)" "0x\\1, " block_bytes "${block}")
string(REGEX REPLACE ", $" "" block_bytes "${block_bytes}")
get_filename_component(key_file_name "${KEY_FILE}" NAME)

set(header "// Generated at build time from the key file ${key_file_name}; do not edit.
#pragma once

#include <cstdint>

namespace nol::key_material {

inline constexpr uint8_t kInitialKeyBlock[8] = {${block_bytes}};
inline constexpr uint16_t kMixSeed = 0x${mixSeed_hex};
inline constexpr uint16_t kMixMask = 0x${mixMask_hex};
inline constexpr char kLowPhrase[] = \"${key_lowPhrase}\";
inline constexpr char kHighPhrase[] = \"${key_highPhrase}\";
inline constexpr char kKeyTextA[] = \"${key_keyTextA}\";
inline constexpr char kKeyTextB[] = \"${key_keyTextB}\";
inline constexpr uint32_t kTokenChecksumSeed = 0x${tokenChecksumSeed_hex};
inline constexpr uint8_t kPlainMask = 0x${plainMask_hex};

}  // namespace nol::key_material
")
file(WRITE "${OUTPUT}.part" "${header}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
