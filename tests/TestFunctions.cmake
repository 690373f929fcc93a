# Helpers for the per-variant test folders. OSTREL_VARIANT names the variant.

include(${CMAKE_CURRENT_LIST_DIR}/TestScheduling.cmake)

# ostrel_gtest(NAME SOURCES src... [LINK lib...] [PTY])
# A GoogleTest program NAME_<variant>. Its tests are listed at test time and
# named "<variant>.<Suite>.<Test>". PTY runs the whole program as one test under
# a pseudo-terminal, for tests of console output.
function(ostrel_gtest name)
  cmake_parse_arguments(arg "PTY" "" "SOURCES;LINK" ${ARGN})
  set(target ${name}_${OSTREL_VARIANT})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} test_support_${OSTREL_VARIANT} gtest_main)
  if(arg_PTY)
    add_test(NAME ${OSTREL_VARIANT}.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/cmake/pty-run.sh ${CMAKE_BINARY_DIR}/wine-run.sh $<TARGET_FILE:${target}>)
    set_tests_properties(${OSTREL_VARIANT}.${name} PROPERTIES TIMEOUT 300)
    ostrel_schedule_test(${OSTREL_VARIANT}.${name})
  else()
    gtest_discover_tests(${target}
                         TEST_PREFIX ${OSTREL_VARIANT}.
                         DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# ostrel_program(NAME SOURCES src... [LINK lib...])
# A helper program NAME_<variant> that tests start as a second process. Tests
# find it beside themselves by the same variant suffix.
function(ostrel_program name)
  cmake_parse_arguments(arg "" "" "SOURCES;LINK" ${ARGN})
  set(target ${name}_${OSTREL_VARIANT})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} test_support_${OSTREL_VARIANT})
endfunction()

# Test code builds one translation unit per target (a unity build): compiled
# one by one, each test source paid again for reading the precompiled header
# and for generating GoogleTest's templates and the helpers the sources share,
# and most of the build went to the tests. Names at file scope must therefore
# differ between the sources of one target; shared helpers live in headers.
# The sources that replace a program's allocation functions stay units of
# their own, out of sight of the code that allocates: beside it, the compiler
# takes the replacements' free for a mismatched release.
set(OSTREL_TEST_UNITY UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
set(OSTREL_TEST_ALLOCATOR_SOURCES ${CMAKE_CURRENT_LIST_DIR}/support/AllocationCount.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HSMS/ArrayLedger.cpp ${CMAKE_CURRENT_LIST_DIR}/Socket/BufferLedger.cpp)

# ostrel_precompile_test_headers(VARIANT)
# GoogleTest and the Windows headers, parsed once per variant: the variant's
# test support library precompiles Precompiled.h, and every program and
# library of the variant's test folders that links it uses that header
# instead of parsing its own (same variant, so the same defines and options).
# Called after the folders are added, so that targets added with
# add_executable as well as with the functions above get it.
function(ostrel_precompile_test_headers variant)
  set(support test_support_${variant})
  set(header "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Precompiled.h>")
  target_precompile_headers(${support} PRIVATE ${header})
  # Test code compiles with lighter options than the library (-O1, -g1: see
  # Variants.cmake); the support library and every target that reuses its
  # precompiled header are marked alike, as a reused header needs the same
  # options.
  set_target_properties(${support} PROPERTIES OSTREL_TEST_CODE ON ${OSTREL_TEST_UNITY})
  # A header that cannot be used is a warning, not a silently slower build.
  target_compile_options(${support} PRIVATE -Winvalid-pch)
  # ccache caches sources compiled with a precompiled header only when told
  # that the header's defines and time macros do not change the result.
  set(launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(${support} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
  foreach(subsystem Harness Utility Socket HSMS Logger)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${subsystem}/${variant})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(links ${target} LINK_LIBRARIES)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND support IN_LIST links)
        target_precompile_headers(${target} REUSE_FROM ${support})
        set_target_properties(${target} PROPERTIES OSTREL_TEST_CODE ON ${OSTREL_TEST_UNITY})
        set_source_files_properties(${OSTREL_TEST_ALLOCATOR_SOURCES} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        target_compile_options(${target} PRIVATE -Winvalid-pch)
        if(launcher)
          set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# ostrel_schedule_test_folders(VARIANT)
# Applies TestScheduling.cmake to the tests of the variant's GoogleTest
# programs, at test time once each program has listed its tests. (A test added
# with add_test gets it by a call of ostrel_schedule_test beside add_test.)
function(ostrel_schedule_test_folders variant)
  foreach(subsystem Harness Utility Socket HSMS Logger)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${subsystem}/${variant})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    set(content "set(ostrel_scheduled_tests)\n")
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        string(APPEND content "list(APPEND ostrel_scheduled_tests \${${target}_TESTS})\n")
      endif()
    endforeach()
    string(APPEND content "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestScheduling.cmake]==])\n")
    file(WRITE ${dir}/scheduling.cmake ${content})
    set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/scheduling.cmake)
  endforeach()
endfunction()
