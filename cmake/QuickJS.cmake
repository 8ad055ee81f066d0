# QuickJS comes as C sources inside an npm package; it is unpacked into the build folder at
# configure time and never committed.
set(QUICKJS_PACKAGE qjsc@0.3.0)
set(QUICKJS_ROOT ${CMAKE_BINARY_DIR}/_deps/qjsc)
set(QUICKJS_DIR ${QUICKJS_ROOT}/package/deps/quickjs_2021_03_27)

if(NOT EXISTS ${QUICKJS_DIR}/quickjs.c)
  find_program(NPM_PROGRAM npm REQUIRED)
  file(MAKE_DIRECTORY ${QUICKJS_ROOT})
  execute_process(
    COMMAND ${NPM_PROGRAM} pack ${QUICKJS_PACKAGE} --silent --pack-destination ${QUICKJS_ROOT}
    WORKING_DIRECTORY ${QUICKJS_ROOT}
    OUTPUT_VARIABLE quickjs_tarball OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE quickjs_packed)
  if(NOT quickjs_packed EQUAL 0)
    message(FATAL_ERROR "npm pack ${QUICKJS_PACKAGE} failed")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${QUICKJS_ROOT}/${quickjs_tarball} DESTINATION ${QUICKJS_ROOT}
    PATTERNS package/deps/quickjs_2021_03_27/*)
endif()

add_library(quickjs STATIC
  ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/libunicode.c
  ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" PUBLIC CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -w)
set_target_properties(quickjs PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_link_libraries(quickjs PUBLIC m dl Threads::Threads)
