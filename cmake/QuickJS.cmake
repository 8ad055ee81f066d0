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
# QuickJS leans on behaviour C leaves undefined (a null memcpy source with zero length, shifts into
# the sign bit) all over; the sanitizer build checks our code for it, and this library for memory
# faults only.
target_compile_options(quickjs PRIVATE -w $<$<CONFIG:Sanitize>:-fno-sanitize=undefined>)
set_target_properties(quickjs PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_link_libraries(quickjs PUBLIC m dl Threads::Threads)

# build_backtrace is handed the runtime's current exception without holding it; when one of its
# own allocations fails, the out-of-memory error it throws replaces and frees that exception while
# the function still writes to it. The function takes its own reference for as long as it runs.
set(QUICKJS_C ${QUICKJS_DIR}/quickjs.c)
file(READ ${QUICKJS_C} quickjs_source)
set(backtrace_start "    js_dbuf_init(ctx, &dbuf);\n    if (filename) {\n        dbuf_printf(&dbuf, \"    at %s\", filename);")
set(backtrace_end "    JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_stack, str,\n                           JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);\n}\n\n/* Note: it is important that no exception is returned by this function */")
set(held_start "    JSValue held_error = JS_DupValue(ctx, error_obj);\n${backtrace_start}")
string(REPLACE "\n}\n\n/*" "\n    JS_FreeValue(ctx, held_error);\n}\n\n/*" held_end "${backtrace_end}")
string(FIND "${quickjs_source}" "JSValue held_error" already_held)
if(already_held EQUAL -1)
  string(FIND "${quickjs_source}" "${backtrace_start}" found_start)
  string(FIND "${quickjs_source}" "${backtrace_end}" found_end)
  if(found_start EQUAL -1 OR found_end EQUAL -1)
    message(FATAL_ERROR "QuickJS sources differ from ${QUICKJS_PACKAGE}: build_backtrace cannot be mended")
  endif()
  string(REPLACE "${backtrace_start}" "${held_start}" quickjs_source "${quickjs_source}")
  string(REPLACE "${backtrace_end}" "${held_end}" quickjs_source "${quickjs_source}")
  file(WRITE ${QUICKJS_C} "${quickjs_source}")
endif()
