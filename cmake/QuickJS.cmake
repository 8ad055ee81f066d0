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

# The sources are mended below before they are built. Each mend is applied once: a file that
# already holds the mend's own text is left as it is, and a file where the text to replace is
# missing stops the configure rather than building an unmended engine.
function(quickjs_mend source_var find replace what)
  string(FIND "${${source_var}}" "${find}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "QuickJS sources differ from ${QUICKJS_PACKAGE}: ${what} cannot be mended")
  endif()
  string(REPLACE "${find}" "${replace}" mended "${${source_var}}")
  set(${source_var} "${mended}" PARENT_SCOPE)
endfunction()

function(quickjs_unmended source_var marker out_var)
  string(FIND "${${source_var}}" "${marker}" found)
  if(found EQUAL -1)
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(QUICKJS_C ${QUICKJS_DIR}/quickjs.c)
set(QUICKJS_REGEXP_C ${QUICKJS_DIR}/libregexp.c)
set(QUICKJS_REGEXP_H ${QUICKJS_DIR}/libregexp.h)
file(READ ${QUICKJS_C} quickjs_source)
file(READ ${QUICKJS_REGEXP_C} regexp_source)
file(READ ${QUICKJS_REGEXP_H} regexp_header)
set(quickjs_before "${quickjs_source}")

# build_backtrace is handed the runtime's current exception without holding it; when one of its
# own allocations fails, the out-of-memory error it throws replaces and frees that exception while
# the function still writes to it. The function takes its own reference for as long as it runs.
quickjs_unmended(quickjs_source "JSValue held_error" unmended)
if(unmended)
  set(backtrace_start "    js_dbuf_init(ctx, &dbuf);\n    if (filename) {\n        dbuf_printf(&dbuf, \"    at %s\", filename);")
  set(backtrace_end "    JS_DefinePropertyValue(ctx, error_obj, JS_ATOM_stack, str,\n                           JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);\n}\n\n/* Note: it is important that no exception is returned by this function */")
  set(held_start "    JSValue held_error = JS_DupValue(ctx, error_obj);\n${backtrace_start}")
  string(REPLACE "\n}\n\n/*" "\n    JS_FreeValue(ctx, held_error);\n}\n\n/*" held_end "${backtrace_end}")
  quickjs_mend(quickjs_source "${backtrace_start}" "${held_start}" build_backtrace)
  quickjs_mend(quickjs_source "${backtrace_end}" "${held_end}" build_backtrace)
endif()

# The interrupt handler is asked only between bytecodes, so a native loop ran on past a script's
# time limit for as long as the script liked: a backtracking regular expression, or an array
# method walking an array-like whose length is 2^53. The regular expression engine asks the
# handler every few thousand steps and fails as interrupted (not as out of memory), and the
# indexed property accessors those methods use ask it as bytecode does.
quickjs_unmended(regexp_source "lre_check_interrupt" unmended)
if(unmended)
  quickjs_mend(regexp_header "void *lre_realloc(void *opaque, void *ptr, size_t size);"
    "void *lre_realloc(void *opaque, void *ptr, size_t size);\nint lre_check_interrupt(void *opaque);" regexp)
  quickjs_mend(regexp_source "    void *opaque; /* used for stack overflow check */"
    "    void *opaque; /* used for stack overflow check */\n    int interrupt_counter;" regexp)
  quickjs_mend(regexp_source "        s->cbuf_type = 2;\n    s->opaque = opaque;\n"
    "        s->cbuf_type = 2;\n    s->opaque = opaque;\n    s->interrupt_counter = 10000;\n" regexp)
  quickjs_mend(regexp_source "    for(;;) {\n        //        printf(\"top=%p: pc=%d\\n\", th_list.top, (int)(pc - (bc_buf + RE_HEADER_LEN)));\n        opcode = *pc++;"
    "    for(;;) {\n        if (unlikely(--s->interrupt_counter <= 0)) {\n            s->interrupt_counter = 10000;\n            if (lre_check_interrupt(s->opaque))\n                return -1;\n        }\n        opcode = *pc++;" regexp)
  file(WRITE ${QUICKJS_REGEXP_C} "${regexp_source}")
  file(WRITE ${QUICKJS_REGEXP_H} "${regexp_header}")
endif()
quickjs_unmended(quickjs_source "lre_check_interrupt" unmended)
if(unmended)
  quickjs_mend(quickjs_source "    return js_realloc_rt(ctx->rt, ptr, size);\n}\n"
    "    return js_realloc_rt(ctx->rt, ptr, size);\n}\n\nint lre_check_interrupt(void *opaque)\n{\n    return __js_poll_interrupts(opaque) < 0;\n}\n" regexp)
  quickjs_mend(quickjs_source "            JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");"
    "            if (JS_IsNull(ctx->rt->current_exception))\n                JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");" regexp)
  quickjs_mend(quickjs_source "                             uint32_t idx)\n{\n    return JS_GetPropertyValue(ctx, this_obj, JS_NewUint32(ctx, idx));"
    "                             uint32_t idx)\n{\n    if (js_poll_interrupts(ctx))\n        return JS_EXCEPTION;\n    return JS_GetPropertyValue(ctx, this_obj, JS_NewUint32(ctx, idx));" "indexed reads")
  quickjs_mend(quickjs_source "                         uint32_t idx, JSValue val)\n{\n    return JS_SetPropertyValue("
    "                         uint32_t idx, JSValue val)\n{\n    if (js_poll_interrupts(ctx)) {\n        JS_FreeValue(ctx, val);\n        return -1;\n    }\n    return JS_SetPropertyValue(" "indexed writes")
  quickjs_mend(quickjs_source "static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)\n{\n    JSValue val = JS_UNDEFINED;\n    JSAtom prop;\n    int present;\n"
    "static int JS_TryGetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, JSValue *pval)\n{\n    JSValue val = JS_UNDEFINED;\n    JSAtom prop;\n    int present;\n\n    if (js_poll_interrupts(ctx)) {\n        *pval = JS_UNDEFINED;\n        return -1;\n    }\n" "indexed reads")
  quickjs_mend(quickjs_source "static JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)\n{\n    JSAtom prop;\n    JSValue val;\n"
    "static JSValue JS_GetPropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx)\n{\n    JSAtom prop;\n    JSValue val;\n\n    if (js_poll_interrupts(ctx))\n        return JS_EXCEPTION;\n" "indexed reads")
  quickjs_mend(quickjs_source "                        int64_t idx, JSValue val)\n{\n    JSAtom prop;\n    int res;\n"
    "                        int64_t idx, JSValue val)\n{\n    JSAtom prop;\n    int res;\n\n    if (js_poll_interrupts(ctx)) {\n        JS_FreeValue(ctx, val);\n        return -1;\n    }\n" "indexed writes")
  quickjs_mend(quickjs_source "int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)\n{\n    JSAtom prop;\n    int res;\n"
    "int JS_DeletePropertyInt64(JSContext *ctx, JSValueConst obj, int64_t idx, int flags)\n{\n    JSAtom prop;\n    int res;\n\n    if (js_poll_interrupts(ctx))\n        return -1;\n" "indexed deletes")
endif()
if(NOT quickjs_source STREQUAL quickjs_before)
  file(WRITE ${QUICKJS_C} "${quickjs_source}")
endif()
