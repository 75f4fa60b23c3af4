# Every dependency comes from the distribution's packages.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
if(WIN32)
  # The cross prefix's minizip is a static library whose .pc names no zlib (its -lz would pick
  # zlib's import library): as an imported static library it links before the static zlib.
  add_library(nol_minizip_static STATIC IMPORTED)
  set_target_properties(nol_minizip_static PROPERTIES
    IMPORTED_LOCATION "${pkgcfg_lib_MINIZIP_minizip}" INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  set_target_properties(PkgConfig::MINIZIP PROPERTIES INTERFACE_LINK_LIBRARIES nol_minizip_static)
endif()
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(DIVSUFSORT REQUIRED IMPORTED_TARGET libdivsufsort libdivsufsort64)
# The channel signatures (Ed25519, BLAKE2b) and file digests (SHA-256).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(nol_sodium INTERFACE)
target_link_libraries(nol_sodium INTERFACE PkgConfig::SODIUM)
if(WIN32)
  # The cross prefix holds the static library only; without this sodium.h declares its functions
  # as imported from a DLL.
  target_compile_definitions(nol_sodium INTERFACE SODIUM_STATIC)
endif()
# The channel index (JSON): header-only. The cross build takes the same Debian headers, through a
# folder that holds nothing else, so that no other host header comes into the Windows build.
add_library(nol_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_file(NOL_JSON_HEADER nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
            NO_DEFAULT_PATH REQUIRED)
  get_filename_component(nol_json_dir "${NOL_JSON_HEADER}" DIRECTORY)
  set(nol_json_include ${CMAKE_BINARY_DIR}/nlohmann-json-include)
  file(MAKE_DIRECTORY ${nol_json_include})
  file(CREATE_LINK ${nol_json_dir} ${nol_json_include}/nlohmann SYMBOLIC)
  target_include_directories(nol_json SYSTEM INTERFACE ${nol_json_include})
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(nol_json INTERFACE nlohmann_json::nlohmann_json)
endif()
if(NOT WIN32)
  # The update channel's HTTP client; Windows has its own (WinHTTP).
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
endif()
find_package(Threads REQUIRED)
if(NOL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NOL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
