# Unity sources of our own: CMake's name each member by its absolute path, so a clone in another
# folder gets other batches and ccache serves it nothing. Ours name each member relative to
# MORVANE_UNITY_ROOT (the checkout), found through -iquote, which ccache's base dir rewrites.
#
# Members are chosen when the target's folder has been read, so sources and source properties set
# after the call count. As with CMake's own unity builds, a source with per-file options,
# definitions or include folders, a generated one, or one marked SKIP_UNITY_BUILD_INCLUSION
# compiles alone.
if(NOT DEFINED MORVANE_UNITY_ROOT)
  set(MORVANE_UNITY_ROOT ${CMAKE_SOURCE_DIR})
endif()

function(morvane_unity_sources target batch)
  # A deferred call reads its arguments when it runs, so they are written in here now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL _morvane_unity_write [[${target}]] ${batch})")
endfunction()

function(_morvane_unity_write target batch)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(IS_ABSOLUTE ${source})
      set(path ${source})
    else()
      set(path ${source_dir}/${source})
    endif()
    set(alone FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
        SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    file(RELATIVE_PATH relative ${MORVANE_UNITY_ROOT} ${path})
    if(alone OR relative MATCHES "^\\.\\./")
      continue()
    endif()
    list(APPEND members ${source})
    list(APPEND includes ${relative})
  endforeach()

  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir ${binary_dir}/unity/${target})
  # As many units as batches of `batch` files, each of as many files as the others or one more:
  # a last unit of the few files left over costs a unit's start for little, and its files
  # lengthen the others' by nothing.
  math(EXPR unit_count "(${count} + ${batch} - 1) / ${batch}")
  math(EXPR base "${count} / ${unit_count}")
  math(EXPR larger "${count} % ${unit_count}")
  set(units)
  set(index 0)
  set(content "")
  set(in_unit 0)
  set(size ${base})
  if(larger GREATER 0)
    math(EXPR size "${base} + 1")
  endif()
  foreach(relative IN LISTS includes)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL size)
      file(CONFIGURE OUTPUT ${unity_dir}/unit_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND units ${unity_dir}/unit_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_unit 0)
      if(index EQUAL larger)
        set(size ${base})
      endif()
    endif()
  endforeach()
  set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${units})
  target_compile_options(${target} PRIVATE -iquote ${MORVANE_UNITY_ROOT})
endfunction()
