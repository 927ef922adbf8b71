# Entry points: `make demo` and `make test` install what is missing, build,
# and run the demo or every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3

.PHONY: all deps configure build test test-cpp test-python test-asan demo install fuzz-asan fuzz-compile clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python:
	@scripts/run-python-tests $(BUILD)

# The demo needs only the Python module: it compiles a small network built
# from Python and runs it on the VM.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quarn_compiler
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo_compile.py

# The whole C++ and Python suite under AddressSanitizer and UBSan, in a
# build tree of their own (build-asan).
test-asan: deps
	@JOBS=$(JOBS) scripts/test-asan

# The fuzz tests (containers, saved programs, the Python surface) under the
# same sanitizers, for longer.
fuzz-asan: deps
	@JOBS=$(JOBS) scripts/fuzz-asan

# Random networks through the whole compile road, compared with NumPy:
# CASES cases from seed SEED on JOBS worker processes, with the counts per
# layer kind and option family and a shrunk reproducer of every failure.
CASES ?= 1000
SEED ?= 1
fuzz-compile: build
	@cd quarn_compiler/tests && PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) difftest_support.py \
		--cases $(CASES) --seed $(SEED) --workers $(JOBS)

install: build
	@cmake --install $(BUILD)

clean:
	@rm -rf $(BUILD)
