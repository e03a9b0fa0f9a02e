# The test programs whose code under test runs threads of its own (the service
# and its GPU, worker and hot-plug threads, the drives and their queues, the GPU
# engine, the platform's I/O completion, the LED lighter, the log capture):
# their cases carry the label "threaded" and the programs make up the target
# kalvo_threaded_tests, which the ThreadSanitizer tree (make tsan) builds and runs.
set(KALVO_THREADED_TESTS
  kalvo_platform_test kalvo_testsupport_test kalvo_device_test kalvo_common_test kalvo_gpu_test kalvo_led_test
  kalvo_drives_test kalvo_drive_group_test kalvo_hotspare_cc_test
  kalvo_service_test kalvo_service_start_test kalvo_service_threads_test kalvo_service_storage_test)
add_custom_target(kalvo_threaded_tests)

# A case's limit in seconds. Under a sanitizer every process starts several
# times slower (shadow memory, global registration, a leak scan at exit), which
# the end-to-end cases, starting the service and the tool dozens of times, feel
# most.
if(KALVO_SANITIZE)
  set(KALVO_TEST_TIMEOUT 600)
else()
  set(KALVO_TEST_TIMEOUT 120)
endif()

# kalvo_test(NAME SOURCES... LIBS libs... [LOCK lock])
# One test program per library; every test case becomes its own ctest entry so
# that ctest -j spreads them over the cores.
# LOCK names a ctest resource lock every case of the program takes.
function(kalvo_test name)
  cmake_parse_arguments(KT "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kalvo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Each case is labelled with its program, or "threaded", so a tree can run some programs only.
  set(labels ${name})
  if(name IN_LIST KALVO_THREADED_TESTS)
    # One label only: gtest_discover_tests splits a list of labels into arguments.
    set(labels threaded)
    add_dependencies(kalvo_threaded_tests ${name})
  endif()
  if(KT_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KALVO_TEST_TIMEOUT} LABELS "${labels}" RESOURCE_LOCK ${KT_LOCK})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KALVO_TEST_TIMEOUT} LABELS "${labels}")
  endif()
endfunction()

# kalvo_benchmark(NAME SOURCES... LIBS libs...): built with the tree, run by hand
# (make bench); never part of ctest.
function(kalvo_benchmark name)
  cmake_parse_arguments(KB "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KB_SOURCES})
  target_link_libraries(${name} PRIVATE ${KB_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KALVO_BENCHMARKS ${name})
  # Figures taken under a sanitizer mean nothing, and nothing runs a benchmark
  # there: the sanitizer trees build them only when asked by name.
  if(KALVO_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# kalvo_fuzzer(NAME SOURCES... LIBS libs... SEEDS folders...): a libFuzzer
# harness, built only in the fuzz tree (make fuzz) into <build>/fuzz/. The seed
# folders (test fixtures) are listed in <build>/fuzz/NAME.seeds for the runner.
function(kalvo_fuzzer name)
  if(NOT KALVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(KF "" "" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${KF_SOURCES})
  target_link_libraries(${name} PRIVATE ${KF_LIBS} kalvo_fuzzsupport)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(JOIN KF_SEEDS "\n" seeds)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.seeds "${seeds}\n")
  add_dependencies(kalvo_fuzzers ${name})
endfunction()
