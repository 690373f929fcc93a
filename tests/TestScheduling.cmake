# How CTest schedules the tests. Included by TestFunctions.cmake, where
# ostrel_schedule_test is called for each test added with add_test, and read
# by CTest in each test folder once the GoogleTest programs there have listed
# their tests, with ostrel_scheduled_tests holding their full names.
#
# Most tests wait (on a peer, a child process, a time-out the library must
# honour) far longer than they compute, so scripts/test runs twice as many
# tests at once as there are processors. No test takes more than one of those
# slots: CTest starts a test that needs two only when two are free at once,
# which, among many short tests, happens only at the end, where the long
# tests would then run a few at a time.
# The longest tests (tens of seconds, far more on the emulated x86), and the
# include-view probes, which run one at a time per tree and take minutes one
# after the other, start first when CTest has no times of an earlier run: on
# a fresh tree it would otherwise start them in the order they were added,
# and the last one to start would end long after the others.
set(OSTREL_LONG_TESTS
    "\\.(ServerStressTest|FrameDrill|HostileInput|ScreenCapture|ClientQueueWorkerHeld|OwnMessagesAtTheBound)\\."
    "\\.(Rates/ClientQueuePacing|Rates/ServerPacing|Holds/WorkerHeldTest)\\."
    "\\.Reliability\\.StandInKilled"
    "\\.HostAllocationSweep\\.FirstLoggerConstructor"
    "\\.MessageParserTest\\.MutatedFrames"
    "\\.ServerConnection\\.DropInAnyPhase"
    "\\.LoggerHostileConsoleTests$"
    "\\.static\\.IncludeView\\.")

# ostrel_schedule_test(NAME): gives test NAME what the lists above say.
function(ostrel_schedule_test test)
  foreach(pattern ${OSTREL_LONG_TESTS})
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES COST 1000)
    endif()
  endforeach()
endfunction()

foreach(test IN LISTS ostrel_scheduled_tests)
  ostrel_schedule_test("${test}")
endforeach()
