# Entry points: `make demo` and `make test` install what is missing, build,
# and run the demo or every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
# The build tree is optimised (-O2) without debug information, which would
# make a clean build half as expensive again and its tree ten times larger;
# DEBUG=1 configures it with debug information (RelWithDebInfo, also -O2).
DEBUG ?= 0
ifeq ($(DEBUG),1)
BUILD_TYPE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
BUILD_TYPE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
endif
# Each library and test binary compiles its sources in batches of four, which
# makes a clean build a third cheaper; an edit then recompiles its whole
# batch. UNITY=0 compiles file by file, for a quicker edit-and-build loop.
UNITY ?= 1
ifeq ($(UNITY),1)
BUILD_TYPE_FLAGS += -DQUARN_UNITY_BUILD=ON
else
BUILD_TYPE_FLAGS += -DQUARN_UNITY_BUILD=OFF
endif

.PHONY: all deps configure build test test-cpp test-python test-asan demo install fuzz-asan fuzz-compile fuzz-onnx fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(BUILD_TYPE_FLAGS) -DPython3_EXECUTABLE=$(PYTHON) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-python:
	@scripts/run-python-tests $(BUILD)

# The demo needs only the Python module: it compiles a small network built
# from Python and one read from an ONNX file, and runs them on the VM.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quarn_compiler
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo_compile.py
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/onnx_end_to_end.py

# The whole C++ and Python suite under AddressSanitizer and UBSan, in a
# build tree of their own (build-asan).
test-asan: deps
	@JOBS=$(JOBS) scripts/test-asan

# The fuzz tests (containers, saved programs, the Python surface) under the
# same sanitizers, for longer.
fuzz-asan: deps
	@JOBS=$(JOBS) scripts/fuzz-asan

# A coverage-guided campaign on one reader of outside input, READER one of
# config_json, onnx, container, vm_inputs, for SECONDS seconds, in a build
# tree of its own (build-fuzz). `make test` replays each reader's seeds and
# regression inputs through the ordinary build.
READER ?=
SECONDS ?= 60
fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz $(READER) $(SECONDS)

# Random networks through the whole compile road, compared with NumPy:
# CASES cases from seed SEED on JOBS worker processes, with the counts per
# layer kind and option family and a shrunk reproducer of every failure.
CASES ?= 1000
SEED ?= 1
fuzz-compile: build
	@cd quarn_compiler/tests && PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) difftest_support.py \
		--cases $(CASES) --seed $(SEED) --workers $(JOBS)

# The same for random ONNX models, from file to both VMs.
fuzz-onnx: build
	@cd quarn_compiler/tests && PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) onnx_difftest.py \
		--cases $(CASES) --seed $(SEED) --workers $(JOBS)

install: build
	@cmake --install $(BUILD)

clean:
	@rm -rf $(BUILD)
