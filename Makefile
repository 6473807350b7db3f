# Development entry points. `make test` and `make example` do all set-up on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTHON ?= python3
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-cpp test-python example bench clean

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVORNAK_PYTHON_MODULE_DIR=$(CURDIR)/vornak/comms $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

# Builds every library, the C++ tests, and the extension into vornak/comms/ of this tree.
build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

test-python: build
	PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q api/python/capnp/tests

test: test-cpp test-python

example: build
	PYTHONPATH=$(CURDIR) $(PYTHON) examples/values_roundtrip.py
	PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) examples/rpc_client.py
	PYTHONPATH=$(CURDIR) $(PYTHON) examples/serve_and_call.py

bench: build
	PYTHONPATH=$(CURDIR) $(PYTHON) bench/bench_values.py
	PYTHONPATH=$(CURDIR) VORNAK_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) bench/bench_rpc.py

clean:
	rm -rf $(BUILD_DIR) vornak/comms/_comms*.so
