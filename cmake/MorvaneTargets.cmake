# Warnings as errors apply to our own targets only, never to third-party code.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test executable from every .cpp under DIR, registered test by test with CTest.
function(morvane_test_suite name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${sources})
  morvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
