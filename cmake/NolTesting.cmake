# nol_add_test(NAME SOURCES a.cpp ... LIBS lib ... [PROPERTIES name value ...]): one GoogleTest
# executable run through CTest; PROPERTIES are set on each of its tests (ENVIRONMENT is taken).
# Test executables export their symbols so that test engines loaded into them can reach the
# emulated file-API mode of the platform layer.
function(nol_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nol_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # A cross build lists the tests when ctest runs (under the emulator), not while building.
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  else()
    set(discovery)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${discovery}
                       PROPERTIES ENVIRONMENT "NOL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ${ARG_PROPERTIES})
endfunction()
