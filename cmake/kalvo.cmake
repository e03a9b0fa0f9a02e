# The test programs whose code under test runs threads of its own (the service
# and its GPU, worker and hot-plug threads, the drives and their queues, the GPU
# engine, the platform's I/O completion, the LED lighter, the log capture):
# their cases carry the label "threaded" and the programs make up the target
# kalvo_threaded_tests, which the ThreadSanitizer tree (make tsan) builds and runs.
set(KALVO_THREADED_TESTS
  kalvo_platform_test kalvo_testsupport_test kalvo_device_test kalvo_common_test kalvo_gpu_test kalvo_led_test
  kalvo_drives_test kalvo_drive_group_test kalvo_hotspare_cc_test
  kalvo_service_test kalvo_service_start_test kalvo_service_threads_test kalvo_service_storage_test
  kalvo_file_moves_test)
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

# Unity batches: most of a translation unit's compile time here goes to the
# headers (the schema, gRPC, GoogleTest, spdlog, nlohmann JSON), so a target's
# C++ sources are compiled several to a unit, each unit a generated file that
# includes them by paths relative to itself. Relative, so that a second clone of
# the checkout (CI's) hits the compiler cache of the first; CMake's own unity
# build names the sources by absolute path. A source that cannot share a unit
# sets the source property KALVO_OWN_UNIT; one with compile settings of its own
# (definitions, options, include folders) keeps its own unit too. Every tree
# uses batches: the plain one, the sanitizer trees (g++) and the fuzz tree
# (clang), whose cold builds they cut the same way.
option(KALVO_UNITY "Compile each target's sources in batches" ON)
set(KALVO_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

function(kalvo_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir ${binary_dir}/unity/${target})
  set(kept)
  set(batch)
  set(batches)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(own ${path} TARGET_DIRECTORY ${target} KALVO_OWN_UNIT)
    # A source with compile settings of its own would lose them inside a unit.
    foreach(p IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(v ${path} TARGET_DIRECTORY ${target} ${p})
      if(v)
        set(own ON)
      endif()
    endforeach()
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} generated)
    if(NOT path MATCHES "\\.cpp$" OR own OR generated)
      if(src MATCHES "^\\$<")
        list(APPEND kept ${src})
      else()
        list(APPEND kept ${path})
      endif()
      continue()
    endif()
    list(APPEND batch ${path})
    list(LENGTH batch n)
    if(n GREATER_EQUAL KALVO_UNITY_BATCH)
      list(JOIN batch "|" joined)
      list(APPEND batches ${joined})
      set(batch)
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "|" joined)
    list(APPEND batches ${joined})
  endif()
  set(units)
  set(k 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "|" ";" members ${joined})
    list(LENGTH members n)
    if(n EQUAL 1)
      list(APPEND kept ${members})
      continue()
    endif()
    set(text "// Generated: the sources of ${target} compiled as one unit.\n")
    foreach(m IN LISTS members)
      file(RELATIVE_PATH rel ${unity_dir} ${m})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(unit ${unity_dir}/unit_${k}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
    math(EXPR k "${k} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
endfunction()

# Every target defined in DIR and below it.
function(kalvo_unity_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    kalvo_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    kalvo_unity_dir(${d})
  endforeach()
endfunction()
