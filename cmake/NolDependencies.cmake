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
find_package(Threads REQUIRED)
if(NOL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(NOL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
