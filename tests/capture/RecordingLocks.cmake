# Read by CTest after the end-to-end tests were discovered: each of them
# holds both locks that recording tests take.
if(ovk_capture_end_to_end_tests_TESTS)
  set_tests_properties(${ovk_capture_end_to_end_tests_TESTS}
    PROPERTIES RESOURCE_LOCK "perf_recording;ovk-recorder")
endif()
