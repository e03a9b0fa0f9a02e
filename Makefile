# The two commands: `make test` and `make demo`. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
# Paths relative to the checkout, so that ccache hits across clones.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test demo bench clean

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

bench: build
	@for b in $(BUILD)/kalvoserver/*/kalvo_*_bench; do echo "== $$b"; $$b; done

clean:
	@rm -rf $(BUILD)
