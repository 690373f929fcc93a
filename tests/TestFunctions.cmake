# Helpers for the per-variant test folders. OSTREL_VARIANT names the variant.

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
