# kalvo_test(NAME SOURCES... LIBS libs...)
# One test program per library; every test case becomes its own ctest entry so
# that ctest -j spreads them over the cores.
# LOCK names a ctest resource lock every case of the program takes.
function(kalvo_test name)
  cmake_parse_arguments(KT "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kalvo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Each case is labelled with its program, so a tree can run some programs only.
  if(KT_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name} RESOURCE_LOCK ${KT_LOCK})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
  endif()
endfunction()

# kalvo_benchmark(NAME SOURCES... LIBS libs...): built with the tree, run by hand
# (make bench); never part of ctest.
function(kalvo_benchmark name)
  cmake_parse_arguments(KB "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KB_SOURCES})
  target_link_libraries(${name} PRIVATE ${KB_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KALVO_BENCHMARKS ${name})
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
