# Entry points: `make demo` and `make test` install what is missing, build,
# and run the main job or every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3

.PHONY: all deps configure build test test-cpp test-python test-asan demo install fuzz-asan clean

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

demo: build
	@$(BUILD)/tools/quarn_demo
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo_config.py
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo_nnir.py
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo_program.py

# The whole C++ and Python suite under AddressSanitizer and UBSan, in a
# build tree of their own (build-asan).
test-asan: deps
	@JOBS=$(JOBS) scripts/test-asan

# The fuzz tests (containers, saved programs, the Python surface) under the
# same sanitizers, for longer.
fuzz-asan: deps
	@JOBS=$(JOBS) scripts/fuzz-asan

install: build
	@cmake --install $(BUILD)

clean:
	@rm -rf $(BUILD)
