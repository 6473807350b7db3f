# Development entry points. `make test` and `make example` do all set-up on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTHON ?= python3
# Options of the RPC benchmark, e.g. BENCH_RPC_ARGS="--client-cpus 5,6 --server-cpus 7 --one-cpu 5".
BENCH_RPC_ARGS ?=
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-cpp test-python test-python-release example bench clean \
        sanitize-build test-sanitize fuzz tsan-deps tsan-build test-tsan

deps:
	PYTHON=$(PYTHON) bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVORNAK_PYTHON_MODULE_DIR=$(CURDIR)/vornak/comms $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

# Builds every library, the C++ tests, and the extension into vornak/comms/ of this tree.
build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

CTEST = ctest --output-on-failure -j$(JOBS) --test-dir
PYTEST = PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q api/python/capnp/tests

test-cpp: build
	$(CTEST) $(BUILD_DIR)

test-python: build
	$(PYTEST)

test: test-cpp test-python

# Only what depends on the Python release, for one more interpreter in a build folder of its own:
# the extension, the C++ tests that embed the interpreter, and the Python tests with the programs
# they talk to. For example `make test-python-release PYTHON=python3.13 BUILD_DIR=build-py313`.
PYTHON_RELEASE_TARGETS = _comms python_tests test_server test_client fake_data_server

test-python-release: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(PYTHON_RELEASE_TARGETS)
	$(CTEST) $(BUILD_DIR)/api/python/capnp/src
	$(PYTEST)

# What the examples run: the extension, and the C++ test server that examples/rpc_client.py talks to.
EXAMPLE_TARGETS = _comms test_server

example: configure
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(EXAMPLE_TARGETS)
	PYTHONPATH=$(CURDIR) $(PYTHON) examples/values_roundtrip.py
	PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) examples/rpc_client.py
	PYTHONPATH=$(CURDIR) $(PYTHON) examples/serve_and_call.py

bench: build
	PYTHONPATH=$(CURDIR) $(PYTHON) bench/bench_values.py
	PYTHONPATH=$(CURDIR) $(PYTHON) bench/bench_versus.py
	PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) bench/bench_rpc.py $(BENCH_RPC_ARGS)

# --- Sanitizers and fuzzing -------------------------------------------------------------------
# A build of its own with AddressSanitizer and UndefinedBehaviorSanitizer (and the fuzz targets).
# Its extension goes into a package folder of its own, put first on the path of the Python tests,
# so the normal build's vornak/comms/_comms*.so is never touched.
SANITIZE_DIR ?= build-sanitize
SANITIZE_PKG = $(CURDIR)/$(SANITIZE_DIR)/python
FUZZ_SECONDS ?= 60
ASAN_RUNTIME = $(shell clang-19 -print-file-name=libclang_rt.asan-x86_64.so)
# Reports name functions through llvm-symbolizer; the leak suppressions match those names.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 \
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer \
  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitize/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SANITIZE_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DVORNAK_SANITIZE=ON -DVORNAK_BUILD_FUZZERS=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVORNAK_PYTHON_MODULE_DIR=$(SANITIZE_PKG)/vornak/comms \
	  $(CMAKE_FLAGS)

sanitize-build: deps $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j$(JOBS)
	for f in vornak/comms/*.py; do ln -sf $(CURDIR)/$$f $(SANITIZE_PKG)/$$f; done

# The interpreter itself (not a launcher script in front of it) runs with the sanitizer run-time
# preloaded; PYTHONSAFEPATH keeps the working folder, and with it the normal build's extension, off
# the import path.
test-sanitize: sanitize-build
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j$(JOBS)
	interpreter=$$($(PYTHON) -c 'import sys; print(sys.executable)') && \
	  $(SANITIZE_ENV) LD_PRELOAD=$(ASAN_RUNTIME) PYTHONSAFEPATH=1 PYTHONPATH=$(SANITIZE_PKG) \
	  VORNAK_BUILD_DIR=$(CURDIR)/$(SANITIZE_DIR) \
	  $$interpreter -m pytest -q -p no:cacheprovider api/python/capnp/tests

# Runs each fuzz target for FUZZ_SECONDS on a copy of its seed corpus; a crash leaves its input
# in $(SANITIZE_DIR)/fuzz-findings.
fuzz: sanitize-build
	bash scripts/sanitize/run-fuzzers.sh $(SANITIZE_DIR) $(FUZZ_SECONDS)

# --- ThreadSanitizer ---------------------------------------------------------------------------
# A build of its own with ThreadSanitizer, against a Cap'n Proto built with it too (install-deps.sh
# --tsan), so that TSan sees KJ's own locking. Like the sanitizer build, its extension goes into a
# package folder of its own, and the interpreter runs with the run-time preloaded; the interpreter
# and the libraries that are not instrumented are left out of the analysis
# (ignore_noninstrumented_modules). scripts/sanitize/tsan.supp says what is suppressed and why.
# Any report fails the run (TSan's exit code 66).
TSAN_DIR ?= build-tsan
TSAN_PKG = $(CURDIR)/$(TSAN_DIR)/python
CAPNP_TSAN_PREFIX ?= /opt/capnproto-1.1.0-tsan
TSAN_RUNTIME = $(shell clang-19 -print-file-name=libclang_rt.tsan-x86_64.so)
TSAN_ENV = TSAN_OPTIONS="ignore_noninstrumented_modules=1 second_deadlock_stack=1 \
  suppressions=$(CURDIR)/scripts/sanitize/tsan.supp external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer"
# The suites that drive the worker, the asyncio bridge and serving from Python.
TSAN_PYTHON_TESTS = $(addprefix api/python/capnp/tests/,test_context.py test_serving.py test_faults.py)

tsan-deps:
	PYTHON=$(PYTHON) CAPNP_TSAN_PREFIX=$(CAPNP_TSAN_PREFIX) bash scripts/install-deps.sh --tsan

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DVORNAK_TSAN=ON -DCMAKE_PREFIX_PATH=$(CAPNP_TSAN_PREFIX) \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVORNAK_PYTHON_MODULE_DIR=$(TSAN_PKG)/vornak/comms \
	  $(CMAKE_FLAGS)

tsan-build: tsan-deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j$(JOBS)
	for f in vornak/comms/*.py; do ln -sf $(CURDIR)/$$f $(TSAN_PKG)/$$f; done

test-tsan: tsan-build
	$(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j$(JOBS)
	interpreter=$$($(PYTHON) -c 'import sys; print(sys.executable)') && \
	  $(TSAN_ENV) LD_PRELOAD=$(TSAN_RUNTIME) PYTHONSAFEPATH=1 PYTHONPATH=$(TSAN_PKG) \
	  VORNAK_BUILD_DIR=$(CURDIR)/$(TSAN_DIR) \
	  $$interpreter -m pytest -q -p no:cacheprovider $(TSAN_PYTHON_TESTS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) vornak/comms/_comms*.so
