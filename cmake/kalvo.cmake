# kalvo_test(NAME SOURCES... LIBS libs...)
# One test program per library; every test case becomes its own ctest entry so
# that ctest -j spreads them over the cores.
function(kalvo_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kalvo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Each case is labelled with its program, so a tree can run some programs only.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()

# kalvo_benchmark(NAME SOURCES... LIBS libs...): built with the tree, run by hand
# (make bench); never part of ctest.
function(kalvo_benchmark name)
  cmake_parse_arguments(KB "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KB_SOURCES})
  target_link_libraries(${name} PRIVATE ${KB_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KALVO_BENCHMARKS ${name})
endfunction()
