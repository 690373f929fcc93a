# Lists the tests of one GoogleTest program the way CTest does when it starts
# (DISCOVERY_MODE PRE_TEST), so that scripts/test can list many programs at
# once before CTest, which lists them one after the other (each an emulated
# program start on x86). CTest then finds the lists up to date.
#   cmake -DINCLUDE_FILE=<program>_include.cmake -P list-tests.cmake
# The include file also declares the tests, which only CTest can do; here that
# is skipped.
# GoogleTest's module runs a discovery of its own when it finds itself in
# script mode (its POST_BUILD use); this script only includes it.
unset(CMAKE_SCRIPT_MODE_FILE)
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
include("${INCLUDE_FILE}")
