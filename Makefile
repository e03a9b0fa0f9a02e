# The two commands: `make test` and `make demo`. Both install what is missing.
# `make sanitize` and `make tsan` run the tests in sanitizer trees of their own
# (build-asan: the whole suite; build-tsan: the programs labelled "threaded",
# see cmake/kalvo.cmake).
BUILD ?= build
JOBS ?= $(shell nproc)
# Test cases run at once by the sanitizer and fuzz-tree suites (CI on a small
# machine runs more than its cores: those cases mostly wait on the clock).
TEST_JOBS ?= $(JOBS)
# Cases `make test` runs at once: on a machine of fewer than six cores twice
# as many as there are cores, since most cases wait on the simulated drives'
# clock (a hung drive's bound, a rebuild's pace) rather than compute.
SUITE_JOBS ?= $(shell n=$(JOBS); if [ "$$n" -lt 6 ]; then echo $$((2 * n)); else echo "$$n"; fi)
# WERROR=ON turns every compiler warning into an error (CI builds so).
WERROR ?= OFF

# Findings fail the test; leaks are findings too.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/cmake/tsan.supp:print_suppressions=0
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/cmake/lsan.supp:print_suppressions=0

.PHONY: all deps configure build test demo bench fuzz fuzz-suite clean sanitize tsan

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKALVO_WERROR=$(WERROR)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(SUITE_JOBS)

# SANITIZE_LABEL=threaded builds and runs only the threaded programs (CI on a
# small machine).
SANITIZE_LABEL ?=
# Left out under the sanitizers (the plain tree runs them all):
# - ProcessesKilled...: its victims must submit within the engine's 5 s
#   deadline for a member command while every member hangs, and a
#   sanitizer's slower process starts miss it;
# - HalfSentRequests... and CallsOpenedBeforeTheLimit...: they measure the
#   service's resident memory, which under AddressSanitizer holds its shadow
#   and the quarantine of freed blocks too.
SANITIZE_EXCLUDE := '^(DiskPathProcessesTest\.ProcessesKilledInTheMiddleOfACommandLeaveTheQueuesWorking|HostileCallerTest\.HalfSentRequestsLeaveMemoryAndThreadsBounded|HostileCallerTest\.CallsOpenedBeforeTheLimitIsAcknowledgedCloseTheConnection)$$'

sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DKALVO_SANITIZE=address,undefined -DKALVO_WERROR=$(WERROR)
ifeq ($(SANITIZE_LABEL),threaded)
	@cmake --build build-asan -j $(JOBS) --target kalvo_threaded_tests
	@cd build-asan && ctest --output-on-failure -j $(TEST_JOBS) -L '^threaded$$' -E $(SANITIZE_EXCLUDE)
else
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(TEST_JOBS) -E $(SANITIZE_EXCLUDE)
endif

tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DKALVO_SANITIZE=thread -DKALVO_WERROR=$(WERROR)
	@cmake --build build-tsan -j $(JOBS) --target kalvo_threaded_tests
	@cd build-tsan && ctest --output-on-failure -j $(TEST_JOBS) -L '^threaded$$' -E $(SANITIZE_EXCLUDE)

demo: build
	@scripts/demo $(BUILD)

# The libFuzzer harnesses, built with clang and the address and undefined
# behaviour sanitizers in their own tree, each run for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKALVO_FUZZ=ON
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kalvo_fuzzers
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The threaded programs built in the fuzz tree (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzer's coverage hooks) and run there: on a
# small machine this one tree gives both the fuzz runs and a sanitizer run of
# the tests, instead of a second cold sanitizer tree of the same code.
fuzz-suite: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKALVO_FUZZ=ON
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kalvo_threaded_tests
	@cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L '^threaded$$' -E $(SANITIZE_EXCLUDE)

bench: build
	@for b in $(BUILD)/kalvoserver/*/kalvo_*_bench $(BUILD)/tests/*/kalvo_*_bench; do echo "== $$b"; $$b; done

clean:
	@rm -rf $(BUILD) $(FUZZ_BUILD) build-asan build-tsan
