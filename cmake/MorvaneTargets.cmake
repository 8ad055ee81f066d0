# Warnings as errors apply to our own targets only, never to third-party code.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Sources compile several to a unit: a target's files share most of their headers and the
# templates they instantiate, so a unit of a few costs little more than one. File-local helpers
# therefore need names of their own. GCC takes an included .cpp for a header and warns on its
# anonymous-namespace types, though they are sound there.
# A unit takes half as long again under the sanitizers, so a batch setting names a smaller
# default for them.
function(morvane_batch_setting name files sanitized doc)
  if(CMAKE_BUILD_TYPE STREQUAL "Sanitize")
    set(files ${sanitized})
  endif()
  set(${name} ${files} CACHE STRING "${doc}")
endfunction()
# At eight files the engine's and its suites' longest units took over a minute under the
# sanitizers; six keep them under.
morvane_batch_setting(MORVANE_UNITY_BATCH 8 6 "source files compiled per unit")
# A suite's unit compiles in a third of a library unit's time at the suites' -Og, so twice the files
# still stay well under a minute, and the GoogleTest, JSON and standard templates every test file
# instantiates compile half as often. Under the sanitizers a unit of sixteen takes over a minute.
morvane_batch_setting(MORVANE_SUITE_UNITY_BATCH 16 ${MORVANE_UNITY_BATCH} "test source files compiled per unit")
include(MorvaneUnity)
function(morvane_unity target batch)
  morvane_unity_sources(${target} ${batch})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# A test executable from every .cpp under DIR, registered test by test with CTest. Sources
# matching the EXCLUDE regex are left out (they are built into a library of their own); BATCH
# compiles fewer files to a unit than the suites' batch where the suite's files are heavier, and
# OWN_BATCH sets the suite's batch outright where they are lighter.
function(morvane_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 suite "" "EXCLUDE;BATCH;OWN_BATCH" "")
  set(batch ${MORVANE_SUITE_UNITY_BATCH})
  if(suite_BATCH AND suite_BATCH LESS batch)
    set(batch ${suite_BATCH})
  endif()
  if(suite_OWN_BATCH)
    set(batch ${suite_OWN_BATCH})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(suite_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${suite_EXCLUDE}")
  endif()
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/source_dir_check.cpp)
  morvane_warnings(${name})
  # Each test file's copies of the library and GoogleTest templates it uses were about half of
  # the code it emitted.
  morvane_unity(${name} ${batch})
  # The suites' own code (GoogleTest's templates, mostly) compiles a quarter faster at -Og than at
  # -O1 and its speed is no part of what they measure; the code under test keeps the build's level.
  # Under the sanitizers it compiles faster still at -O0, by a tenth; in the main tree -O0 made the
  # engine's test units no faster, some a fifth slower.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og> $<$<CONFIG:Sanitize>:-O0>)
  target_link_libraries(${name} PRIVATE ${suite_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "MORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Headers that nearly every unit of a target includes, parsed once per target: the standard
# library, fmt, nlohmann with the declarations of its instances the schema library compiles once
# (a tenth of a test unit's code was its own copy of the JSON reader and writer), the record
# declarations (whose constant field tables cost every unit seconds), Asio's coroutine core where
# the target has it, and GoogleTest in the suites.
# Beast, gRPC and protobuf stay out: few units use them. ccache caches the precompiled header
# and its users only with the sloppiness the top-level file sets; -fpch-preprocess lets it
# hash a unit that uses one.
set(MORVANE_PCH_BASE
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <morvane/schema/json_instances.hpp>
  <morvane/schema/chain.hpp> <morvane/schema/collection.hpp> <morvane/schema/record.hpp>)
set(MORVANE_PCH_ASIO
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/use_awaitable.hpp>)
set(MORVANE_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# REUSE_FROM names a target whose header, built with the same flags and headers, this one uses
# instead of parsing its own.
function(morvane_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 pch "ASIO;GTEST" "REUSE_FROM" "")
  set(headers ${MORVANE_PCH_BASE})
  if(pch_ASIO)
    list(APPEND headers ${MORVANE_PCH_ASIO})
  endif()
  if(pch_GTEST)
    list(APPEND headers ${MORVANE_PCH_GTEST})
  endif()
  if(pch_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${pch_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  # The standard library silences these three flow warnings around its character copies by
  # pragma; GCC 12 drops a header's diagnostic pragmas from its precompiled form, so they are
  # silenced here instead, or every string concatenation reports its false positive.
  target_compile_options(${target} PRIVATE -fpch-preprocess -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread)
endfunction()
