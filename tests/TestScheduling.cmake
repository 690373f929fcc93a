# How CTest schedules the tests. Included by TestFunctions.cmake, where
# ostrel_schedule_test is called for each test added with add_test, and read
# by CTest in each test folder once the GoogleTest programs there have listed
# their tests, with ostrel_scheduled_tests holding their full names.
#
# Most tests wait (on a peer, a child process, a time-out the library must
# honour) far longer than they compute, so scripts/test runs more tests at
# once than there are processors. The tests below keep processors busy for
# seconds (many threads, many processes, a display and a Wine session of
# their own, or a drill) and count as two of those slots each.
set(OSTREL_BUSY_TESTS
    "\\.(ServerStressTest|ClientRawRaceTest|ClientWriteOrderTest|FrameDrill|HostileInput|Reliability[^.]*|ScreenCapture)\\."
    "\\.LoggerHostileConsoleTests$")
# The longest tests (tens of seconds, far more on the emulated x86), and the
# include-view probes, which run one at a time per tree and take minutes one
# after the other, start first when CTest has no times of an earlier run: on
# a fresh tree it would otherwise start them in the order they were added,
# and the last one to start would end long after the others.
set(OSTREL_LONG_TESTS
    "\\.(ServerStressTest|FrameDrill|HostileInput|ScreenCapture|WorkerHeldTest)\\."
    "\\.Reliability\\.StandInKilled"
    "\\.MessageParserTest\\.MutatedFrames"
    "\\.ServerConnection\\.DropInAnyPhase"
    "\\.LoggerHostileConsoleTests$"
    "\\.static\\.IncludeView\\.")

# ostrel_schedule_test(NAME): gives test NAME what the lists above say.
function(ostrel_schedule_test test)
  foreach(pattern ${OSTREL_BUSY_TESTS})
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
  foreach(pattern ${OSTREL_LONG_TESTS})
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES COST 1000)
    endif()
  endforeach()
endfunction()

foreach(test IN LISTS ostrel_scheduled_tests)
  ostrel_schedule_test("${test}")
endforeach()
