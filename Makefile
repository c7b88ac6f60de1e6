# make run   — install what is missing, build the desktop program a user runs
#              (optimised, without sanitizers, in build-run/), start it
# make test  — install what is missing, build with the sanitizers, run every test and
#              list the tests that were skipped, with why
BUILD_DIR ?= build
RUN_DIR ?= build-run
JOBS ?= $(shell nproc)
SANITIZE ?= ON
BUILD_TYPE ?= Debug

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEND_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	@cmake -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVEND_SANITIZE=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target tarvend
	$(RUN_DIR)/tarvend

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARVEND_SANITIZE=OFF -DTARVEND_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target tarvend_bench tarvend
	build-bench/bench/tarvend_bench
	@bash scripts/bridge-bench.sh build-bench/tarvend

clean:
	rm -rf $(BUILD_DIR) $(RUN_DIR) build-bench
