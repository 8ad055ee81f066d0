# Warnings as errors apply to our own targets only, never to third-party code.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test executable from every .cpp under DIR, registered test by test with CTest. Sources
# matching the EXCLUDE regex are left out (they are built into a library of their own).
function(morvane_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 suite "" "EXCLUDE" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(suite_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${suite_EXCLUDE}")
  endif()
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/source_dir_check.cpp)
  morvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${suite_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
