# The two commands: `make test` and `make demo`. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
# Paths relative to the checkout, so that ccache hits across clones.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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

bench: build
	@for b in $(BUILD)/kalvoserver/*/kalvo_*_bench; do echo "== $$b"; $$b; done

clean:
	@rm -rf $(BUILD) $(FUZZ_BUILD)
